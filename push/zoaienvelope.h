#pragma once

#include "common/zoairequestinfo.h"
#include "env/clientidentity.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <string>

namespace ZoAiChat {

/// The caller's values that an envelope is made of, read from the request's parameters by the
/// engine.
struct EnvelopeValues
{
    QByteArray eventType;
    QString action;
    QString component;
    QString apiVer;
    /// Never empty: the engine generates one when the caller gave none.
    QString requestId;
    /// The caller's own headers ("api_header"), in any of the names a caller may use.
    QJsonObject extraHeaders;
    /// "use_sse": the X-HeartBeat header.
    bool useSse = false;
    QJsonValue data;
};

/// The envelope of a request: its request id, the header set (the client identification, the
/// caller's values and headers, X-HeartBeat and in intranet mode X-Product) and the body, the JSON
/// text {"action": action, "data": data}. The caller's headers win over ours, except X-HeartBeat
/// and X-Product. Logs the header set, and the body at the debug level only.
RequestInfo packEnvelope(const EnvelopeValues& values);

/// The client identification every envelope starts from: client_type, device_id, client_ver,
/// client_chan and client_lang.
HeaderSet envelopeClientInfo();

/// Rewrites an HTTP header set (already in HTTP names) into its v5 form: the short version,
/// channel and language names become the long ones, then the client identification overlays it.
void toV5HeaderSet(const QString& component, RequestInfo& request);

} // namespace ZoAiChat
