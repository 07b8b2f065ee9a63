#pragma once

#include <QtCore/QByteArray>
#include <string>

/// The header of a kind-30 payload (a compact EventPayload: field 1 the header map, field 2 the
/// body). The plug-in reads the request id from it to answer a request it cannot deliver.
namespace ZoPushPayloadHeader {

/// The "request_id" header entry of payload; empty when the payload has none or its header does
/// not decode. Reads only as far as the header; the body is neither decoded nor copied.
std::string requestId(const QByteArray& payload);

} // namespace ZoPushPayloadHeader
