// The event payload of the long connection, read from raw bytes with the compact protocol.
// Bytes that do not decode must fail with a Thrift exception and nothing else; bytes that do
// decode must survive a round trip through serializePayload unchanged.
#include "gen-cpp/eventpayload_types.h"
#include "push/zoaipayload.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

using cloudnotify::proto::clouddisk::EventPayload;

/// False when the bytes are not a compact EventPayload.
bool decode(const uint8_t* data, size_t size, EventPayload& out)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        auto buffer = std::make_shared<TMemoryBuffer>(
            const_cast<uint8_t*>(data), static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE);
        // No string or map can be longer than the input (string and container size limits).
        // Without them Thrift 0.17 allocates a string's claimed length (up to 2 GiB) before it
        // finds the bytes missing, and multiplies a map's claimed size in int.
        const auto limit = static_cast<int32_t>(size);
        TCompactProtocol protocol(buffer, limit, limit);
        out.read(&protocol);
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
