/*
 * Builds the envelope of a chat request and adapts its headers to the v5 form. packEnvelope fills
 * the header set in layers, a later one replacing equal names of an earlier one: client
 * identification, the request's own values, the caller's headers, then the headers the client
 * insists on. After that it renders the body and logs the result. toV5HeaderSet edits a
 * RequestInfo in place and reads its requestId, so that id and the HTTP-named headers must be set
 * before the call.
 */
#include "push/zoaienvelope.h"

#include "common/headernames.h"
#include "common/zoailog.h"
#include "env/zoaichatutils.h"
#include "host/jsonhelper.h"
#include "host/zodcinfocdetail.h"
#include "host/zortinfo.h"

#include <QtCore/QVariant>
#include <array>

namespace ZoAiChat {

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

struct NameRow
{
    const char* shortName;
    const char* longName;
};

constexpr std::array<NameRow, 3> kV5Rows { {
    { "X-Client-Ver", "X-Client-Version" },
    { "X-Client-Chan", "X-Client-Channel" },
    { "X-Client-Lang", "X-Client-Language" },
} };

QString fromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

QString headerText(const HeaderSet& header)
{
    QJsonObject object;
    for (const auto& entry : header)
        object.insert(fromUtf8(entry.first), fromUtf8(entry.second));
    return JsonHelper::convertQJsonToString(object);
}

// The caller's headers over ours; the log lines bear the engine's name, as packing is the
// engine's step of a request.
void mergeCallerHeaders(const QString& requestId, const QJsonObject& extra, HeaderSet& header)
{
    if (extra.isEmpty())
        return;
    HeaderSet supplied;
    // Values are flattened to text: a number 5 becomes "5" and true becomes "true", while null, an
    // object or an array becomes an empty string. The loop below skips empty names only, so an
    // empty value still replaces ours.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        supplied.emplace(it.key().toStdString(), it.value().toVariant().toString().toStdString());
    // This must come before the lookup below, which compares names exactly: a caller's header
    // still under its HTTP name would miss our entry and be added beside it instead of replacing
    // it.
    supplied = convertHeaderNames(supplied, HeaderNameDirection::HttpToEnvelope);
    for (auto& entry : supplied) {
        if (entry.first.empty())
            continue;
        const auto existing = header.find(entry.first);
        if (existing != header.end()) {
            ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
                + QStringLiteral("] external cover header key: [") + fromUtf8(entry.first)
                + QStringLiteral("], new value: [") + fromUtf8(entry.second)
                + QStringLiteral("], old value: [") + fromUtf8(existing->second)
                + QStringLiteral("]"));
            existing->second = std::move(entry.second);
        } else {
            ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
                + QStringLiteral("] external add header key: [") + fromUtf8(entry.first)
                + QStringLiteral("], value: [") + fromUtf8(entry.second) + QStringLiteral("]"));
            header.emplace(entry.first, std::move(entry.second));
        }
    }
}

} // namespace

RequestInfo packEnvelope(const EnvelopeValues& values)
{
    RequestInfo request;
    HeaderSet header = envelopeClientInfo();
    header["event_type"] = values.eventType.toStdString();
    header["component"] = utf8(values.component);
    header["api_ver"] = utf8(values.apiVer);
    header["request_id"] = utf8(values.requestId);
    request.requestId = values.requestId;
    mergeCallerHeaders(values.requestId, values.extraHeaders, header);

    // These two are the client's to say, whatever the caller supplied.
    header["X-HeartBeat"] = values.useSse ? "true" : "false";
    if (isIntranetMode())
        header["X-Product"] = "QEL";

    // A default-constructed data value is JSON null, not undefined, so the object still gets both
    // keys.
    request.body = JsonHelper::convertQJsonToString(
        QJsonObject {
            { QStringLiteral("action"), values.action }, { QStringLiteral("data"), values.data } })
                       .toUtf8();
    request.action = values.action;
    // The local set is moved from here on, which is why the log line below reads request.header.
    request.header = std::move(header);

    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + values.requestId
        + QStringLiteral("] header: [") + headerText(request.header) + QStringLiteral("]"));
    ZOAI_LOG_BODY(QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + values.requestId
            + QStringLiteral("] event_data: ["),
        request.body, QStringLiteral("]"));
    return request;
}

HeaderSet envelopeClientInfo()
{
    return HeaderSet {
        { "client_type", "qel-pc" },
        { "device_id", utf8(ZoDcInfoCDetail::getHdid3()) },
        { "client_ver", utf8(zort::info::version()) },
        { "client_chan", utf8(zort::product::distribNumber()) },
        { "client_lang", utf8(zort::i18n::uiLanguage(true)) },
    };
}

void toV5HeaderSet(const QString& component, RequestInfo& request)
{
    HeaderSet& header = request.header;
    // With X-Client-Ver "1.2" and no long name present, the set ends up with X-Client-Version
    // "1.2" alone. The short name goes even when the long one was already there.
    for (const NameRow& row : kV5Rows) {
        const auto found = header.find(row.shortName);
        if (found == header.end())
            continue;
        // The value is taken out first because erasing the entry invalidates the iterator.
        std::string value = std::move(found->second);
        header.erase(found);
        header.emplace(row.longName, std::move(value)); // a long name already there keeps its value
    }
    // Runs after the renaming so that the client identification also replaces values that just
    // moved to a long name.
    for (auto& entry : clientHeaderSet(request.requestId, component))
        header[entry.first] = std::move(entry.second);
}

} // namespace ZoAiChat
