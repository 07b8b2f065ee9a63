/*
 * Turns Frame objects into compact-protocol bytes through Thrift's own writer, and reads them back
 * through ZoCompactDecoder instead.
 */
#include "zopushframecodec.h"

#include "gen-cpp/pushgateway_types.h"
#include "zocompactdecoder.h"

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
        // getBuffer only lends a pointer into the TMemoryBuffer, which is destroyed on return, so
        // the bytes must be copied out here.
        return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
    } catch (const std::exception&) {
        return {};
    }
}

bool decode(const QByteArray& bytes, zoai::pushgw::Frame& frame)
{
    return ZoCompactDecoder::decode(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), frame);
}

ai_notify::protocol::MessageItem toMessageItem(zoai::pushgw::Message&& message)
{
    ai_notify::protocol::MessageItem item;
    // Moved rather than copied, so the caller must not rely on message.header afterwards.
    item.header = std::move(message.header);
    // The explicit length keeps zero bytes inside the body; without it the copy would stop at the
    // first one.
    item.body = QByteArray(message.body.data(), static_cast<int>(message.body.size()));
    return item;
}

} // namespace ZoPushFrameCodec
