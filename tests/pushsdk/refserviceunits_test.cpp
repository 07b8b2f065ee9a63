// The reference gateway's payload checks and its assistant, without a network.
#include "zorefassistant.h"
#include "zorefpayloadverifier.h"

#include <gtest/gtest.h>

namespace {

using zoai::refservice::hmacSha1Hex;
using zoai::refservice::md5Hex;

TEST(RefServiceDigestTest, KnownVectors)
{
    // The strings are compared exactly, so lower-case hex is pinned as well as the digest. The
    // empty input checks that zero bytes still give a full 32-character digest.
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 2202, test case 2.
    EXPECT_EQ(hmacSha1Hex("Jefe", "what do ya want for nothing?"),
        "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(RefServiceAssistantTest, ChatAnswerIsDerivedFromTheQuestionAndRepeatable)
{
    const std::string body
        = R"({"action":"chat","data":{"question":"one two three","sections":4}})";
    // The same body and request id are answered twice. Comparing the two section lists below would
    // catch a clock or random value getting into the text.
    const auto first = zoai::refservice::answerRequest(body, "r1", {});
    const auto second = zoai::refservice::answerRequest(body, "r1", {});
    ASSERT_EQ(first.code, 0);
    // A fatal check, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(first.sections.size(), 4u);
    EXPECT_EQ(first.sections, second.sections);
    EXPECT_EQ(first.sections[0], "You asked: one two three");
    // The count includes the spaces: 3 + 1 + 3 + 1 + 5 = 13. The leading space belongs to the
    // section, so sections can be joined without a separator.
    EXPECT_EQ(first.sections[1], " It has 3 words and 13 characters.");
    EXPECT_EQ(first.sections[2], " Backwards it reads: three two one");
}

TEST(RefServiceAssistantTest, RequestOptionsOverrideTheRun)
{
    zoai::refservice::ZoRefReplyOptions run;
    // The run asks for 10 ms and the request for 0. The result must be 0, so a zero in the request
    // counts as a set value and not as a missing one.
    run.delayMs = 10;
    const auto answer = zoai::refservice::answerRequest(
        R"({"action":"echo","data":{"text":"t","shuffle":true,"drop_after":2,"delay_ms":0}})", "r",
        run);
    EXPECT_TRUE(answer.options.shuffle);
    EXPECT_EQ(answer.options.dropAfter, 2);
    EXPECT_EQ(answer.options.delayMs, 0);
}

struct BadBodyCase
{
    const char* name;
    const char* body;
    int code;
};

class RefServiceBadBodyTest : public ::testing::TestWithParam<BadBodyCase>
{
};

TEST_P(RefServiceBadBodyTest, IsAnErrorAnswer)
{
    // An error answer carries only its code. The empty section list is checked too, so that no
    // text goes out beside an error.
    const auto answer = zoai::refservice::answerRequest(GetParam().body, "r", {});
    EXPECT_EQ(answer.code, GetParam().code);
    EXPECT_TRUE(answer.sections.empty());
}

// The lambda turns each row's name into the test name's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RefServiceBadBodyTest,
    ::testing::Values(BadBodyCase { "not_json", "{oops", 40002 },
        BadBodyCase { "array", "[1,2]", 40002 },
        BadBodyCase { "unknown_action", R"({"action":"fly","data":{}})", 40401 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RefServiceVerifierTest, GarbageIsUndecodable)
{
    zoai::refservice::ZoRefVerifiedRequest out;
    // The length is passed explicitly, so the string holds exactly these three bytes.
    EXPECT_EQ(zoai::refservice::verifyPayload(std::string("\x1b\x05\x88", 3), "a", "k", out),
        zoai::refservice::ZoRefVerifyResult::Undecodable);
    // An empty payload gets the same result as garbage, not a verdict on its access id or
    // signature.
    EXPECT_EQ(zoai::refservice::verifyPayload("", "a", "k", out),
        zoai::refservice::ZoRefVerifyResult::Undecodable);
}

} // namespace
