#include "env/usagereporter.h"

#include "common/quoteddata.h"
#include "common/zoaierrors.h"
#include "common/zoaistreaminfo.h"
#include "host/jsonhelper.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zofpccomb.h"
#include "host/zofpccombdata.h"
#include "host/zofpccombitem.h"
#include "host/zoplatform.h"
#include "host/zortinfo.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QRegExp>
#include <QtCore/QVariant>
#include <cstdio>

#ifndef ZOAI_VERSION_TEXT
// A build may define this text itself; productVersion() hands it to the platform call along with
// the library path.
#define ZOAI_VERSION_TEXT ""
#endif

namespace ZoAiChatUtils {

namespace {

constexpr int kClientConfigModule = 45946;

// Any address inside this library finds the library's own file.
const char kAnchor = 0;

// The sampling probability from the client configuration, or fallback when it has none.
int reportProbability(int fallback)
{
    ZoFpccomb* comb = ZoFpccomb::getInstance();
    if (!comb)
        return fallback;
    const QSharedPointer<ZoFpccombData> record = comb->getData(kClientConfigModule);
    // Only the first child is read; a missing record, an empty list and a null child all lead to
    // the fallback.
    if (!record || record->children.isEmpty() || !record->children.first())
        return fallback;
    const QJsonObject config
        = JsonHelper::convertByteArrayToQJson(record->children.first()->jsonText().toUtf8());
    const auto member = config.constFind(QLatin1String("report_probability"));
    if (member == config.constEnd())
        return fallback;
    bool ok = false;
    // Going through QVariant also accepts a number stored as text, such as "10". A list or an
    // object leaves ok false and gives the fallback.
    const int probability = member.value().toVariant().toInt(&ok);
    return ok ? probability : fallback;
}

ZoDcInfoC* dcInfo()
{
    return ZoCoreApplication::getDcInfo();
}

void addCommonFields(const UsageRecord& record, QHash<QString, QString>& fields)
{
    fields.insert(QStringLiteral("ver"), record.ver);
    fields.insert(QStringLiteral("pb"), QString::number(record.pb));
    // The defaults for module and version go into the fields only; the caller's record keeps its
    // empty members.
    fields.insert(QStringLiteral("module"), record.module.isEmpty() ? moduleName() : record.module);
    fields.insert(QStringLiteral("module_ver"),
        record.module_ver.isEmpty() ? moduleVersion() : record.module_ver);
    fields.insert(QStringLiteral("time"), QString::number(record.time));
    fields.insert(QStringLiteral("component"), record.component);
    fields.insert(QStringLiteral("role"), record.role);
    fields.insert(QStringLiteral("request_id"), record.request_id);
    fields.insert(QStringLiteral("action"), record.action);
    fields.insert(QStringLiteral("size"), QString::number(record.size));
    fields.insert(
        QStringLiteral("use_http"), record.use_http ? QStringLiteral("1") : QStringLiteral("0"));
    fields.insert(QStringLiteral("api_path"), record.api_path);
    fields.insert(QStringLiteral("api_method"), record.api_method);
    fields.insert(QStringLiteral("proxy_type"), record.proxy_type);
}

// Shared by both event kinds: the type of Record selects the matching usageFields overload.
// Without the service it returns early and leaves record.pb as the caller set it.
template<typename Record> void post(const QString& name, Record& record)
{
    ZoDcInfoC* service = dcInfo();
    if (!service)
        return;
    // Must come before usageFields(), which copies pb into the fields; this way the field and the
    // probability passed to the service agree. The record's own pb serves as the fallback.
    record.pb = reportProbability(record.pb);
    service->postGeneralEvent(name, usageFields(record), 0, 0, record.pb, true);
}

QString computeModulePath()
{
    // Native separators here and in poolFolder(), because pluginVersionOf() compares the two paths
    // as plain text.
    return QDir::toNativeSeparators(ZoPlatform::modulePathForAddress(&kAnchor));
}

const QString& modulePath()
{
    static const QString path = computeModulePath();
    return path;
}

QString productFolderName()
{
    // Read once, so a product name configured later does not move the pool folder within a running
    // process.
    static const QString name = []() -> QString {
        const QString value = zort::zocmc::value(
            QStringLiteral("PluginPlatformProductName"), QStringLiteral("value"));
        return value.isEmpty() ? QStringLiteral("qel") : value;
    }();
    return name;
}

} // namespace

QHash<QString, QString> usageFields(const UsageSendRecord& record)
{
    QHash<QString, QString> fields;
    addCommonFields(record, fields);
    fields.insert(QStringLiteral("connection_state"), record.connection_state);
    fields.insert(QStringLiteral("invoke_type"), record.invoke_type);
    return fields;
}

QHash<QString, QString> usageFields(const UsageReceiveRecord& record)
{
    QHash<QString, QString> fields;
    addCommonFields(record, fields);
    fields.insert(QStringLiteral("status"), record.status);
    fields.insert(QStringLiteral("error_code"), record.error_code);
    fields.insert(QStringLiteral("error_msg"), record.error_msg);
    fields.insert(QStringLiteral("count"), QString::number(record.count));
    return fields;
}

void reportSendEvent(UsageSendRecord& record)
{
    post(QStringLiteral("copilot_sdksend"), record);
}

void reportReceiveEvent(UsageReceiveRecord& record)
{
    post(QStringLiteral("copilot_sdkreceive"), record);
}

QString errorCodeText(double code)
{
    char buffer[64];
    // %g drops trailing zeros and the decimal point of whole values: 40301 gives "40301", but
    // 1234567 gives "1.23457e+06".
    std::snprintf(buffer, sizeof buffer, "%g", code);
    return QString::fromLatin1(buffer);
}

QString usageErrorText(const QJsonValue& code, const QString& msg)
{
    // The client's texts that quote what an answer held: usage data, which leaves the machine,
    // carries no more of it than an info-level log line, its size.
    switch (code.toInt()) {
    case ZoAiChat::ErrorCode::InvalidJson:
    case ZoAiChat::ErrorCode::DecryptFailed:
    case ZoAiChat::ErrorCode::HttpTransport:
    case ZoAiChat::ErrorCode::KeyUnavailable:
        return code.isDouble() ? ZoAiChat::withQuotedDataAsSize(msg) : msg;
    default:
        return msg;
    }
}

void reportReceiveSummary(const ZoAiChat::StreamInfo& stream, bool isLast, bool fromServer)
{
    if (!(stream.nextIndex > stream.lastIndex))
        return;

    UsageReceiveRecord record;
    record.role = QStringLiteral("client");
    record.component = stream.component;
    record.request_id = stream.requestId;
    record.action = stream.action;
    record.size = stream.receivedBytes > 0 ? static_cast<quint64>(stream.receivedBytes) : 0;
    record.use_http = stream.useHttp;
    record.api_path = stream.apiPath;
    record.api_method = stream.apiMethod;
    record.proxy_type = stream.proxyTag;

    if (stream.error.isObject()) {
        record.status
            = fromServer ? QStringLiteral("errorByServer") : QStringLiteral("errorByClient");
        const QJsonObject error = stream.error.toObject();
        const QJsonValue code = error.value(QLatin1String("code"));
        record.error_code = code.isDouble() ? errorCodeText(code.toDouble()) : code.toString();
        record.error_msg = usageErrorText(code, error.value(QLatin1String("msg")).toString());
    } else {
        record.status = fromServer && isLast ? QStringLiteral("finishedByServer")
                                             : QStringLiteral("finishedByClient");
    }
    record.count = isLast && fromServer ? stream.lastIndex : stream.lastIndex - 1u;
    reportReceiveEvent(record);
}

QString moduleName()
{
    static const QString name = [] {
        // Everything from the first dot on is cut, so a name such as "libabc.so.1" becomes
        // "libabc", and the step below makes it "abc".
        QString base = QFileInfo(modulePath()).fileName().section(QLatin1Char('.'), 0, 0);
#ifndef _WIN32
        // Shared objects carry the platform's "lib" prefix; the module is called the same on
        // every platform, so the events of all platforms group under one name.
        if (base.startsWith(QLatin1String("lib")))
            base.remove(0, 3);
#endif
        return base;
    }();
    return name;
}

QString poolFolder()
{
    // Ends without a separator; pluginVersionOf() relies on this, as it expects the separator at
    // the start of what remains of the library path.
    return QDir::toNativeSeparators(zort::dirs::velmorHome() + QLatin1Char('/')
        + productFolderName() + QStringLiteral("/addons/pool/") + QStringLiteral("win-x64"));
}

QString pluginVersionOf(const QString& libraryPath, const QString& pool)
{
    // The rest must start with a separator because the pool folder was cut away, not because
    // the path was absolute to begin with (every absolute path does so outside Windows).
    if (pool.isEmpty() || !libraryPath.contains(pool, Qt::CaseInsensitive))
        return QString();
    QString rest = libraryPath;
    rest.remove(pool, Qt::CaseInsensitive);
    // Rejects a sibling folder that merely begins with the same text: "/h/pool2/abc" leaves
    // "2/abc" for the pool "/h/pool".
    if (!rest.startsWith(QDir::separator()))
        return QString();
    QRegExp pattern(QStringLiteral("_(\\d+.\\d+.\\d+.\\d+)"), Qt::CaseSensitive, QRegExp::RegExp2);
    if (pattern.indexIn(rest, 1) < 0)
        return QString();
    // The group leaves out the underscore. The search stops at the leftmost match, so a folder
    // name is taken before the file name.
    return pattern.cap(1);
}

QString pluginVersion()
{
    static const QString version = pluginVersionOf(modulePath(), poolFolder());
    return version;
}

QString productVersion()
{
    static const QString version
        = ZoPlatform::fileProductVersion(modulePath(), QStringLiteral(ZOAI_VERSION_TEXT));
    return version;
}

QString moduleVersion()
{
    // The prefix tells where the version came from: "P" for one found in the path below the pool
    // folder, "M" for the library file's product version, used when the path gives none.
    static const QString version = []() -> QString {
        const QString plugin = pluginVersion();
        return plugin.isEmpty() ? QStringLiteral("M") + productVersion()
                                : QStringLiteral("P") + plugin;
    }();
    return version;
}

} // namespace ZoAiChatUtils
