#pragma once

#include "common/zoairequestinfo.h"

#include <QtCore/QString>
#include <string>

namespace ZoAiChat {

/// A new request id: milliseconds since the epoch, "_", a host part computed once per process
/// (the last two octets of the first non-loopback IPv4 address, else six random digits), "_" and
/// 12 hex digits of a random UUID.
std::string generateRequestId();

/// The client identification every envelope starts from: client_type, device_id, client_ver,
/// client_chan and client_lang.
HeaderSet envelopeClientInfo();

/// The ten X-Client-* headers that identify this client to the HTTP service.
HeaderSet clientHeaderSet(const QString& requestId, const QString& component);

/// Rewrites an HTTP header set (already in HTTP names) into its v5 form: the short version,
/// channel and language names become the long ones, then the client identification overlays it.
void toV5HeaderSet(const QString& component, RequestInfo& request);

} // namespace ZoAiChat
