// The event payload of the long connection, read from raw bytes with the compact protocol.
// Bytes that do not decode must fail with a Thrift exception and nothing else; bytes that do
// decode must survive a round trip through serializePayload unchanged.
#include "gen-cpp/eventpayload_types.h"
#include "push/zoaipayload.h"
#include "zocompactdecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocol.h>

namespace {

using cloudnotify::proto::clouddisk::EventPayload;

/// False when the bytes are not a compact EventPayload. Read by the decoder the plug-in and the
/// reference gateway use, with its size limits.
bool decode(const uint8_t* data, size_t size, EventPayload& out)
{
    try {
        ZoCompactDecoder::readOrThrow(data, size,
            [&out](apache::thrift::protocol::TProtocol& protocol) { out.read(&protocol); });
        return true;
    } catch (const apache::thrift::TException&) {
        // Malformed input: the expected failure. Anything else escapes and ends the run.
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EventPayload first;
    if (!decode(data, size, first))
        return 0;

    const QByteArray bytes = serializePayload(first);
    EventPayload second;
    if (!decode(reinterpret_cast<const uint8_t*>(bytes.constData()),
            static_cast<size_t>(bytes.size()), second)) {
        std::fprintf(stderr, "fuzz_event_payload: re-serialised payload does not decode\n");
        std::abort();
    }
    if (!(first == second)) {
        std::fprintf(stderr, "fuzz_event_payload: round trip changed the payload\n");
        std::abort();
    }
    // The written form is canonical: writing it again gives the same bytes.
    if (serializePayload(second) != bytes) {
        std::fprintf(stderr, "fuzz_event_payload: serialisation is not stable\n");
        std::abort();
    }
    return 0;
}
