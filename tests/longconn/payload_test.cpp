// The bytes of the event payload on the push connection: the compact-protocol layout byte for
// byte, and that the generated reader gets back what was written.
#include "push/zoaipayload.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

using cloudnotify::proto::clouddisk::EventPayload;

namespace {

EventPayload payloadOf(std::map<std::string, std::string> header, std::string body)
{
    EventPayload payload;
    payload.header = std::move(header);
    payload.event_data = std::move(body);
    return payload;
}

EventPayload decode(const QByteArray& bytes)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.constData())),
        static_cast<uint32_t>(bytes.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    EventPayload payload;
    payload.read(&protocol);
    return payload;
}

struct ByteCase
{
    const char* name;
    std::map<std::string, std::string> header;
    std::string body;
    QByteArray expected;
};

class PayloadBytes : public ::testing::TestWithParam<ByteCase>
{
};

TEST_P(PayloadBytes, CompactLayoutIsExact)
{
    const ByteCase& c = GetParam();
    const QByteArray bytes = serializePayload(payloadOf(c.header, c.body));
    EXPECT_EQ(bytes.toHex(' ').toStdString(), c.expected.toHex(' ').toStdString());
}

const std::string k200(200, 'v');

INSTANTIATE_TEST_SUITE_P(Examples, PayloadBytes,
    ::testing::Values(ByteCase { "one_entry", { { "a", "b" } }, "c",
                          QByteArray::fromHex("1B01880161016218016300") },
        ByteCase { "empty", {}, "", QByteArray::fromHex("1B00180000") },
        // Field 2 is written even with zero bytes of body.
        ByteCase {
            "empty_body", { { "a", "b" } }, "", QByteArray::fromHex("1B018801610162180000") },
        // Names ascend by bytes whatever order they were inserted in; upper case sorts first.
        ByteCase { "byte_order", { { "b", "2" }, { "B", "1" } }, "",
            QByteArray::fromHex("1B02880142013101620132180000") },
        // A value of 200 bytes has the two-byte varint length C8 01.
        ByteCase { "long_value", { { "k", k200 } }, "",
            QByteArray::fromHex("1B0188016BC801")
                .append(QByteArray(200, 'v'))
                .append(QByteArray::fromHex("180000")) },
        // UTF-8 names and values are written as their bytes; the length counts bytes.
        ByteCase { "utf8", { { "\xC3\xA9", "\xE2\x82\xAC" } }, "x",
            QByteArray::fromHex("1B018802C3A903E282AC18017800") }),
    [](const ::testing::TestParamInfo<ByteCase>& row) { return std::string(row.param.name); });

TEST(Payload, SameEnvelopeGivesSameBytesAndReadsBack)
{
    std::map<std::string, std::string> header;
    for (int i = 0; i < 40; ++i)
        header["name_" + std::to_string((i * 7919) % 40)]
            = std::string(static_cast<std::size_t>(i * 5), 'x');
    std::string body(70000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31);
    const EventPayload payload = payloadOf(header, body);

    const QByteArray first = serializePayload(payload);
    EXPECT_EQ(first, serializePayload(payload));
    // 70000 = 0x11170: varint F0 A2 04 after the field byte 0x18, then the body, then stop.
    const QByteArray tail = QByteArray::fromHex("18F0A204")
                                .append(QByteArray(body.data(), int(body.size())))
                                .append('\0');
    EXPECT_TRUE(first.endsWith(tail));

    const EventPayload back = decode(first);
    EXPECT_EQ(back.header, header);
    EXPECT_EQ(back.event_data, body);
}

} // namespace
