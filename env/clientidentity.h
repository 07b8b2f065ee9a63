#pragma once

#include "common/zoairequestinfo.h"

#include <QtCore/QString>
#include <string>

// How this client names itself and its requests to the service, on both roads.
namespace ZoAiChat {

/// A new request id: milliseconds since the epoch, "_", a host part computed once per process
/// (the last two octets of the first non-loopback IPv4 address, else six random digits), "_" and
/// 12 hex digits of a random UUID.
std::string generateRequestId();

/// The ten X-Client-* headers that identify this client to the HTTP service.
HeaderSet clientHeaderSet(const QString& requestId, const QString& component);

} // namespace ZoAiChat
