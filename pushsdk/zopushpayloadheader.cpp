#include "zopushpayloadheader.h"

#include <memory>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace ZoPushPayloadHeader {

std::string requestId(const QByteArray& payload)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::protocol::TType;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(payload.constData())),
            static_cast<uint32_t>(payload.size()), TMemoryBuffer::OBSERVE);
        // No string or map can be longer than the payload: a few bytes claiming a huge length
        // must not make Thrift allocate it.
        const auto limit = static_cast<int32_t>(payload.size());
        TCompactProtocol protocol(buffer, limit, limit);
        std::string name;
        protocol.readStructBegin(name);
        for (;;) {
            TType type {};
            int16_t id = 0;
            protocol.readFieldBegin(name, type, id);
            if (type == apache::thrift::protocol::T_STOP)
                return {};
            if (id != 1 || type != apache::thrift::protocol::T_MAP) {
                protocol.skip(type);
                protocol.readFieldEnd();
                continue;
            }
            TType keyType {};
            TType valueType {};
            uint32_t entries = 0;
            protocol.readMapBegin(keyType, valueType, entries);
            if (keyType != apache::thrift::protocol::T_STRING
                || valueType != apache::thrift::protocol::T_STRING)
                return {};
            std::string found;
            std::string key;
            std::string value;
            for (uint32_t i = 0; i < entries; ++i) {
                protocol.readString(key);
                protocol.readString(value);
                // Of repeated names the last one counts, as when the map is read whole.
                if (key == "request_id")
                    found = value;
            }
            return found;
        }
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace ZoPushPayloadHeader
