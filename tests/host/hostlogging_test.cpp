// The logger's line form, levels, categories, rotation and destinations, the usage-data
// service's JSON lines, and the files as an operator meets them.
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zoxlogger.h"
#include "hostfixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// An unopenable file yields an empty list. Tests that expect no output rely on this, since a
// logger with nothing to write may not have created the file.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    // Text mode: what went through stderr ends its lines with CR LF on Windows.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // The final newline leaves an empty last piece after the split. Removing only that piece keeps
    // real blank lines visible to the count checks.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// time pid:tid level qt-category: text
const QRegularExpression kLineForm(
    QStringLiteral("^(\\S+) (\\d+):(\\d+) (debug|info|warning|critical) (zoai\\.[a-z]+): (.*)$"));

// The parts of one log line. A default-built Line, with an invalid time, zero ids and empty
// strings, stands for a line that does not have the expected form.
struct Line
{
    QDateTime time;
    qint64 pid = 0;
    qint64 tid = 0;
    QString level;
    QString qtCategory;
    // The logger category, a space and the message, as in "c i". The level is not repeated here,
    // unlike in the captured lines.
    QString text;
};

// "T 12:34 info zoai.host: c i" gives pid 12, tid 34, level info, qtCategory zoai.host and text "c
// i"; the time T, not being ISO, would be invalid. A line that does not match is not an error
// here: its empty fields make the caller's comparison fail.
Line parse(const QString& line)
{
    const QRegularExpressionMatch m = kLineForm.match(line);
    if (!m.hasMatch())
        return {};
    return Line { QDateTime::fromString(m.captured(1), Qt::ISODateWithMs),
        m.captured(2).toLongLong(), m.captured(3).toLongLong(), m.captured(4), m.captured(5),
        m.captured(6) };
}

// The texts of a file's lines ("category message"), in order.
QStringList texts(const QString& path)
{
    // A malformed line adds an empty text instead of being skipped, so the list keeps one entry
    // per line of the file.
    QStringList out;
    for (const QString& line : fileLines(path))
        out.append(parse(line).text);
    return out;
}

// Each test starts with a log file of its own under a temporary folder. path and the profile's
// log/file are changed together by setFile(), which is what lets written() read the file the
// logger is writing.
class LoggingTest : public HostTest
{
protected:
    void SetUp() override
    {
        // The base reset clears the profile, so the log path has to be set after it or it would be
        // lost.
        HostTest::SetUp();
        setFile(QStringLiteral("logs/host.log"));
    }
    void TearDown() override
    {
        // An environment variable outlives the test that set it and takes precedence over the
        // profile, so leaving it set would change the level for later tests in this process.
        qunsetenv("ZOAI_LOG_LEVEL");
        HostTest::TearDown();
    }
    // Tests that loop over rows call this for each row, so lines and reports from one row are not
    // counted in the next.
    void setFile(const QString& name)
    {
        path = dir.filePath(name);
        ZoHostProfile::instance().setValue(QStringLiteral("log/file"), path);
    }
    // Writing is completed by the flush; reading the file without it could miss lines that are
    // still queued.
    QStringList written()
    {
        ZoxLogger::flush();
        return texts(path);
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(LoggingTest, LinesCarryUtcTimeProcessThreadLevelAndCategory)
{
    ZoHostRuntime::startLogCapture();
    ZoxLogger::writeInfo(
        QStringLiteral("ZoAiChatClient"), QStringLiteral("ZoAiChatClientImpl::request id: [1]"));
    // The second line comes from another thread while this one is still alive, so the two thread
    // ids must differ. The join fixes the order of the lines and ensures that the flush below
    // covers both.
    std::thread([] {
        ZoxLogger::writeWarning(QStringLiteral("pelwork"), QStringLiteral("ZoY::g failed"));
    }).join();
    ZoxLogger::flush();
    // The capture keeps the plain "category level message" text the tests look for.
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(),
        QStringList({ QStringLiteral("ZoAiChatClient info ZoAiChatClientImpl::request id: [1]"),
            QStringLiteral("pelwork warning ZoY::g failed") }));

    const QStringList lines = fileLines(path); // the folder is created as needed
    ASSERT_EQ(lines.size(), 2);
    const Line first = parse(lines[0]);
    const Line second = parse(lines[1]);
    ASSERT_TRUE(first.time.isValid()) << qPrintable(lines[0]);
    ASSERT_TRUE(second.time.isValid()) << qPrintable(lines[1]);
    // Checked on the raw text, since the parsed time alone does not show how the zone was written.
    EXPECT_TRUE(lines[0].section(QLatin1Char(' '), 0, 0).endsWith(QLatin1Char('Z')));
    EXPECT_EQ(first.time.timeSpec(), Qt::UTC);
    // Ten minutes leaves room for a slow run, yet local time labelled as UTC would be caught in
    // zones that differ by more than that.
    EXPECT_LT(qAbs(first.time.secsTo(QDateTime::currentDateTimeUtc())), 600);
    EXPECT_EQ(first.pid, QCoreApplication::applicationPid());
#ifdef _WIN32
    EXPECT_EQ(first.tid, static_cast<qint64>(GetCurrentThreadId()));
#else
    EXPECT_EQ(first.tid, static_cast<qint64>(::gettid()));
#endif
    EXPECT_NE(second.tid, first.tid);
    EXPECT_EQ(first.level, QStringLiteral("info"));
    EXPECT_EQ(first.qtCategory, QStringLiteral("zoai.engine"));
    EXPECT_EQ(first.text, QStringLiteral("ZoAiChatClient ZoAiChatClientImpl::request id: [1]"));
    EXPECT_EQ(second.level, QStringLiteral("warning"));
    EXPECT_EQ(second.qtCategory, QStringLiteral("zoai.push"));
    EXPECT_EQ(second.text, QStringLiteral("pelwork ZoY::g failed"));

    // Clearing comes before the stop, so the empty capture below shows that nothing arrived
    // afterwards. The file still gets the line: two earlier ones plus this one make 3.
    ZoHostRuntime::clearCapturedLogLines();
    ZoHostRuntime::stopLogCapture();
    ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("not captured"));
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().isEmpty());
    EXPECT_EQ(written().size(), 3);
}

TEST_F(LoggingTest, EachLevelTakesItselfAndWhatIsMoreSevere)
{
    struct Row
    {
        const char* level;
        bool debug, info, warning;
    };
    // Case and surrounding spaces do not matter, as " DEBUG " and "Warning" show. With critical,
    // off and none, not even warnings pass.
    const Row rows[] = {
        { "debug", true, true, true },
        { " DEBUG ", true, true, true },
        { "info", false, true, true },
        { "Warning", false, false, true },
        { "critical", false, false, false },
        { "off", false, false, false },
        { "none", false, false, false },
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        setFile(QStringLiteral("level-%1.log").arg(++n));
        ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QLatin1String(row.level));
        // No capture runs here, so both answers follow the profile's level alone; a running
        // capture would turn the info answer on.
        EXPECT_EQ(ZoxLogger::isDebugEnabled(), row.debug);
        EXPECT_EQ(ZoxLogger::isInfoEnabled(), row.info);
        ZoxLogger::writeDebug(QStringLiteral("c"), QStringLiteral("d"));
        ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("i"));
        ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("w"));
        QStringList expected;
        if (row.debug)
            expected << QStringLiteral("c d");
        if (row.info)
            expected << QStringLiteral("c i");
        if (row.warning)
            expected << QStringLiteral("c w");
        // For the rows that let nothing through, expected is empty, which matches both an empty
        // file and one that was never created.
        EXPECT_EQ(written(), expected);
    }
}

TEST_F(LoggingTest, CaptureKeepsInfoAndWarningWhateverTheLevelButDebugOnlyWhenOn)
{
    ZoHostRuntime::startLogCapture();
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    // The info check answers for the capture too: its lines must be built.
    EXPECT_TRUE(ZoxLogger::isInfoEnabled());
    // Unlike info, debug stays off while capturing, so "hidden body" reaches neither the file nor
    // the capture.
    EXPECT_FALSE(ZoxLogger::isDebugEnabled());
    ZoxLogger::writeDebug(QStringLiteral("c"), QStringLiteral("hidden body"));
    ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("quiet"));
    ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("loud"));
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("debug"));
    ZoxLogger::writeDebug(QStringLiteral("c"), QStringLiteral("body"));
    // This is read before written() flushes, so captured lines are available without waiting for
    // the file.
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(),
        QStringList({ QStringLiteral("c info quiet"), QStringLiteral("c warning loud"),
            QStringLiteral("c debug body") }));
    // The info and warning lines were written while the level was off. Raising the level later
    // does not bring them back; only the debug line written after the change is in the file.
    EXPECT_EQ(written(), QStringList { QStringLiteral("c body") });
}

TEST_F(LoggingTest, EnvironmentLevelWinsAndAnUnknownLevelIsReportedOnce)
{
    struct Row
    {
        const char* profile;
        const char* env; // null: unset
        bool info, warning;
        const char* reported; // the source named in the one error line, or null
    };
    // The environment value decides when it is a known level. An empty or unknown one falls back
    // to the profile's level, and an unknown profile level falls back to info.
    const Row rows[] = {
        { "debug", "warning", false, true, nullptr }, { "warning", "INFO", true, true, nullptr },
        { "warning", "", false, true, nullptr }, // empty counts as unset
        { "verbose-profile", nullptr, true, true, "[log] level" }, // info applies
        { "warning", "loud-env", false, true, "ZOAI_LOG_LEVEL" }, // the profile's level applies
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        // The environment is settled before the profile changes below, so the settings read for
        // this row already see it.
        if (row.env)
            qputenv("ZOAI_LOG_LEVEL", row.env);
        else
            qunsetenv("ZOAI_LOG_LEVEL");
        setFile(QStringLiteral("env-%1.log").arg(++n));
        ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QLatin1String(row.profile));
        for (int i = 0; i < 3; ++i) {
            ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("i"));
            ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("w"));
            // Reading the settings again must not report the same value again.
            ZoHostProfile::instance().setValue(QStringLiteral("log/unrelated"), i);
        }
        ZoxLogger::flush();
        int errors = 0;
        int infos = 0;
        int warnings = 0;
        for (const QString& text : fileLines(path)) {
            const Line line = parse(text);
            // The test itself writes only info and warning lines, so a critical line must be the
            // logger's own report.
            if (line.level == QLatin1String("critical")) {
                ++errors;
                EXPECT_EQ(line.qtCategory, QStringLiteral("zoai.host"));
                EXPECT_TRUE(line.text.contains(QLatin1String("unknown log level")));
                // This checks which source the report names. For rows that expect no report, the
                // count of errors below is what fails.
                EXPECT_TRUE(line.text.contains(QLatin1String(row.reported))) << qPrintable(text);
            }
            // A comparison adds 1 or 0, so a row that lets info through must reach 3, one for each
            // pass of the loop above.
            infos += line.text == QLatin1String("c i");
            warnings += line.text == QLatin1String("c w");
        }
        // The settings change three times with the same bad value, and one report in total is
        // allowed.
        EXPECT_EQ(errors, row.reported ? 1 : 0);
        EXPECT_EQ(infos, row.info ? 3 : 0);
        EXPECT_EQ(warnings, row.warning ? 3 : 0);
    }
}

// The Qt category depends on the message as well as the logger category: under "ZoAiChatClient"
// alone, the rows lead to eight different outcomes, from zoai.api to the catch-all zoai.client.
TEST_F(LoggingTest, EachSubsystemHasItsCategory)
{
    struct Row
    {
        const char* category;
        const char* message;
        const char* qtCategory;
    };
    // Near-identical prefixes must be told apart. ZoAiChatClient::request goes to zoai.api and
    // ZoAiChatClientImpl::request to zoai.engine, while pack of the same Impl class goes to
    // zoai.push.
    const Row rows[] = {
        { "ZoAiChatClient", "ZoAiChatClient::request empty callback", "zoai.api" },
        { "ZoAiChatClient", "callbackToThread(...)::<lambda> discard", "zoai.api" },
        { "ZoAiChatClient", "ZoAiChatClientImpl::request request_id: [1]", "zoai.engine" },
        { "ZoAiChatClient", "ZoAiChat::StreamInfo::throwError x", "zoai.engine" },
        { "ZoAiChatClient", "ZoAiChatClientImpl::pack request_id: [1]", "zoai.push" },
        { "ZoAiChatClient", "ZoAiChat::TcpApi::addSignature x", "zoai.push" },
        { "ZoAiChatClient", "ZoAiPushBizSdkInstance::_authInfo x", "zoai.push" },
        { "pelwork", "ZoAiPushBizSdkInstance::registerPush", "zoai.push" },
        { "ZoAiChatClient", "ZoAiChatClientImpl::sendHttpReqeust x", "zoai.http" },
        { "ZoAiChatClient", "ZoAiChatClientImpl::onHttpHeartbeatResponse x", "zoai.http" },
        { "ZoAiChatClient", "attachAuthCookiesAndHeadersToRequest x", "zoai.http" },
        { "ZoAiChatClient", "ZoAiChatClientImpl::encodeData x", "zoai.security" },
        { "ZoAiChatClient", "ZoAIRSAManager::onReplyFinished x", "zoai.security" },
        { "ZoAiChatClient", "ZoAiChat::HttpApi::encodeV5 x", "zoai.security" },
        { "ZoAiChatClient", "ZoAiChatUtils::queryNetworkProxy x", "zoai.env" },
        { "ZoAiChatClient", "getCombData {}", "zoai.env" },
        { "ZoAiPushSdk", "ZoPushConnection::stop", "zoai.pushsdk" },
        { "zoaihost", "ZoLibraries::loadPluginByDllName x", "zoai.host" },
        { "ZoAiChatClient", "SomethingElse::f x", "zoai.client" },
    };
    for (const Row& row : rows)
        ZoxLogger::writeInfo(QLatin1String(row.category), QLatin1String(row.message));
    ZoxLogger::flush();
    const QStringList lines = fileLines(path);
    // A fatal check, because the loop pairs lines[i] with rows[i]; with a line missing, the pairs
    // would shift or the index run past the end.
    ASSERT_EQ(lines.size(), int(std::size(rows)));
    for (int i = 0; i < lines.size(); ++i) {
        const Line line = parse(lines[i]);
        EXPECT_EQ(line.qtCategory, QLatin1String(rows[i].qtCategory)) << rows[i].message;
        // Sorting a message into a Qt category must leave its text untouched, the logger category
        // included.
        EXPECT_EQ(line.text,
            QLatin1String(rows[i].category) + QLatin1Char(' ') + QLatin1String(rows[i].message));
    }
}

TEST_F(LoggingTest, RotatesBySizeAndKeepsTheNewestFiles)
{
    struct Row
    {
        // How many rotated files may stay beside the current one; 0 means that only the current
        // file remains.
        int keep;
    };
    for (const Row row : { Row { 2 }, Row { 0 } }) {
        SCOPED_TRACE(row.keep);
        setFile(QStringLiteral("rotate-%1/r.log").arg(row.keep));
        ZoHostProfile::instance().setValue(QStringLiteral("log/max_size"), QStringLiteral("1K"));
        ZoHostProfile::instance().setValue(QStringLiteral("log/keep"), row.keep);
        // Even at about 50 bytes a line, 300 lines come to some 15 KB. Three files of 1 KiB cannot
        // hold that, so old lines must be dropped in both rows.
        constexpr int kLines = 300;
        for (int i = 0; i < kLines; ++i)
            ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("line %1").arg(i));
        ZoxLogger::flush();

        // Oldest first: r.log.keep ... r.log.1, r.log.
        QStringList order;
        for (int k = row.keep; k >= 1; --k)
            order << QStringLiteral("%1.%2").arg(path).arg(k);
        order << path;
        // With keep 2 there must be no r.log.3, and with keep 0 no r.log.1.
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("%1.%2").arg(path).arg(row.keep + 1)));
        QStringList kept;
        for (const QString& file : order) {
            ASSERT_TRUE(QFileInfo::exists(file)) << qPrintable(file);
            // The limit is inclusive and holds for the rotated files too, so a line that would not
            // fit has to start the next file.
            EXPECT_LE(QFileInfo(file).size(), 1024) << qPrintable(file);
            kept << texts(file);
        }
        // Whole lines only, the newest ones, in order.
        ASSERT_FALSE(kept.isEmpty());
        for (int i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i], QStringLiteral("c line %1").arg(kLines - kept.size() + i));
    }
}

TEST_F(LoggingTest, MaxSizeIsBytesOrKMGUpToOneTebibyte)
{
    struct Row
    {
        const char* value;
        bool refused; // reported once as not a size, and 10M applies
    };
    // The suffix may be in either case, may follow a space and may be written as GiB. The two
    // largest values are 2^34 and 2^33 times 2^30, so the range has to be checked without relying
    // on a 64-bit product.
    const Row rows[] = {
        { "1048576", false },
        { "512k", false },
        { "10M", false },
        { "2 GiB", false },
        { "1024G", false }, // 2^40, the largest
        { "1025G", true },
        { "1099511627777", true },
        { "17179869184G", true }, // 2^64 bytes: 0 if multiplied in 64 bits
        { "8589934592g", true }, // 2^63 bytes: negative if multiplied in 64 bits
        { "12x", true },
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // A file per value, so the reports counted below belong to this row alone.
        setFile(QStringLiteral("size-%1.log").arg(++n));
        ZoHostProfile::instance().setValue(
            QStringLiteral("log/max_size"), QLatin1String(row.value));
        ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("i"));
        ZoxLogger::flush();
        int reports = 0;
        for (const QString& text : fileLines(path)) {
            const Line line = parse(text);
            if (line.level == QLatin1String("critical")) {
                ++reports;
                // The report quotes the value as it stands in the profile, so an operator can find
                // the entry to correct.
                EXPECT_TRUE(
                    line.text.contains(QLatin1String("[log] max_size \"") + QLatin1String(row.value)
                        + QLatin1String("\" of the host profile is not a size")))
                    << qPrintable(text);
            }
        }
        EXPECT_EQ(reports, row.refused ? 1 : 0);
    }
}

TEST_F(LoggingTest, StderrTakesItsOwnLevel)
{
    QTemporaryDir errDir;
    const QString errPath = errDir.filePath(QStringLiteral("stderr.txt"));
    // Empties the stream's buffer first, so output from before the switch goes to the real stderr
    // and not into the captured file.
    std::fflush(stderr);
    // Keeps a second descriptor for the real stderr, the only way back once descriptor 2 has been
    // replaced.
    const int saved = ::dup(2);
    std::FILE* capture = std::fopen(QFile::encodeName(errPath).constData(), "w");
    // The last fatal check before the switch. One placed between the switch and the restore would
    // return early and leave stderr redirected for the tests that follow.
    ASSERT_NE(capture, nullptr);
    ::dup2(::fileno(capture), 2);

    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/stderr"), true);
    // stderr gets a threshold of its own: the info line passes the file's level but not this one,
    // so it appears in the file alone.
    profile.setValue(QStringLiteral("log/stderr_level"), QStringLiteral("warning"));
    ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("to the file only"));
    ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("to both"));
    // Must precede the restore, or lines still queued could come out on the real stderr.
    ZoxLogger::flush();

    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Descriptor 2 points to the real stderr again by now, so closing the capture file does not
    // affect it.
    std::fclose(capture);
    EXPECT_EQ(written(),
        QStringList({ QStringLiteral("c to the file only"), QStringLiteral("c to both") }));
    EXPECT_EQ(texts(errPath), QStringList { QStringLiteral("c to both") });
}

TEST_F(LoggingTest, AMessageCannotForgeALineOfItsOwn)
{
    ZoHostRuntime::startLogCapture();
    ZoxLogger::writeInfo(
        QStringLiteral("c"), QStringLiteral("text\nZoAiChatClient warning forged\r"));
    // Each break becomes a backslash and a letter, so the file keeps one line. Unescaped, the
    // second half would stand on its own, looking like a separate entry.
    EXPECT_EQ(
        written(), QStringList { QStringLiteral("c text\\nZoAiChatClient warning forged\\r") });
    // The capture holds the message as it was passed, breaks included; one call is still one list
    // entry, so no escaping is needed there.
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(),
        QStringList { QStringLiteral("c info text\nZoAiChatClient warning forged\r") });
}

// A line's text is its message in UTF-8 as Qt encodes it, line breaks escaped, whatever its
// characters and wherever they stand. Runs of plain ASCII are copied many characters at a time,
// so the other characters stand at the edges of such runs (16 characters) here, and one text is
// longer than the room a line has in place.
TEST_F(LoggingTest, TextIsUtf8WithBreaksEscapedWhereverItsCharactersStand)
{
    // Exactly 16 characters, so "break at 15" puts the newline on the last place of the first run
    // and "CR LF at 16" puts the pair right after it.
    const QString run = QStringLiteral("0123456789abcdef");
    const auto u8 = [](const char* utf8) {
        return QString::fromUtf8(utf8);
    };
    // Builds a string from one UTF-16 unit, which allows half a surrogate pair; a conversion from
    // UTF-8 could not produce that.
    const auto unit = [](char16_t u) {
        return QString(QChar(u));
    };
    const struct
    {
        const char* name;
        QString text;
    } cases[] = {
        { "empty", QString() },
        { "one", QStringLiteral("x") },
        { "15", run.left(15) },
        { "16", run },
        { "17", run + QLatin1Char('g') },
        { "33", run + run + QLatin1Char('g') },
        { "break first", QLatin1Char('\n') + run + run },
        { "break at 15", run.left(15) + QLatin1Char('\n') + run },
        { "CR LF at 16", run + QStringLiteral("\r\n") + run },
        { "break last", run + run + QLatin1Char('\n') },
        { "break in the last 15", run + run + QStringLiteral("ab\ncd") },
        { "20 after a break", QLatin1Char('\n') + run + QStringLiteral("wxyz") },
        { "10 after a break", run + QLatin1Char('\n') + run.left(10) },
        { "other controls and DEL stay", QStringLiteral("tab\there\x01 del\x7f") + run },
        { "two-byte character at 16", run + u8("\xc3\xa9") + run },
        { "three-byte characters between breaks",
            run.left(10) + u8("\n\xe4\xb8\xad\xe6\x96\x87\n") + run },
        { "surrogate pair at 15", run.left(15) + u8("\xf0\x9f\x98\x80") + run },
        { "high surrogate alone", run + unit(0xd800) + QLatin1Char('x') },
        { "low surrogate alone, last", run + unit(0xdc00) },
        { "U+0080 first, U+FFFF last", unit(0x80) + run + unit(0xffff) },
        { "U+8000 (negative as a signed unit)", run + unit(0x8000) + run },
        { "longer than a line's room",
            QString(3000, QLatin1Char('x')) + QLatin1Char('\n') + u8("\xc3\xa9")
                + QString(500, QLatin1Char('y')) },
    };
    for (const auto& c : cases)
        ZoxLogger::writeInfo(QStringLiteral("c"), c.text);
    ZoxLogger::flush();

    // Read as raw bytes, not through fileLines(), since text mode and decoding could hide a stray
    // CR or a wrongly encoded character.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = file.readAll().split('\n');
    // One piece more than there are cases: the newline after the last line leaves an empty piece,
    // which also proves that the last line was finished.
    ASSERT_EQ(lines.size(), int(std::size(cases)) + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The expected bytes come from toUtf8() itself, so lone surrogates must be written however
        // Qt encodes them.
        QByteArray expected = "c " + cases[i].text.toUtf8();
        // Escaping after encoding is sound because the bytes of LF and CR do not occur inside a
        // multi-byte UTF-8 character.
        expected.replace('\n', "\\n").replace('\r', "\\r");
        const QByteArray& line = lines[i];
        EXPECT_EQ(line.mid(line.indexOf(": ") + 2), expected);
    }
}

TEST_F(LoggingTest, ConcurrentWritersNeverInterleaveLinesAndKeepTheirOrder)
{
    ZoHostRuntime::startLogCapture();
    constexpr int kThreads = 8;
    constexpr int kLines = 2000; // well past the writer's batch size
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value: the loop changes its own t while the thread is already running.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ZoxLogger::writeInfo(QStringLiteral("t%1").arg(t),
                    QStringLiteral("line %1 of thread %2").arg(i).arg(t));
        });
    }
    // The threads must be finished before written() flushes, or lines could still be added after
    // the file is read.
    for (std::thread& th : threads)
        th.join();
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), kThreads * kLines);
    // The thread number stands in the category and again at the end of the message. One digit each
    // is enough for 8 threads; more than ten would need a wider pattern.
    const QRegularExpression form(QStringLiteral("^t(\\d) line (\\d+) of thread (\\d)$"));
    // For each thread, the line number expected next. Lines of different threads may alternate in
    // any order.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = form.match(line);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(line);
        // Unequal numbers would mean that the start of one thread's line was joined to the end of
        // another's.
        ASSERT_EQ(m.captured(1), m.captured(3));
        const int t = m.captured(1).toInt();
        // Each thread's lines must count up from 0 without a gap. Together with the total of 16000
        // this rules out lost, repeated and reordered lines.
        EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    }
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().size(), kThreads * kLines);
}

// Run by its own test entry, with QT_LOGGING_RULES="zoai.http.debug=true;zoai.env.info=false".
TEST_F(LoggingTest, QtRulesFromTheEnvironmentWinForWhatTheyName)
{
    // Without the rules in the environment the expectations below cannot hold, so the test is
    // skipped and not failed.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        GTEST_SKIP() << "needs QT_LOGGING_RULES";
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("info"));
    // The profile says info, yet the answer is true: one category with debug on is enough, as the
    // check does not know which message will follow.
    EXPECT_TRUE(ZoxLogger::isDebugEnabled());
    // The function name at the start of a message selects its Qt category, so these prefixes
    // decide which rule applies to the lines below.
    const QString http = QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust");
    const QString engine = QStringLiteral("ZoAiChatClientImpl::request");
    const QString env = QStringLiteral("ZoAiChatUtils::getAISdkCombData");
    const QString c = QStringLiteral("ZoAiChatClient");
    ZoxLogger::writeDebug(c, http + QStringLiteral(" body"));
    ZoxLogger::writeDebug(c, engine + QStringLiteral(" body"));
    ZoxLogger::writeInfo(c, env + QStringLiteral(" info"));
    ZoxLogger::writeWarning(c, env + QStringLiteral(" warning"));
    ZoxLogger::writeInfo(c, engine + QStringLiteral(" info"));
    // Rules the application sets later are followed too.
    QLoggingCategory::setFilterRules(QStringLiteral("zoai.engine.info=false"));
    ZoxLogger::writeInfo(c, engine + QStringLiteral(" silenced"));
    // Withdraws the rule set above. It applies to the whole process, so it would otherwise silence
    // engine info in later tests as well.
    QLoggingCategory::setFilterRules(QString());
    ZoxLogger::writeInfo(c, engine + QStringLiteral(" back"));
    // Four of the seven lines remain. The engine debug line falls to the profile's level, the env
    // info line to the environment's rule, and "silenced" to the rule set at run time.
    EXPECT_EQ(written(),
        QStringList({ c + QLatin1Char(' ') + http + QStringLiteral(" body"),
            c + QLatin1Char(' ') + env + QStringLiteral(" warning"),
            c + QLatin1Char(' ') + engine + QStringLiteral(" info"),
            c + QLatin1Char(' ') + engine + QStringLiteral(" back") }));
}

// Everything a JSON string must escape, and text beyond ASCII.
const QString kAwkward = QStringLiteral("line\nbreak \"quoted\" back\\slash \t\r\b\f") + QChar(0x01)
    + QChar(0x1f) + QStringLiteral(" caf\u00e9 \u6f22\u5b57 ") + QString::fromUcs4(U"\U0001F600");

// No usage-event file is set here. Each test names its own or, as the last one does, runs without.
class TelemetryTest : public HostTest
{
protected:
    QTemporaryDir dir;
};

TEST_F(TelemetryTest, EachEventIsOneJsonLineAndIsCaptured)
{
    const QString sink = dir.filePath(QStringLiteral("telemetry/events.jsonl"));
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), sink);
    ZoHostRuntime::startEventCapture();
    ZoDcInfoC* dc = ZoCoreApplication::instance()->getDcInfo();
    ASSERT_NE(dc, nullptr);

    // The two events use the two overloads, one taking a QHash and one a QMap; the hashForm flag
    // of the captured event tells them apart.
    QHash<QString, QString> hashFields { { QStringLiteral("request_id"), QStringLiteral("r-1") },
        { QStringLiteral("error_msg"), kAwkward } };
    dc->postGeneralEvent(QStringLiteral("copilot_sdksend"), hashFields, 0, 0, 5, true);
    QMap<QString, QString> mapFields { { QStringLiteral("userid"), QStringLiteral("u-1") } };
    dc->postGeneralEvent(QStringLiteral("push_event"), mapFields, 0, 0, 1);
    ZoDcInfoC::flush();

    const QStringList lines = fileLines(sink);
    // kAwkward contains a line break, so an unescaped value would split the first event and give
    // more than 2 lines.
    ASSERT_EQ(lines.size(), 2);
    QJsonParseError error {};
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0).toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("copilot_sdksend"));
    EXPECT_EQ(first.value(QStringLiteral("probability")).toInt(), 5);
    // Parsing must give back the exact text, which covers quotes, backslashes, control characters
    // and the character outside the 16-bit range in one comparison.
    EXPECT_EQ(first.value(QStringLiteral("fields"))
                  .toObject()
                  .value(QStringLiteral("error_msg"))
                  .toString(),
        kAwkward);
    EXPECT_TRUE(
        QDateTime::fromString(first.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
            .isValid());
    const QJsonObject second = QJsonDocument::fromJson(lines.at(1).toUtf8()).object();
    EXPECT_EQ(second.value(QStringLiteral("fields"))
                  .toObject()
                  .value(QStringLiteral("userid"))
                  .toString(),
        QStringLiteral("u-1"));

    // The capture lists events in the order they were posted, with the fields as given and not as
    // JSON text.
    const QList<ZoCapturedEvent> events = ZoHostRuntime::capturedEvents();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events.at(0).name, QStringLiteral("copilot_sdksend"));
    EXPECT_EQ(events.at(0).fields.value(QStringLiteral("request_id")), QStringLiteral("r-1"));
    EXPECT_EQ(events.at(0).probability, 5);
    EXPECT_TRUE(events.at(0).hashForm);
    EXPECT_FALSE(events.at(1).hashForm);
    EXPECT_EQ(events.at(1).probability, 1);
}

TEST_F(TelemetryTest, EventsKeepTheirOrderAndFollowTheProfilesFile)
{
    ZoDcInfoC* dc = ZoCoreApplication::instance()->getDcInfo();
    const QString first = dir.filePath(QStringLiteral("first.jsonl"));
    const QString second = dir.filePath(QStringLiteral("second.jsonl"));
    // Posts the numbers from from up to but not including to, so the calls below cover 0 to 2999
    // and 3000 to 3009 without overlap.
    const auto post = [dc](int from, int to) {
        for (int i = from; i < to; ++i)
            dc->postGeneralEvent(QStringLiteral("e"),
                QMap<QString, QString> { { QStringLiteral("n"), QString::number(i) } }, 0, 0, 1);
    };
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), first);
    post(0, 3000);
    // The file changes with no flush in between. Events still waiting must go to the file that was
    // set when they were posted, so none of the first 3000 may land in the second file.
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), second);
    post(3000, 3010);
    ZoDcInfoC::flush();

    // A line that fails to parse or lacks the field counts as 0, which breaks the sequence checks
    // below everywhere but at the very first place.
    const auto numbers = [](const QString& path) {
        QList<int> out;
        for (const QString& line : fileLines(path))
            out << QJsonDocument::fromJson(line.toUtf8())
                       .object()
                       .value(QStringLiteral("fields"))
                       .toObject()
                       .value(QStringLiteral("n"))
                       .toString()
                       .toInt();
        return out;
    };
    const QList<int> a = numbers(first);
    const QList<int> b = numbers(second);
    ASSERT_EQ(a.size(), 3000);
    ASSERT_EQ(b.size(), 10);
    // Fatal checks stop at the first wrong number; otherwise one lost event could bring thousands
    // of failures.
    for (int i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], i);
    for (int i = 0; i < b.size(); ++i)
        ASSERT_EQ(b[i], 3000 + i);
}

TEST_F(TelemetryTest, WithoutASinkEventsAreStillCaptured)
{
    // The fixture cleared the profile, so no usage-event file is set and the capture is the only
    // place where the event can be seen.
    ZoHostRuntime::startEventCapture();
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    EXPECT_EQ(ZoHostRuntime::capturedEvents().size(), 1);
    ZoHostRuntime::stopEventCapture();
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    // Still 1: stopping keeps what was captured before and takes nothing new.
    EXPECT_EQ(ZoHostRuntime::capturedEvents().size(), 1);
}

// ---- the files as an operator meets them: rotation from outside (logrotate's "create" and
// "copytruncate"), a file another process holds, the usage-event file's own rotation, and who
// may read what the host creates.

#ifndef _WIN32
// The texts of a file's lines, one per line, as one text.
QString joined(const QString& path)
{
    // A malformed line becomes an empty line here, so it still makes the comparison with
    // expected() fail.
    return texts(path).join(QLatin1Char('\n'));
}

// The permission bits of the file, or -1 if it cannot be examined, so that a missing file cannot
// pass for one with the right mode.
int mode(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type and the special bits: a regular file's 0100600 becomes 0600.
    return static_cast<int>(st.st_mode & 0777);
}

// Longer than the writer's check of what a path names (once a second).
void waitForTheNextLook()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

// What another process does to a file it shares with us: an advisory lock on its own open file.
class OtherProcessHold
{
public:
    // Opens the file separately from the logger. flock treats two opens as rivals even inside one
    // process, so no child process is needed. O_CREAT lets the hold begin before the logger has
    // made the file.
    explicit OtherProcessHold(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
    {
        // A lock that is already taken fails at once instead of blocking. The descriptor is given
        // up and -1 remembered, which holds() turns into false.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~OtherProcessHold()
    {
        // The lock ends with the descriptor, so the file stays held for exactly as long as this
        // object lives.
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is ruled out because two owners of one descriptor would both close it, and the first
    // to go would end the lock for the other.
    OtherProcessHold(const OtherProcessHold&) = delete;
    OtherProcessHold& operator=(const OtherProcessHold&) = delete;
    bool holds() const { return fd >= 0; }

private:
    int fd;
};
#endif

// logIn() selects a file, lines() fills it and expected() builds the text to compare with.
// TearDown clears the profile before the fixture's destructor removes the folder.
class LogFilesTest : public HostTest
{
protected:
    QString logIn(const QString& name)
    {
        QString path = dir.filePath(name);
        ZoHostProfile::instance().setValue(QStringLiteral("log/file"), path);
        return path;
    }
    // Writes the tag with numbers from 0 to count - 1 and flushes, so the file can be read or
    // rotated as soon as this returns.
    static void lines(const QString& tag, int count)
    {
        for (int i = 0; i < count; ++i)
            ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("%1 %2").arg(tag).arg(i));
        ZoxLogger::flush();
    }
    // Has to match the message form used by lines(); the leading c is the category given there.
    static QString expected(const QString& tag, int count)
    {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << QStringLiteral("c %1 %2").arg(tag).arg(i);
        return out.join(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
};

#ifndef _WIN32 // inodes and advisory locks: the writer follows neither on Windows
// For each way of rotating, one batch is written before and one after. The path must then hold
// exactly the second batch, and the rotated file, where there is one, exactly the first.
TEST_F(LogFilesTest, ARotationFromOutsideIsFollowedWithinASecond)
{
    enum class Way { Create, CopyTruncate, Delete };
    struct Row
    {
        const char* name;
        Way way;
    };
    const Row rows[] = {
        { "moved away (logrotate create)", Way::Create },
        { "copied and truncated in place (logrotate copytruncate)", Way::CopyTruncate },
        { "deleted", Way::Delete },
    };
    // Numbers the folders, so .rotated and .1 files of one row are not there for the next.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = logIn(QStringLiteral("outside-%1/zoai.log").arg(n++));
        // Room for one batch of lines and a little more: a file whose size is counted wrongly
        // after a truncation rotates early.
        ZoHostProfile::instance().setValue(QStringLiteral("log/max_size"), QStringLiteral("4K"));
        constexpr int kLines = 40; // about 2.7 KiB of lines
        lines(QStringLiteral("before"), kLines);
        ASSERT_EQ(joined(path), expected(QStringLiteral("before"), kLines));

        const QString rotated = path + QStringLiteral(".rotated");
        switch (row.way) {
        // The open descriptor follows the renamed file, so without a new look at the path the
        // "after" lines would end up in .rotated.
        case Way::Create:
            ASSERT_TRUE(QFile::rename(path, rotated));
            break;
        // The path still names the same file, now empty. What gives the rotation away is the size,
        // and the writer's own count has to go back with it.
        case Way::CopyTruncate: {
            ASSERT_TRUE(QFile::copy(path, rotated));
            QFile f(path);
            ASSERT_TRUE(f.resize(0));
            break;
        }
        case Way::Delete:
            ASSERT_TRUE(QFile::remove(path));
            break;
        }
        // Without this wait the writer may not have looked at the path again, and the first
        // "after" lines could go to the old file.
        waitForTheNextLook();
        lines(QStringLiteral("after"), kLines);

        EXPECT_EQ(joined(path), expected(QStringLiteral("after"), kLines));
        // 2.7 KiB before and 2.7 KiB after exceed the 4K limit only if added together, so a .1
        // file means the old bytes were still counted.
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".1"))) << "rotated early";
        if (row.way != Way::Delete) {
            EXPECT_EQ(joined(rotated), expected(QStringLiteral("before"), kLines));
        }
    }
}

TEST_F(LogFilesTest, AFileAnotherProcessHoldsIsSaidOnceInTheLog)
{
    const QString usage = dir.filePath(QStringLiteral("telemetry.jsonl"));
    const QString shared = dir.filePath(QStringLiteral("shared.log"));
    // The holds come before the profile is set and last to the end of the test, so the files are
    // also busy when the settings are read a second time.
    const OtherProcessHold logHolder(shared);
    const OtherProcessHold usageHolder(usage);
    ASSERT_TRUE(logHolder.holds());
    ASSERT_TRUE(usageHolder.holds());

    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), usage);
    logIn(QStringLiteral("shared.log"));
    lines(QStringLiteral("line"), 2);
    // The profile read again: the files are the same, nothing more is said.
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("info"));
    lines(QStringLiteral("more"), 1);

    const QStringList written = joined(shared).split(QLatin1Char('\n'));
    // The report lines count too: 2 warnings, 2 "line" texts and 1 "more" text.
    ASSERT_EQ(written.size(), 5) << qPrintable(joined(shared));
    QStringList warnings = written.mid(0, 2);
    // Either file may be reported first; after sorting, "the log file" stands before "the
    // usage-event file".
    warnings.sort();
    EXPECT_EQ(warnings,
        QStringList({ QStringLiteral("zoaihost ZoxLogger the log file is in use by another "
                                     "process: path: [%1]; give each process a file of its own "
                                     "(docs/host-profile.md)")
                          .arg(shared),
            QStringLiteral("zoaihost ZoxLogger the usage-event file is in use by another "
                           "process: path: [%1]; give each process a file of its own "
                           "(docs/host-profile.md)")
                .arg(usage) }));
    // Nothing is lost to the hold: the lock is advisory, so the logger warns and goes on writing
    // to the same file.
    EXPECT_EQ(written.mid(2).join(QLatin1Char('\n')),
        expected(QStringLiteral("line"), 2) + QLatin1Char('\n')
            + expected(QStringLiteral("more"), 1));

    // A file of its own: nothing said.
    const QString own = logIn(QStringLiteral("own.log"));
    lines(QStringLiteral("own"), 1);
    EXPECT_EQ(joined(own), expected(QStringLiteral("own"), 1));
}
#endif

TEST_F(LogFilesTest, UsageEventsRotateByTheirOwnSizeAndKeep)
{
    const QString usage = dir.filePath(QStringLiteral("telemetry.jsonl"));
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("telemetry/file"), usage);
    // The usage-event file has its own size and count, separate from log/max_size and log/keep.
    // With keep 2, at most three files of 1 KiB exist.
    profile.setValue(QStringLiteral("telemetry/max_size"), QStringLiteral("1K"));
    profile.setValue(QStringLiteral("telemetry/keep"), 2);
    ZoDcInfoC* dc = ZoCoreApplication::instance()->getDcInfo();
    ASSERT_NE(dc, nullptr);
    constexpr int kEvents = 100;
    for (int i = 0; i < kEvents; ++i)
        dc->postGeneralEvent(QStringLiteral("e"),
            QMap<QString, QString> { { QStringLiteral("n"), QString::number(i) } }, 0, 0, 1);
    // The rotation is judged from the files on disk, so queued events must be written first.
    ZoDcInfoC::flush();

    EXPECT_FALSE(QFileInfo::exists(usage + QStringLiteral(".3")));
    QList<int> kept;
    for (const QString& file :
        QStringList { usage + QStringLiteral(".2"), usage + QStringLiteral(".1"), usage }) {
        ASSERT_TRUE(QFileInfo::exists(file)) << qPrintable(file);
        EXPECT_LE(QFileInfo(file).size(), 1024) << qPrintable(file);
        for (const QString& line : fileLines(file)) {
            QJsonParseError error {};
            const QJsonObject event = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            // An event cut in two by a rotation would leave a line that is not valid JSON and stop
            // the test here.
            ASSERT_EQ(error.error, QJsonParseError::NoError) << qPrintable(line);
            kept << event.value(QStringLiteral("fields"))
                        .toObject()
                        .value(QStringLiteral("n"))
                        .toString()
                        .toInt();
        }
    }
    // Whole events, the newest ones, in order.
    ASSERT_FALSE(kept.isEmpty());
    // With 25 events kept, for example, the numbers must run from 75 to 99, across all three
    // files.
    for (int i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], kEvents - kept.size() + i);
}

#ifndef _WIN32 // file modes and umask
TEST_F(LogFilesTest, FilesAreCreatedForTheirOwnerOnly)
{
    // With this umask a plain 0666 request gives 0644, readable by others, so the check cannot
    // pass merely through a strict umask in the environment.
    const mode_t before = ::umask(022);
    const QString log = logIn(QStringLiteral("private/zoai.log"));
    const QString usage = dir.filePath(QStringLiteral("private/telemetry.jsonl"));
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), usage);
    ZoHostProfile::instance().setValue(QStringLiteral("log/max_size"), QStringLiteral("1K"));
    // A hundred lines of at least 50 bytes far exceed 1K, so both the current log and its .1 file
    // exist for the check below.
    lines(QStringLiteral("line"), 100); // rotates: the new files are made the same way
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    ZoDcInfoC::flush();
    ::umask(before);

    // A file that was never made gives -1 and fails as well, so this also confirms that the
    // rotation and the event left their files.
    for (const QString& file : QStringList { log, log + QStringLiteral(".1"), usage })
        EXPECT_EQ(mode(file), 0600) << qPrintable(file);
}
#endif

} // namespace
