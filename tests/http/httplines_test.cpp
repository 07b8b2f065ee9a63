// The event-stream line grammar: which lines are units, which are heartbeats, which are skipped.
#include "http/httplinereader.h"
#include "http/httpstreamreader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds scripted input to the line reader and the stream reader and compares what comes out with a
// list of tagged strings. Each half has a row type, a fixture parameterized on it, one test body
// and a table. The line half passes whole lines to one reader and records the kind each gets. The
// reply half appends bytes, drains the units that are ready, then calls finish and drains again,
// repeating this for different ways of cutting the same bytes.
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
    // One reader serves the whole row, because an event line acts on a later line: its mark has to
    // survive from one take to the next.
    HttpLineReader reader;
    std::vector<std::string> got;
    for (const char* line : c.lines) {
        QByteArray unit;
        switch (reader.take(QByteArray(line), unit)) {
        // A skipped line adds nothing, so a line wrongly taken for a unit shows up as an extra
        // entry in the comparison.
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

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores. In heartbeat_event the first line yields nothing, the second gives "H:{}" and uses
// up the mark, and the third is therefore "A:y".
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

// The reader of a whole reply: the same bytes give the same units whatever pieces they come in,
// and the end of the reply makes the rest a line and, for a single answer whose first unit may be
// its whole body, that unit final.
// A line beyond the unit limit, complete or not, stops the reader wherever it is cut.
namespace {

struct ReplyCase
{
    const char* name;
    const char* bytes;
    bool singleAnswer;
    /// "A:unit" or "H:unit", with "!" appended for a unit handed over after the end; "X" last
    /// when the reader overflowed.
    std::vector<const char*> expected;
    /// The most bytes a line may hold; 0: no limit.
    int unitLimit = 0;
};

class ReplyReader : public ::testing::TestWithParam<ReplyCase>
{
};

std::vector<std::string> readInPieces(const ReplyCase& c, const std::vector<int>& cuts)
{
    HttpStreamReader reader;
    reader.setSingleAnswer(c.singleAnswer);
    reader.setUnitLimit(c.unitLimit);
    const QByteArray all(c.bytes);
    std::vector<std::string> got;
    const auto drain = [&] {
        HttpStreamReader::Unit unit;
        while (reader.next(unit)) {
            std::string text = unit.kind == HttpLineReader::Kind::Heartbeat ? "H:" : "A:";
            text += unit.bytes.toStdString();
            if (unit.finished)
                text += "!";
            got.push_back(text);
        }
    };
    int from = 0;
    for (const int cut : cuts) {
        reader.append(all.mid(from, cut - from));
        drain();
        from = cut;
    }
    reader.append(all.mid(from));
    drain();
    reader.finish();
    drain();
    if (reader.hasOverflowed())
        got.emplace_back("X");
    // Whatever came, the reader keeps no more than one line of the limit and one piece.
    EXPECT_TRUE(c.unitLimit == 0 || reader.heldBytes() <= c.unitLimit + all.size());
    return got;
}

} // namespace

TEST_P(ReplyReader, SameUnitsInAnyPieces)
{
    const ReplyCase& c = GetParam();
    const std::vector<std::string> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(readInPieces(c, {}), expected) << "one read";
    const int size = int(qstrlen(c.bytes));
    // Starting at 1 and stopping before size keeps both pieces non-empty. The cuts fall inside
    // prefixes and between "\r" and "\n" too.
    for (int cut = 1; cut < size; ++cut)
        EXPECT_EQ(readInPieces(c, { cut }), expected) << "cut at " << cut;
    std::vector<int> everyByte;
    for (int cut = 1; cut < size; ++cut)
        everyByte.push_back(cut);
    EXPECT_EQ(readInPieces(c, everyByte), expected) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyReader,
    ::testing::Values(ReplyCase { "stream_lines", "data:a\n\ndata:b\n\n", false, { "A:a", "A:b" } },
        ReplyCase { "stream_last_line_without_end", "data:a\n\ndata:b", false, { "A:a", "A:b!" } },
        ReplyCase {
            "single_answer_ending_with_line_end", "{\"code\":0}\r\n", true, { "A:{\"code\":0}!" } },
        ReplyCase { "single_answer_without_line_end", "{\"code\":0}", true, { "A:{\"code\":0}!" } },
        ReplyCase { "single_answer_of_two_lines", "{\n}\n", true, { "A:{", "A:}" } },
        // A single answer's lines of a stream go at their line ends, whatever the type said.
        ReplyCase { "single_answer_of_data_lines", "data:a\n\ndata:b\n\n", true, { "A:a", "A:b" } },
        ReplyCase { "single_answer_of_json_lines", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}", true,
            { "A:{\"a\":1}", "A:{\"b\":2}", "A:{\"c\":3}!" } },
        ReplyCase { "single_answer_data_line_after_blank_lines", "\r\n\ndata:{\"a\":1}\n", true,
            { "A:{\"a\":1}" } },
        ReplyCase { "heartbeat_event_and_its_data",
            "event:heartbeat\ndata:{\"request_id\":\"r\"}\n\ndata:z\n", false,
            { "H:{\"request_id\":\"r\"}", "A:z" } },
        ReplyCase { "single_answer_after_heartbeat", "event:heartbeat\ndata:h\n\n{\"a\":1}\n", true,
            { "H:h", "A:{\"a\":1}!" } },
        ReplyCase {
            "heartbeat_data_as_the_last_line", "event:heartbeat\ndata:h", false, { "H:h!" } },
        ReplyCase {
            "trailing_event_line_delivers_nothing", "data:a\nevent:heartbeat", false, { "A:a" } },
        ReplyCase { "nothing_but_blank_lines", "\r\n\n  \n", true, {} },
        ReplyCase { "run_of_blank_lines_keeps_the_heartbeat_mark",
            "event:heartbeat\n\n \r\n\t\n\ndata:h\n\n\ndata:a\n", false, { "H:h", "A:a" } },
        ReplyCase { "lines_of_the_limit_pass", "data:abc\r\n1234567\n", false,
            { "A:abc", "A:1234567" }, 8 },
        ReplyCase { "line_beyond_the_limit_stops_the_reader", "data:a\n123456789\ndata:b\n", false,
            { "A:a", "X" }, 8 },
        ReplyCase { "line_beyond_the_limit_without_its_end", "data:a\n123456789", false,
            { "A:a", "X" }, 8 },
        ReplyCase { "single_answer_beyond_the_limit", "{\"content\":\"123\"}", true, { "X" }, 8 }),
    [](const ::testing::TestParamInfo<ReplyCase>& row) { return std::string(row.param.name); });
