// Packing a request into its envelope: the header set and the body.
#include "common/headernames.h"
#include "common/zoaibodylog.h"
#include "engine/zoaichatclientimpl.h"
#include "env/zoaichatutils.h"
#include "host/jsonhelper.h"
#include "host/zoxlogger.h"
#include "push/zoaienvelope.h"

#include <QtCore/QJsonObject>
#include <QtCore/QVariant>

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");

QString fromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

QString headerText(const ZoAiChat::HeaderSet& header)
{
    QJsonObject object;
    for (const auto& entry : header)
        object.insert(fromUtf8(entry.first), fromUtf8(entry.second));
    return JsonHelper::convertQJsonToString(object);
}

} // namespace

// Later steps overwrite earlier ones: client information first, then the fields taken from the
// arguments, then the caller's headers, and last the values the client insists on. Moving a step
// changes who wins.
ZoAiChat::RequestInfo ZoAiChatClientImpl::pack(
    const char* eventType, const char* action, const QJsonValue& params, const QJsonValue& data)
{
    ZoAiChat::RequestInfo request;
    ZoAiChat::HeaderSet header = ZoAiChat::envelopeClientInfo();

    // A std::string must not be built from a null pointer, so null becomes empty text here.
    header["event_type"] = eventType ? std::string(eventType) : std::string();
    // A missing key, or a value that is not a JSON string, gives empty text; the header entry is
    // still present. The number 2 as "api_ver", for example, is sent as an empty value.
    header["component"] = params[QLatin1String("component")].toString().toStdString();
    header["api_ver"] = params[QLatin1String("api_ver")].toString().toStdString();
    QString requestId = params[QLatin1String("request_id")].toString();
    if (requestId.isEmpty())
        requestId = QString::fromStdString(ZoAiChat::generateRequestId());
    header["request_id"] = requestId.toStdString();
    request.requestId = requestId;

    // Caller-supplied headers, in any of the names a caller may use; they win over ours.
    const QJsonObject extra = params[QLatin1String("api_header")].toObject();
    if (!extra.isEmpty()) {
        // Values go through QVariant so that numbers and booleans keep their text: 5 becomes "5"
        // and true becomes "true", where QJsonValue::toString() would give nothing.
        ZoAiChat::HeaderSet supplied;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            supplied.emplace(
                it.key().toStdString(), it.value().toVariant().toString().toStdString());
        // Names must be in envelope form before the lookup below; otherwise a header given under
        // its HTTP name would be added beside ours instead of replacing it.
        supplied
            = ZoAiChat::convertHeaderNames(supplied, ZoAiChat::HeaderNameDirection::HttpToEnvelope);
        for (auto& entry : supplied) {
            if (entry.first.empty())
                continue;
            const auto existing = header.find(entry.first);
            if (existing != header.end()) {
                ZoxLogger::writeInfo(kCategory,
                    QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
                        + QStringLiteral("] external cover header key: [") + fromUtf8(entry.first)
                        + QStringLiteral("], new value: [") + fromUtf8(entry.second)
                        + QStringLiteral("], old value: [") + fromUtf8(existing->second)
                        + QStringLiteral("]"));
                // Moved only after the log line has read it, since a moved-from string no longer
                // has a dependable value.
                existing->second = std::move(entry.second);
            } else {
                ZoxLogger::writeInfo(kCategory,
                    QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
                        + QStringLiteral("] external add header key: [") + fromUtf8(entry.first)
                        + QStringLiteral("], value: [") + fromUtf8(entry.second)
                        + QStringLiteral("]"));
                header.emplace(entry.first, std::move(entry.second));
            }
        }
    }

    // These two are the client's to say, whatever the caller supplied.
    header["X-HeartBeat"] = params[QLatin1String("use_sse")] == QJsonValue(true) ? "true" : "false";
    // Outside intranet mode this entry is left alone, so a value set by an earlier step stays.
    if (isIntranetMode())
        header["X-Product"] = "QEL";

    const QString actionText = action ? QString::fromUtf8(action) : QString();
    // Action "ask" with data {"n": 1} gives an object with "action": "ask" and "data": {"n": 1}.
    // An undefined data value leaves the "data" key out, because QJsonObject does not store
    // undefined values.
    request.body = JsonHelper::convertQJsonToString(
        QJsonObject { { QStringLiteral("action"), actionText }, { QStringLiteral("data"), data } })
                       .toUtf8();
    request.action = actionText;
    // The local header set is spent after this move, so the log line below reads request.header.
    request.header = std::move(header);

    ZoxLogger::writeInfo(kCategory,
        QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
            + QStringLiteral("] header: [") + headerText(request.header) + QStringLiteral("]"));
    ZoAiChat::writeBodyLine(kCategory,
        QStringLiteral("ZoAiChatClientImpl::pack request_id: [") + requestId
            + QStringLiteral("] event_data: ["),
        request.body, QStringLiteral("]"));
    return request;
}
