#include "zocompactdecoder.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

namespace ZoCompactDecoder {

void readOrThrow(const void* data, std::size_t size, const Reader& reader)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::protocol::TProtocolException;
    using apache::thrift::transport::TMemoryBuffer;
    // The limits are int32 and the buffer's size uint32: a larger input would wrap both, and a
    // limit that wraps to a negative number switches the string limit off.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "input above 2 GiB");
    // OBSERVE: Thrift reads the caller's storage in place and never writes to it.
    auto buffer
        = std::make_shared<TMemoryBuffer>(static_cast<std::uint8_t*>(const_cast<void*>(data)),
            static_cast<std::uint32_t>(size), TMemoryBuffer::OBSERVE);
    const auto limit = static_cast<std::int32_t>(size);
    TCompactProtocol protocol(buffer, limit, limit);
    reader(protocol);
}

bool read(const void* data, std::size_t size, const Reader& reader)
{
    try {
        readOrThrow(data, size, reader);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace ZoCompactDecoder
