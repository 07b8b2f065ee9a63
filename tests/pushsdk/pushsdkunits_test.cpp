// The push SDK's reconnect policy and frame decoding, without a network.
#include "gen-cpp/pushgateway_types.h"
#include "zocompactdecoder.h"
#include "zopushbackoff.h"
#include "zopushconnectoranswer.h"
#include "zopushframecodec.h"
#include "zopushpayloadheader.h"

#include <QtCore/QRandomGenerator>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

// Checks the parts of the push SDK that work on plain values: reconnect delays, size limits in the
// compact decoder, frame encoding and decoding, the request id in a payload's header, and the
// connector's answer. The parameterised suites run one test body over a table of rows. Helper
// functions build valid input, which the tests pass on whole, cut short or overwritten at random.
// The random generators have fixed seeds, so a failure can be repeated.
struct BackoffCase
{
    int attempt;
    // Upper bound of the delay in milliseconds; the lower bound is half of it.
    int ceiling;
};

class BackoffTest : public ::testing::TestWithParam<BackoffCase>
{
};

TEST_P(BackoffTest, DelayIsJitteredBelowTheCappedCeiling)
{
    const ZoPushBackoff backoff;
    EXPECT_EQ(backoff.ceilingMs(GetParam().attempt), GetParam().ceiling);
    QRandomGenerator random(42);
    // Starting at the opposite ends makes the first delay replace both values.
    int low = GetParam().ceiling;
    int high = 0;
    for (int i = 0; i < 2000; ++i) {
        const int delay = backoff.delayMs(GetParam().attempt, random);
        ASSERT_GE(delay, GetParam().ceiling / 2);
        ASSERT_LE(delay, GetParam().ceiling);
        low = std::min(low, delay);
        high = std::max(high, delay);
    }
    // Jitter spreads the delays over the range instead of one fixed value.
    EXPECT_LT(low, GetParam().ceiling / 2 + GetParam().ceiling / 10);
    // With a ceiling of 500 the delays lie in 250 to 500, and over 2000 draws the lowest must fall
    // below 300 and the highest rise above 450.
    EXPECT_GT(high, GetParam().ceiling - GetParam().ceiling / 10);
}

// The ceiling is 500 doubled per attempt and capped at 30000: attempt 5 gives 500 * 32 = 16000,
// while attempt 6 would give 32000 and is capped. Attempt 40 guards against overflow in the
// doubling, and a negative attempt counts as 0.
INSTANTIATE_TEST_SUITE_P(Attempts, BackoffTest,
    ::testing::Values(BackoffCase { 0, 500 }, BackoffCase { 1, 1000 }, BackoffCase { 3, 4000 },
        BackoffCase { 5, 16000 }, BackoffCase { 6, 30000 }, BackoffCase { 40, 30000 },
        BackoffCase { -3, 500 }));

/// A length or a count that claims more than the input holds, read on its own.
struct ClaimCase
{
    const char* name;
    QByteArray bytes;
    // Reads a single item straight from the protocol, with no struct around it, so the claimed
    // size is the first thing the decoder meets.
    void (*read)(apache::thrift::protocol::TProtocol& protocol);
};

// GoogleTest finds this by the argument's type and prints the row's name in failure messages
// instead of the raw contents.
void PrintTo(const ClaimCase& row, std::ostream* out)
{
    *out << row.name;
}

class CompactDecoderClaimTest : public ::testing::TestWithParam<ClaimCase>
{
};

// Refused by the size limits, before Thrift allocates what is claimed: without them a string's
// claimed length is allocated first and only then found missing (an end-of-input error instead).
TEST_P(CompactDecoderClaimTest, IsRefusedByTheSizeLimit)
{
    const QByteArray& bytes = GetParam().bytes;
    try {
        // readOrThrow lets the kind of error be checked. The read call at the end must turn the
        // same error into false.
        ZoCompactDecoder::readOrThrow(
            bytes.constData(), static_cast<std::size_t>(bytes.size()), GetParam().read);
        ADD_FAILURE() << "read without an error";
    } catch (const apache::thrift::protocol::TProtocolException& error) {
        // The type matters, not just the failure: running out of input is a transport exception in
        // Thrift, which this handler does not catch, so it would fail the test too.
        EXPECT_EQ(error.getType(), apache::thrift::protocol::TProtocolException::SIZE_LIMIT)
            << error.what();
    }
    EXPECT_FALSE(ZoCompactDecoder::read(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), GetParam().read));
}

void readString(apache::thrift::protocol::TProtocol& protocol)
{
    std::string text;
    protocol.readString(text);
}

void readMap(apache::thrift::protocol::TProtocol& protocol)
{
    apache::thrift::protocol::TType key {};
    apache::thrift::protocol::TType value {};
    uint32_t entries = 0;
    // Reads only the map's entry count and types. No entry is read, so an error here can only come
    // from the header itself.
    protocol.readMapBegin(key, value, entries);
}

void readList(apache::thrift::protocol::TProtocol& protocol)
{
    apache::thrift::protocol::TType element {};
    uint32_t entries = 0;
    protocol.readListBegin(element, entries);
}

// The last argument turns each row's name into the test's name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Claims, CompactDecoderClaimTest,
    ::testing::Values(
        // A varint length of 2^31 - 1, then nothing.
        ClaimCase { "string_of_2_gib", QByteArray::fromHex("ffffffff07"), readString },
        // A length of nine, then seven bytes: one more than the whole input holds.
        ClaimCase { "string_one_past_the_input", QByteArray::fromHex("09") + QByteArray(7, 'x'),
            readString },
        ClaimCase { "map_of_two_billion_entries", QByteArray::fromHex("ffffffff0788"), readMap },
        ClaimCase { "list_of_two_billion_entries", QByteArray::fromHex("f8ffffffff07"), readList }),
    [](const ::testing::TestParamInfo<ClaimCase>& row) { return std::string(row.param.name); });

TEST(CompactDecoderTest, InputAbove2GiBIsRefusedUnread)
{
    // The size alone decides: the limits and the buffer's length would wrap. Nothing is read.
    const char byte = 0;
    // Set by the reader if it is ever run, which shows whether the refusal came first.
    bool called = false;
    const auto reader = [&called](apache::thrift::protocol::TProtocol&) {
        called = true;
    };
    // The sum is done in size_t, giving 2147483648, one more than a 32-bit signed length can hold;
    // in int32_t it would overflow.
    const std::size_t tooLarge = std::size_t { std::numeric_limits<int32_t>::max() } + 1;
    // The pointer covers a single byte, so the claimed size must be refused before anything is
    // read through it.
    EXPECT_THROW(ZoCompactDecoder::readOrThrow(&byte, tooLarge, reader),
        apache::thrift::protocol::TProtocolException);
    EXPECT_FALSE(ZoCompactDecoder::read(&byte, tooLarge, reader));
    EXPECT_FALSE(called);
    zoai::pushgw::Frame frame;
    EXPECT_FALSE(ZoCompactDecoder::decode(&byte, tooLarge, frame));
}

// A frame with the members the round trip should keep: an id too large for 32 bits, several header
// entries, a body whose length needs more than one varint byte, and an optional flag.
zoai::pushgw::Frame sampleFrame()
{
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
    // The item is filled in directly, without a setter, so its presence has to be marked by hand
    // or it could be left out of the encoding.
    frame.__isset.data_resp = true;
    frame.data_resp.id = 1234567890123LL;
    frame.data_resp.item.header
        = { { "request_id", "r1" }, { "response_order_seq", "2" }, { "status", "200" } };
    frame.data_resp.item.body = std::string(300, 'b');
    frame.data_resp.__set_last(true);
    return frame;
}

TEST(FrameCodecTest, RoundTripKeepsEveryField)
{
    const QByteArray bytes = ZoPushFrameCodec::encode(sampleFrame());
    ASSERT_FALSE(bytes.isEmpty());
    zoai::pushgw::Frame decoded;
    ASSERT_TRUE(ZoPushFrameCodec::decode(bytes, decoded));
    // Compares whole frames, and must come before the next step, which moves the item out of
    // `decoded`.
    EXPECT_EQ(decoded, sampleFrame());
    const auto item = ZoPushFrameCodec::toMessageItem(std::move(decoded.data_resp.item));
    EXPECT_EQ(item.header.at("request_id"), "r1");
    EXPECT_EQ(item.body, QByteArray(300, 'b'));
}

TEST(FrameCodecTest, EveryTruncationIsRejected)
{
    const QByteArray bytes = ZoPushFrameCodec::encode(sampleFrame());
    // Goes from empty input up to one byte short of the whole, so even a frame that lacks only its
    // final byte has to be refused.
    for (int cut = 0; cut < bytes.size(); ++cut) {
        zoai::pushgw::Frame decoded;
        EXPECT_FALSE(ZoPushFrameCodec::decode(bytes.left(cut), decoded)) << "cut at " << cut;
    }
}

TEST(FrameCodecTest, GarbageNeverCrashesTheDecoder)
{
    QRandomGenerator random(7);
    const QByteArray valid = ZoPushFrameCodec::encode(sampleFrame());
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes = valid;
        // Up to four bytes are replaced. Positions may repeat and a new value may equal the old
        // one, so some rounds can still hold a valid frame; that is why neither result is checked.
        for (int flips = 0; flips < 4; ++flips)
            bytes[static_cast<int>(random.bounded(static_cast<quint32>(bytes.size())))]
                = static_cast<char>(random.bounded(256u));
        zoai::pushgw::Frame decoded;
        (void)ZoPushFrameCodec::decode(bytes, decoded); // either answer, never a crash or a hang
    }
    SUCCEED();
}

// A compact EventPayload as the client sends it: field 1 the header map, field 2 the body.
QByteArray payloadBytes(const std::map<std::string, std::string>& header, const std::string& body)
{
    using namespace apache::thrift::protocol;
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    TCompactProtocol out(buffer);
    // The compact protocol does not write struct and field names. What counts for the reader are
    // the field numbers and types.
    out.writeStructBegin("EventPayload");
    out.writeFieldBegin("header", T_MAP, 1);
    out.writeMapBegin(T_STRING, T_STRING, static_cast<uint32_t>(header.size()));
    // std::map iterates in key order, so entries are written alphabetically however the caller
    // lists them.
    for (const auto& [name, value] : header) {
        out.writeString(name);
        out.writeString(value);
    }
    out.writeMapEnd();
    out.writeFieldEnd();
    out.writeFieldBegin("event_data", T_STRING, 2);
    out.writeBinary(body);
    out.writeFieldEnd();
    // The stop marker ends the struct's list of fields.
    out.writeFieldStop();
    out.writeStructEnd();
    return QByteArray::fromStdString(buffer->getBufferAsString());
}

// "signature" sorts last in the header, so the end of its value "abc" marks the end of the header
// map. The cuts inside the header include some that come after the whole request id, and those
// must give an empty id too: the id counts only once the full map has been read.
TEST(PayloadHeaderTest, ReadsTheRequestIdWithoutTheBody)
{
    const QByteArray payload = payloadBytes(
        { { "client_type", "qel-pc" }, { "request_id", "r-42" }, { "signature", "abc" } },
        std::string(100000, 'b'));
    EXPECT_EQ(ZoPushPayloadHeader::requestId(payload), "r-42");
    // The body is never read: a payload cut anywhere after its header still names its request.
    const int headerEnd = payload.indexOf("abc") + 3;
    // These cuts range from one byte past the header to the middle of the large body, and none of
    // them may change the result.
    for (int cut : { headerEnd + 1, headerEnd + 10, payload.size() / 2 })
        EXPECT_EQ(ZoPushPayloadHeader::requestId(payload.left(cut)), "r-42") << cut;
    // Cut inside the header, nobody can be named.
    for (int cut = 0; cut < headerEnd - 3; ++cut)
        EXPECT_EQ(ZoPushPayloadHeader::requestId(payload.left(cut)), "") << cut;
}

TEST(PayloadHeaderTest, NamesNobodyWhenThereIsNoUsableHeader)
{
    // A well-formed header without a request_id entry gives an empty id, the same result as
    // unreadable or empty input.
    EXPECT_EQ(ZoPushPayloadHeader::requestId(payloadBytes({ { "client_type", "x" } }, "{}")), "");
    EXPECT_EQ(ZoPushPayloadHeader::requestId(QByteArray(200, 'x')), "");
    EXPECT_EQ(ZoPushPayloadHeader::requestId(QByteArray()), "");
    // A map claiming two billion entries, or a string claiming 2 GiB, in a handful of bytes.
    EXPECT_EQ(ZoPushPayloadHeader::requestId(QByteArray::fromHex("1bffffffff078888")), "");
    EXPECT_EQ(ZoPushPayloadHeader::requestId(QByteArray::fromHex("1b0188ffffffff07")), "");
}

struct ConnectorCase
{
    const char* name;
    // The URL that was asked. It decides whether plain ws gateways may be kept, so the same body
    // can give different lists.
    const char* connector;
    QByteArray body;
    // The expected code: the one in the body, or -1 when the body is rejected as a whole.
    int code;
    QStringList gateways;
};

class ConnectorAnswerTest : public ::testing::TestWithParam<ConnectorCase>
{
};

TEST_P(ConnectorAnswerTest, KeepsOnlyGatewaysThatMayBeContacted)
{
    const ConnectorCase& c = GetParam();
    const ZoPushConnectorAnswer answer
        = ZoPushConnectorAnswer::parse(c.body, QUrl(QLatin1String(c.connector)));
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.gateways, c.gateways);
    // Both conditions are needed. The failure_code row keeps its gateway in the list, yet its code
    // 5 makes the answer unusable.
    EXPECT_EQ(answer.usable(), c.code == 0 && !c.gateways.isEmpty());
}

// `gateways` is pasted in as raw JSON, so callers write the quotes themselves. That lets a row
// include an element that is not a string, such as 7.
QByteArray connectorBody(int code, const char* gateways)
{
    return "{\"code\":" + QByteArray::number(code) + ",\"msg\":\"ok\",\"data\":{\"gateways\":["
        + gateways + "]}}";
}

// The first row lists b before a to show that the order is kept and not sorted. A loopback ws
// gateway is dropped when the connector was asked over https, and kept when the connector is
// itself plain and on loopback. The too_large row only appends spaces, which JSON allows, so its
// size is the sole reason for the rejection.
INSTANTIATE_TEST_SUITE_P(Answers, ConnectorAnswerTest,
    ::testing::Values(
        ConnectorCase { "tls_gateways_in_order", "https://push.example.test/api/v2/connectors",
            connectorBody(0, "\"wss://b.example.test/push\",\"wss://a.example.test/push\""), 0,
            { QStringLiteral("wss://b.example.test/push"),
                QStringLiteral("wss://a.example.test/push") } },
        ConnectorCase { "plain_and_other_schemes_dropped",
            "https://push.example.test/api/v2/connectors",
            connectorBody(0,
                "\"ws://127.0.0.1:9/push\",\"https://a.example.test/\",\"wss:///nohost\",7,"
                "\"wss://ok.example.test/push\""),
            0, { QStringLiteral("wss://ok.example.test/push") } },
        ConnectorCase { "plain_between_loopbacks", "http://127.0.0.1:8080/api/v2/connectors",
            connectorBody(0, "\"ws://localhost:9/push\",\"ws://192.0.2.1:9/push\""), 0,
            { QStringLiteral("ws://localhost:9/push") } },
        ConnectorCase { "failure_code", "https://push.example.test/api/v2/connectors",
            connectorBody(5, "\"wss://a.example.test/push\""), 5,
            { QStringLiteral("wss://a.example.test/push") } },
        ConnectorCase { "not_an_object", "https://push.example.test/api/v2/connectors",
            "[\"wss://a.example.test/push\"]", -1, {} },
        ConnectorCase { "too_large", "https://push.example.test/api/v2/connectors",
            connectorBody(0, "\"wss://a.example.test/push\"")
                + QByteArray(ZoPushConnectorAnswer::kSizeLimit, ' '),
            -1, {} }),
    [](const ::testing::TestParamInfo<ConnectorCase>& row) { return std::string(row.param.name); });

} // namespace
