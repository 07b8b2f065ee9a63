#include "zopushpayloadheader.h"

#include "zocompactdecoder.h"

#include <thrift/protocol/TProtocol.h>

namespace ZoPushPayloadHeader {

std::string requestId(const QByteArray& payload)
{
    using apache::thrift::protocol::TProtocol;
    using apache::thrift::protocol::TType;
    std::string found;
    const bool read = ZoCompactDecoder::read(payload.constData(),
        static_cast<std::size_t>(payload.size()), [&found](TProtocol& protocol) {
            std::string name;
            protocol.readStructBegin(name);
            for (;;) {
                TType type {};
                int16_t id = 0;
                protocol.readFieldBegin(name, type, id);
                if (type == apache::thrift::protocol::T_STOP)
                    return;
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
                    return;
                std::string key;
                std::string value;
                for (uint32_t i = 0; i < entries; ++i) {
                    protocol.readString(key);
                    protocol.readString(value);
                    // Of repeated names the last one counts, as when the map is read whole.
                    if (key == "request_id")
                        found = value;
                }
                return;
            }
        });
    return read ? found : std::string();
}

} // namespace ZoPushPayloadHeader
