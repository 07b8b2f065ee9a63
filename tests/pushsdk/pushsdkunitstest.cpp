// The push SDK's reconnect policy and frame decoding, without a network.
#include "gen-cpp/pushgateway_types.h"
#include "zopushbackoff.h"
#include "zopushframecodec.h"

#include <QtCore/QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Pairs an attempt number with the upper bound of its delay in milliseconds.
struct BackoffCase
{
    int attempt;
    int ceiling;
};

class BackoffTest : public ::testing::TestWithParam<BackoffCase>
{
};

// The upper half of the range is the contract: with a ceiling of 4000, a delay may be anything
// from 2000 to 4000.
TEST_P(BackoffTest, DelayIsJitteredBelowTheCappedCeiling)
{
    const ZoPushBackoff backoff;
    EXPECT_EQ(backoff.ceilingMs(GetParam().attempt), GetParam().ceiling);
    // Seeded with a constant, so each run sees the same delays.
    QRandomGenerator random(42);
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
    // With a ceiling of 1000, some delay must fall below 600 and some above 900.
    EXPECT_GT(high, GetParam().ceiling - GetParam().ceiling / 10);
}

// Covers the doubling (500, 1000, 4000, 16000), the cap from attempt 6 on, a very high attempt,
// and a negative one that is treated as 0.
INSTANTIATE_TEST_SUITE_P(Attempts, BackoffTest,
    ::testing::Values(BackoffCase { 0, 500 }, BackoffCase { 1, 1000 }, BackoffCase { 3, 4000 },
        BackoffCase { 5, 16000 }, BackoffCase { 6, 30000 }, BackoffCase { 40, 30000 },
        BackoffCase { -3, 500 }));

zoai::pushgw::Frame sampleFrame()
{
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
    // Needed because the fields below are filled in directly, without the setter that would mark
    // data_resp as present.
    frame.__isset.data_resp = true;
    frame.data_resp.id = 1234567890123LL;
    frame.data_resp.item.header
        = { { "request_id", "r1" }, { "response_order_seq", "2" }, { "status", "200" } };
    frame.data_resp.item.body = std::string(300, 'b');
    frame.data_resp.__set_last(true);
    return frame;
}

// The encoded bytes must decode to an equal frame, and the conversion to a message item must then
// keep header and body.
TEST(FrameCodecTest, RoundTripKeepsEveryField)
{
    const QByteArray bytes = ZoPushFrameCodec::encode(sampleFrame());
    ASSERT_FALSE(bytes.isEmpty());
    zoai::pushgw::Frame decoded;
    ASSERT_TRUE(ZoPushFrameCodec::decode(bytes, decoded));
    EXPECT_EQ(decoded, sampleFrame());
    // Empties the decoded item by moving it, so nothing after this may compare the frame.
    const auto item = ZoPushFrameCodec::toMessageItem(std::move(decoded.data_resp.item));
    EXPECT_EQ(item.header.at("request_id"), "r1");
    EXPECT_EQ(item.body, QByteArray(300, 'b'));
}

// A cut frame has to be reported as a failure, never as a shorter but valid frame.
TEST(FrameCodecTest, EveryTruncationIsRejected)
{
    const QByteArray bytes = ZoPushFrameCodec::encode(sampleFrame());
    for (int cut = 0; cut < bytes.size(); ++cut) {
        zoai::pushgw::Frame decoded;
        EXPECT_FALSE(ZoPushFrameCodec::decode(bytes.left(cut), decoded)) << "cut at " << cut;
    }
}

// Overwrites up to four bytes of a valid frame per round; positions may repeat. The constant seed
// makes a failing round reproducible.
TEST(FrameCodecTest, GarbageNeverCrashesTheDecoder)
{
    QRandomGenerator random(7);
    const QByteArray valid = ZoPushFrameCodec::encode(sampleFrame());
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes = valid;
        for (int flips = 0; flips < 4; ++flips)
            bytes[static_cast<int>(random.bounded(static_cast<quint32>(bytes.size())))]
                = static_cast<char>(random.bounded(256u));
        zoai::pushgw::Frame decoded;
        (void)ZoPushFrameCodec::decode(bytes, decoded); // either answer, never a crash or a hang
    }
    SUCCEED();
}

} // namespace
