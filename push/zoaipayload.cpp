#include "push/zoaipayload.h"

#include <memory>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

QByteArray serializePayload(const cloudnotify::proto::clouddisk::EventPayload& payload)
{
    using apache::thrift::protocol::TCompactProtocolT;
    using apache::thrift::transport::TMemoryBuffer;

    // The buffer's default configuration (1 KiB to start, growing; 100 MiB message limit,
    // recursion limit 64) and a compact protocol without string or container size limits.
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    payload.write(&protocol);

    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    buffer->getBuffer(&bytes, &length);
    return QByteArray(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
}
