// The suite's cloud configuration as the module reads it: the input is the JSON text of both the
// client configuration (module 45946: getCombData, the counts read from it) and the AI SDK
// configuration (group 128, module 67952: getAISdkCombData, the proxy choice).
//
// Checked: each entry reads the same twice; the client configuration keeps every member of a
// JSON object and is empty for anything else; a count read from any member is in its range and
// is the fallback whenever the member is not a number of at least 0; the proxy is none exactly
// when the AI SDK configuration's "is_open_proxy" is the boolean false, and the system's proxy
// otherwise (the environment names one).
#include "env/cloudconfigcount.h"
#include "env/zoaichatutils.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtCore/QtGlobal>
#include <QtNetwork/QNetworkProxy>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFallback = 60;
constexpr int kMaxMinutes = INT_MAX / 60000;

void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (type == QtFatalMsg)
        std::abort();
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_cloud_config: %s\n", what);
    std::abort();
}

void checkCount(const QVariantMap& config, const QString& key)
{
    const int count = cloudConfigCount(config, key, kMaxMinutes, kFallback);
    if (count < 0 || count > kMaxMinutes)
        fail("a count out of its range");
    const QVariant value = config.value(key);
    // The JSON reader gives whole numbers as 64-bit integers, others as doubles.
    const int type = value.userType();
    const bool number = type == QMetaType::Double || type == QMetaType::LongLong
        || type == QMetaType::ULongLong || type == QMetaType::Int || type == QMetaType::UInt;
    if (number) {
        const double d = value.toDouble();
        const int expected
            = !std::isfinite(d) || d < 0 ? kFallback : (d >= kMaxMinutes ? kMaxMinutes : int(d));
        if (count != expected)
            fail("a number read as another count");
    } else if (type != QMetaType::QString && count != kFallback) {
        fail("a member that is no number gave a count");
    }
}

void checkClientConfig()
{
    const QVariantMap config = getCombData();
    if (getCombData() != config)
        fail("the client configuration read twice differs");
    // The text as the host's configuration service hands it out.
    const QString text = ZoHostProfile::instance().text(QStringLiteral("cloud/45946"));
    const QJsonDocument document = QJsonDocument::fromJson(text.trimmed().toUtf8());
    if (!document.isObject() && !config.isEmpty())
        fail("a client configuration that is no JSON object has members");
    if (document.isObject()) {
        // Qt's JSON object tells apart some keys holding control characters (NUL and the like)
        // that are one key once they are QStrings in a map; every other key is kept.
        const QJsonObject object = document.object();
        bool plainKeys = true;
        for (const QString& key : object.keys()) {
            if (!config.contains(key))
                fail("the client configuration lost a member");
            for (const QChar c : key)
                plainKeys = plainKeys && c.unicode() >= 0x20;
        }
        if (config.size() > object.size() || (plainKeys && config.size() != object.size()))
            fail("the client configuration has other members than the object");
    }
    checkCount(config, QStringLiteral("close_connection_timeout"));
    for (auto it = config.constBegin(); it != config.constEnd(); ++it)
        checkCount(config, it.key());
}

void checkProxy()
{
    const QJsonObject sdk = ZoAiChatUtils::getAISdkCombData();
    if (ZoAiChatUtils::getAISdkCombData() != sdk)
        fail("the AI SDK configuration read twice differs");
    const QJsonValue open = sdk.value(QStringLiteral("is_open_proxy"));
    const bool closed = open.isBool() && !open.toBool();
    const QNetworkProxy proxy
        = ZoAiChatUtils::queryNetworkProxy(QUrl(QStringLiteral("https://api.example.test/chat")));
    if (closed != (proxy.type() == QNetworkProxy::NoProxy))
        fail("the proxy choice does not follow is_open_proxy");
    if (!closed && proxy.hostName() != QLatin1String("proxy.example.test"))
        fail("another proxy than the system's");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    // The system proxy that the choice falls back to.
    qputenv("https_proxy", QByteArray("http://proxy.example.test:3128"));
    qputenv("http_proxy", QByteArray("http://proxy.example.test:3128"));
    qunsetenv("no_proxy");
    ZoHostProfile::instance().clear();
    qInstallMessageHandler(quietQtMessages);
    static int appArgc = 1;
    static char appName[] = "fuzz_cloud_config";
    static char* appArgv[] = { appName, nullptr };
    static ZoCoreApplication app(appArgc, appArgv);
    if (qEnvironmentVariableIntValue("ZOAI_FUZZ_LOG") == 0)
        ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("cloud/45946"), text);
    profile.setValue(QStringLiteral("cloud/128.67952"), text);
    checkClientConfig();
    checkProxy();
    return 0;
}
