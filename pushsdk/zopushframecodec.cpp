#include "zopushframecodec.h"

#include "gen-cpp/pushgateway_types.h"

#include <memory>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace ZoPushFrameCodec {

QByteArray encode(const zoai::pushgw::Frame& frame)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        frame.write(&protocol);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        buffer->getBuffer(&data, &size);
        return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
    } catch (const std::exception&) {
        return {};
    }
}

bool decode(const QByteArray& bytes, zoai::pushgw::Frame& frame)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        // OBSERVE: Thrift reads the QByteArray's storage in place, it never writes to it.
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.constData())),
            static_cast<uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE);
        // No string or container can be longer than the input (string and container size
        // limits). Without them Thrift allocates a string's claimed length (up to 2 GiB, from
        // 8 bytes) before it finds the bytes missing, and multiplies a map's claimed size in int.
        const auto limit = static_cast<int32_t>(bytes.size());
        TCompactProtocol protocol(buffer, limit, limit);
        frame.read(&protocol);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ai_notify::protocol::MessageItem toMessageItem(zoai::pushgw::Message&& message)
{
    ai_notify::protocol::MessageItem item;
    item.header = std::move(message.header);
    item.body = QByteArray(message.body.data(), static_cast<int>(message.body.size()));
    return item;
}

} // namespace ZoPushFrameCodec
