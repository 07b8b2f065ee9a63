// The event-stream line grammar: which lines are units, which are heartbeats, which are skipped.
#include "http/httpresponse.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct LinesCase
{
    const char* name;
    std::vector<const char*> lines;
    /// "A:unit" for an answer, "H:unit" for a heartbeat, in order.
    std::vector<const char*> expected;
};

class LineGrammar : public ::testing::TestWithParam<LinesCase>
{
};

} // namespace

TEST_P(LineGrammar, ClassifiesEachLine)
{
    const LinesCase& c = GetParam();
    HttpLineReader reader;
    std::vector<std::string> got;
    for (const char* line : c.lines) {
        QByteArray unit;
        switch (reader.take(QByteArray(line), unit)) {
        case HttpLineReader::Kind::None:
            break;
        case HttpLineReader::Kind::Answer:
            got.push_back("A:" + unit.toStdString());
            break;
        case HttpLineReader::Kind::Heartbeat:
            got.push_back("H:" + unit.toStdString());
            break;
        }
    }
    std::vector<std::string> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineGrammar,
    ::testing::Values(LinesCase { "data_prefix_removed_and_trimmed", { "data: {\"a\":1}  \r\n" },
                          { "A:{\"a\":1}" } },
        LinesCase { "line_without_prefix_is_a_unit", { "{\"a\":1}\n" }, { "A:{\"a\":1}" } },
        LinesCase { "prefix_is_case_sensitive", { "DATA:{}\n" }, { "A:DATA:{}" } },
        LinesCase { "stray_id_and_comment_lines_are_units", { "id: 7\n", ": note\n" },
            { "A:id: 7", "A:: note" } },
        LinesCase { "empty_lines_skipped", { "\r\n", "   \n", "data:x\n" }, { "A:x" } },
        LinesCase { "heartbeat_event", { "event:heartbeat\n", "data:{}\n", "data:y\n" },
            { "H:{}", "A:y" } },
        LinesCase { "heartbeat_any_case", { "event:HEARTBEAT\n", "data:{}\n" }, { "H:{}" } },
        LinesCase { "space_after_colon_is_another_event", { "event: heartbeat\n", "data:{}\n" },
            { "A:{}" } },
        LinesCase { "other_event_clears_mark",
            { "event:heartbeat\n", "event:message\n", "data:{}\n" }, { "A:{}" } },
        LinesCase {
            "empty_line_keeps_mark", { "event:heartbeat\n", "\n", "data:{}\n" }, { "H:{}" } },
        LinesCase { "event_prefix_is_case_sensitive", { "Event:heartbeat\n", "data:{}\n" },
            { "A:Event:heartbeat", "A:{}" } }),
    [](const ::testing::TestParamInfo<LinesCase>& row) { return std::string(row.param.name); });
