// zoai-chat's parts without a process: the line splitter of standard input, the printer's
// reasoning and its failed output, and the reading of --data and --params.
#include "zoclilinesplitter.h"
#include "zoclioptions.h"
#include "zocliprinter.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// ---- lines of standard input

QList<QByteArray> splitInPieces(const QByteArray& input, int pieceSize)
{
    // One splitter sees all the pieces, so a line cut between two of them is whole again only if
    // the splitter keeps its beginning from one feed() to the next.
    ZoCliLineSplitter splitter;
    QList<QByteArray> lines;
    // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and 3. A piece size of
    // zero would never advance.
    for (int at = 0; at < input.size(); at += pieceSize)
        lines += splitter.feed(input.constData() + at, qMin(pieceSize, input.size() - at));
    // Holds what came after the last line end. For "one\nlast" feed() gives "one" and this gives
    // "last"; for "one\ntwo\n" it is empty and must not become a third line.
    const QByteArray rest = splitter.takeRest();
    if (!rest.isEmpty())
        lines << rest;
    return lines;
}

TEST(CliLineSplitter, AnyCutOfTheInputGivesTheSameLines)
{
    // Longer than the 4096-byte pieces and shorter than the largest ones of 1048576, so the same
    // line is seen both cut and in one piece.
    const QByteArray longLine(200000, 'x');
    struct Row
    {
        const char* name;
        QByteArray input;
        QList<QByteArray> lines;
    };
    // A carriage return is dropped only right before a line end; inside a line it is data. Empty
    // lines in the middle are kept as lines.
    const Row rows[] = {
        { "lines", "one\ntwo\n", { "one", "two" } },
        { "crlf", "one\r\ntwo\r\n", { "one", "two" } },
        { "empty lines", "\n\nthree\n", { "", "", "three" } },
        { "last line without an end", "one\nlast", { "one", "last" } },
        { "a long line between short ones", "a\n" + longLine + "\r\nb\n", { "a", longLine, "b" } },
        { "a carriage return inside a line", "a\rb\n", { "a\rb" } },
    };
    for (const Row& row : rows) {
        // Pieces of 1 separate every "\r" from its "\n", and the other small sizes move the cut to
        // other places: in pieces of 2, "one\r\ntwo\r\n" starts as "on", "e\r", "\ntw".
        for (const int piece : { 1, 2, 3, 7, 4096, 1 << 20 }) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(splitInPieces(row.input, piece), row.lines);
        }
    }
}

// ---- the printer

// A printer whose streams are files of the test.
class Printed
{
public:
    explicit Printed(
        ZoCliPrinter::Reasoning reasoning, bool reasoningToErr = false, bool json = false)
        : outFile(std::tmpfile())
        , errFile(std::tmpfile())
    {
        // The printer gets plain FILE pointers, so what it writes can be read back without a
        // process or a terminal.
        ZoCliPrinter::Streams streams;
        streams.out = outFile;
        streams.err = errFile;
        streams.reasoning = reasoning;
        // Reasoning may share a file with the answer or with the errors, and the expected texts
        // depend on which: in one file the two have to be kept on separate lines.
        streams.reasoningTo = reasoningToErr ? errFile : outFile;
        printer = std::make_unique<ZoCliPrinter>(json, streams);
    }
    ~Printed()
    {
        std::fclose(outFile);
        std::fclose(errFile);
    }
    // Each object closes its two files when it ends; a copy would close the same ones again.
    Printed(const Printed&) = delete;
    Printed& operator=(const Printed&) = delete;

    // Hands the printer one result of the form {"data": {member: text}}. Only a finished one is
    // followed by endAnswer(), so a test can leave an answer open and see what the printer does to
    // a line it has not ended.
    void section(const char* member, const QString& text, bool finished = false)
    {
        const QJsonObject data { { QLatin1String(member), text } };
        printer->result(
            QStringLiteral("r-1"), QJsonObject { { QStringLiteral("data"), data } }, finished);
        if (finished)
            printer->endAnswer();
    }
    ZoCliPrinter& operator*() { return *printer; }
    QByteArray out() const { return contents(outFile); }
    QByteArray err() const { return contents(errFile); }

private:
    // Reads the whole file from its start and can be called between two writes of the printer.
    static QByteArray contents(std::FILE* file)
    {
        // The printer writes through the same FILE, so bytes still in its buffer have to reach the
        // file before it is read.
        std::fflush(file);
        std::rewind(file);
        QByteArray bytes;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, static_cast<int>(n));
        // Back to the end, so that later output is appended. C also asks for a positioning call
        // between reading a stream and writing to it.
        std::fseek(file, 0, SEEK_END);
        return bytes;
    }

    std::FILE* outFile;
    std::FILE* errFile;
    std::unique_ptr<ZoCliPrinter> printer;
};

// A reasoning model's answer: two pieces of reasoning, then two of the answer.
void thinkThenAnswer(Printed& printed)
{
    printed.section("reasoning", QStringLiteral("The user greets; "));
    printed.section("reasoning", QStringLiteral("greet back."));
    printed.section("content", QStringLiteral("Hello"));
    printed.section("content", QStringLiteral(" there."), true);
}

TEST(CliPrinter, ReasoningIsNeverPartOfTheAnswersText)
{
    using R = ZoCliPrinter::Reasoning;
    struct Row
    {
        const char* name;
        R reasoning;
        bool toErr;
        QByteArray out;
        QByteArray err;
    };
    // The two pieces of reasoning show the difference between the modes: dimmed, each piece has
    // its own pair of escape codes and one line end follows both; as "thinking" they give a single
    // line together. In every row the answer's own text is the same.
    const Row rows[] = {
        { "a terminal: dimmed, on lines of its own before the answer", R::Dimmed, false,
            "\033[2mThe user greets; \033[22m\033[2mgreet back.\033[22m\nHello there.\n", "" },
        { "a terminal that cannot dim: one line instead", R::Thinking, false,
            "thinking\xe2\x80\xa6\nHello there.\n", "" },
        { "not a terminal: left out", R::Hidden, false, "Hello there.\n", "" },
        { "not a terminal, asked for: on stderr", R::Plain, true, "Hello there.\n",
            "The user greets; greet back.\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Printed printed(row.reasoning, row.toErr);
        thinkThenAnswer(printed);
        EXPECT_EQ(printed.out().toStdString(), row.out.toStdString());
        EXPECT_EQ(printed.err().toStdString(), row.err.toStdString());
    }
}

TEST(CliPrinter, ReasoningAfterTheAnswerBeganAndErrorsStayOnTheirOwnLines)
{
    Printed printed(ZoCliPrinter::Reasoning::Dimmed);
    printed.section("content", QStringLiteral("Part one."));
    printed.section("reasoning", QStringLiteral("more thought"));
    printed.section("content", QStringLiteral("Part two."), true);
    // Each change between answer and reasoning starts a new line: "Part one." is ended before the
    // thought, and the thought before "Part two.", though no section carries a line end itself.
    EXPECT_EQ(printed.out().toStdString(), "Part one.\n\033[2mmore thought\033[22m\nPart two.\n");

    // A reasoning line open on stderr is ended before an error line.
    Printed onErr(ZoCliPrinter::Reasoning::Plain, true);
    // Not finished, so this line on stderr has no end yet when the error comes.
    onErr.section("reasoning", QStringLiteral("thinking it over"));
    (*onErr).error(QJsonObject { { QStringLiteral("code"), 500 },
                       { QStringLiteral("msg"), QStringLiteral("wait response timeout") } },
        QStringLiteral("r-1"));
    EXPECT_EQ(onErr.err().toStdString(),
        "thinking it over\nzoai-chat: error 500: wait response timeout (request r-1)\n");
    EXPECT_EQ(onErr.out().toStdString(), "");

    // --json shows every result as it came, reasoning included.
    Printed json(ZoCliPrinter::Reasoning::Hidden, false, true);
    // The mode is Hidden here, and the section is printed all the same, because with --json the
    // mode does not filter results.
    json.section("reasoning", QStringLiteral("r"));
    // An exact comparison is possible since QJsonObject keeps its members sorted by name:
    // finished, request_id, result.
    EXPECT_EQ(json.out().toStdString(),
        R"({"finished":false,"request_id":"r-1","result":{"data":{"reasoning":"r"}}})"
        "\n");
}

TEST(CliPrinter, AClosedPipeIsAFailedOutputAndNothingMoreIsWritten)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]); // the reader went away, as head does
    // Must come before the first write: with the default action, writing to a pipe without a
    // reader would kill the whole test program. Ignored, the signal leaves a failed write with
    // EPIPE, which is what the printer has to notice.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::FILE* out = ::fdopen(ends[1], "w");
    ASSERT_NE(out, nullptr);
    std::FILE* err = std::tmpfile();
    ZoCliPrinter::Streams streams;
    streams.out = out;
    streams.err = err;
    ZoCliPrinter printer(false, streams);
    EXPECT_FALSE(printer.outputFailed());
    // Four letters would normally wait in the buffer of a stream that is a pipe, and no error
    // would be seen. The checks below therefore also need the printer to flush before it is asked.
    printer.result(QStringLiteral("r-1"),
        QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("content"), QStringLiteral("text") } } } },
        false);
    EXPECT_TRUE(printer.outputFailed());
    EXPECT_EQ(printer.outputError(), EPIPE);
    // Closes the pipe's writing end too, which the stream took over in fdopen().
    std::fclose(out);
    std::fclose(err);
    // Later tests in this process get back the action they had.
    std::signal(SIGPIPE, previous);
}

// ---- --data and --params

struct Parsed
{
    ZoCliOptions::Action action;
    ZoCliOptions options;
    QString error;
};

Parsed parse(const QStringList& arguments)
{
    Parsed p;
    // The program's name goes first, as in a real argument list. Options and error are filled in
    // by the call, while the action tells which of the two to look at.
    p.action = ZoCliOptions::parse(
        QStringList { QStringLiteral("zoai-chat") } + arguments, p.options, p.error);
    return p;
}

TEST(CliOptions, DataIsAnObjectOrAnArrayFromTheLineOrAFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("data.json"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"question": "from a file"})");
    // Closed before any row is parsed, so that the text is out of the buffer and in the file when
    // --data reads it.
    f.close();
    // A name in a new directory that nothing creates, so reading it is sure to fail. The expected
    // message names it twice, and a single arg() fills both places of %1.
    const QString missing = dir.filePath(QStringLiteral("missing.json"));

    struct Row
    {
        QStringList arguments;
        QString error; ///< empty: accepted
        QJsonValue data;
    };
    // With -i only an object is accepted, and the message says so by leaving out the array. "-" is
    // refused there as well, since data and questions would compete for the same input.
    const Row rows[] = {
        { { QStringLiteral("--data"), QStringLiteral(R"({"question": "q"})") }, {},
            QJsonObject { { QStringLiteral("question"), QStringLiteral("q") } } },
        { { QStringLiteral("--data"), QStringLiteral("[1, 2]") }, {}, QJsonArray { 1, 2 } },
        { { QStringLiteral("--data"), QLatin1Char('@') + file }, {},
            QJsonObject { { QStringLiteral("question"), QStringLiteral("from a file") } } },
        { { QStringLiteral("--data"), QStringLiteral("42") },
            QStringLiteral("--data must be a JSON object or an array, not a number"), {} },
        { { QStringLiteral("--data"), QStringLiteral(R"("text")") },
            QStringLiteral("--data must be a JSON object or an array, not a string"), {} },
        { { QStringLiteral("--data"), QStringLiteral("true") },
            QStringLiteral("--data must be a JSON object or an array, not a boolean"), {} },
        { { QStringLiteral("--data"), QStringLiteral("null") },
            QStringLiteral("--data must be a JSON object or an array, not null"), {} },
        { { QStringLiteral("-i"), QStringLiteral("--data"), QStringLiteral("42") },
            QStringLiteral("--data must be a JSON object, not a number"), {} },
        { { QStringLiteral("--data"), QStringLiteral("1, 2") },
            QStringLiteral("--data is not JSON: "), {} },
        { { QStringLiteral("--data"), QStringLiteral("{nope") },
            QStringLiteral("--data is not JSON: "), {} },
        { { QStringLiteral("--data"), QLatin1Char('@') + missing },
            QStringLiteral("--data @%1: cannot read %1: ").arg(missing), {} },
        { { QStringLiteral("-i"), QStringLiteral("--data"), QStringLiteral("-") },
            QStringLiteral("--data - reads standard input, where --interactive reads its "
                           "questions"),
            {} },
        { { QStringLiteral("--params"), QStringLiteral("7"), QStringLiteral("q") },
            QStringLiteral("--params must be a JSON object, not a number"), {} },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.arguments.join(QLatin1Char(' '))));
        const Parsed p = parse(row.arguments);
        // An accepted row has to give Run and the parsed value; a refused one gives Invalid and
        // its message.
        if (row.error.isEmpty()) {
            ASSERT_EQ(p.action, ZoCliOptions::Action::Run) << qPrintable(p.error);
            EXPECT_TRUE(p.options.hasData);
            EXPECT_EQ(p.options.data, row.data);
        } else {
            EXPECT_EQ(p.action, ZoCliOptions::Action::Invalid);
            // Only the beginning is compared, because some messages go on with the reason from the
            // JSON parser or the system, whose wording is not fixed here.
            EXPECT_TRUE(p.error.startsWith(row.error)) << qPrintable(p.error);
        }
    }
}

} // namespace
