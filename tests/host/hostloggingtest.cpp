// The logger's line form, level filter and file sink, and the usage-data service's JSON lines.
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zoxlogger.h"
#include "hostfixture.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <thread>
#include <vector>

namespace {

// Reads a file as UTF-8 lines without the empty piece after the final line break. A missing file
// gives an empty list, so a size check also covers a file that was never created.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Points the logger at a file in a fresh temporary folder before each test. Everything else, such
// as the level or the capture, is set by the test itself.
class LoggingTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ZoHostProfile::instance().setValue(QStringLiteral("log/file"), logFile());
    }
    // Built from dir on each call, so the profile and the checks use the same path. The logs
    // folder in it does not exist at first.
    QString logFile() const { return dir.filePath(QStringLiteral("logs/host.log")); }

    QTemporaryDir dir;
};

TEST_F(LoggingTest, LinesAreCategoryLevelMessageInCaptureAndFile)
{
    ZoHostRuntime::startLogCapture();
    ZoxLogger::writeInfo(
        QStringLiteral("ZoAiChatClient"), QStringLiteral("ZoX::f request_id: [1]"));
    ZoxLogger::writeWarning(QStringLiteral("pelwork"), QStringLiteral("ZoY::g failed"));
    const QStringList expected = { QStringLiteral("ZoAiChatClient info ZoX::f request_id: [1]"),
        QStringLiteral("pelwork warning ZoY::g failed") };
    // Here the capture and the file hold the same text, so one expected list serves for both.
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(), expected);
    // The file is read right after the writes with no flush, so a line must be in it by the time
    // the write call returns.
    EXPECT_EQ(fileLines(logFile()), expected); // the folder is created as needed

    ZoHostRuntime::clearCapturedLogLines();
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().isEmpty());
    ZoHostRuntime::stopLogCapture();
    ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("not captured"));
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().isEmpty());
    // Two lines from before and one written after the capture stopped: the file goes on by itself.
    EXPECT_EQ(fileLines(logFile()).size(), 3);
}

TEST_F(LoggingTest, LevelFilterAppliesToTheFileNotToTheCapture)
{
    ZoHostRuntime::startLogCapture();
    // At "warning" the info line is kept out of the file, and at "off" the later warning is too.
    // One of the three lines remains in the file, while the capture has all three.
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("warning"));
    ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("quiet"));
    ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("loud"));
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    ZoxLogger::writeWarning(QStringLiteral("c"), QStringLiteral("silenced"));
    EXPECT_EQ(fileLines(logFile()), QStringList { QStringLiteral("c warning loud") });
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().size(), 3);
}

TEST_F(LoggingTest, AMessageCannotForgeALineOfItsOwn)
{
    ZoHostRuntime::startLogCapture();
    ZoxLogger::writeInfo(
        QStringLiteral("c"), QStringLiteral("text\nZoAiChatClient warning forged\r"));
    // The file shows the line break and the carriage return as visible escapes, so the forged
    // warning stays part of the info line. The capture keeps the raw text, since its entries are
    // separate strings.
    EXPECT_EQ(fileLines(logFile()),
        QStringList { QStringLiteral("c info text\\nZoAiChatClient warning forged\\r") });
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(),
        QStringList { QStringLiteral("c info text\nZoAiChatClient warning forged\r") });
}

TEST_F(LoggingTest, ConcurrentWritersNeverInterleaveLines)
{
    ZoHostRuntime::startLogCapture();
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread needs its own copy of t, because the loop variable changes while the threads
        // run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ZoxLogger::writeInfo(QStringLiteral("t%1").arg(t),
                    QStringLiteral("line %1 of thread %2").arg(i).arg(t));
        });
    }
    // The file may be read only once all writers have finished, or the count below would depend on
    // timing.
    for (std::thread& th : threads)
        th.join();
    const QStringList lines = fileLines(logFile());
    // 8 threads with 200 lines each give 1600 lines. A lost line or one broken in two changes that
    // number.
    ASSERT_EQ(lines.size(), kThreads * kLines);
    // The thread number is captured twice, from the category and from the message. Two different
    // numbers in one line would mean that two writes were mixed.
    const QRegExp form(QStringLiteral("t(\\d) info line \\d+ of thread (\\d)"));
    for (const QString& line : lines) {
        // exactMatch needs the whole line to fit, so leftovers of another line at either end fail
        // too. cap() then refers to this match. The order of the lines is not checked.
        ASSERT_TRUE(form.exactMatch(line)) << qPrintable(line);
        EXPECT_EQ(form.cap(1), form.cap(2));
    }
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().size(), kThreads * kLines);
}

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

    // The line break and the quotes would split or end the JSON string if they were written
    // unescaped.
    QHash<QString, QString> hashFields { { QStringLiteral("request_id"), QStringLiteral("r-1") },
        { QStringLiteral("error_msg"), QStringLiteral("line\nbreak \"quoted\"") } };
    // The QHash form carries a final true, the QMap form below does not. This is what hashForm
    // shows in the captured events.
    dc->postGeneralEvent(QStringLiteral("copilot_sdksend"), hashFields, 0, 0, 5, true);
    QMap<QString, QString> mapFields { { QStringLiteral("userid"), QStringLiteral("u-1") } };
    dc->postGeneralEvent(QStringLiteral("push_event"), mapFields, 0, 0, 1);

    const QStringList lines = fileLines(sink);
    // Two events must give exactly two lines, although the first contains a line break. They are
    // read without a flush, so posting must write before it returns.
    ASSERT_EQ(lines.size(), 2);
    QJsonParseError error {};
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0).toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("copilot_sdksend"));
    EXPECT_EQ(first.value(QStringLiteral("probability")).toInt(), 5);
    // The parsed value is compared, not the raw line, so any valid JSON escaping will do as long
    // as the text comes back the same.
    EXPECT_EQ(first.value(QStringLiteral("fields"))
                  .toObject()
                  .value(QStringLiteral("error_msg"))
                  .toString(),
        QStringLiteral("line\nbreak \"quoted\""));
    EXPECT_TRUE(
        QDateTime::fromString(first.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
            .isValid());
    const QJsonObject second = QJsonDocument::fromJson(lines.at(1).toUtf8()).object();
    EXPECT_EQ(second.value(QStringLiteral("fields"))
                  .toObject()
                  .value(QStringLiteral("userid"))
                  .toString(),
        QStringLiteral("u-1"));

    const QList<ZoCapturedEvent> events = ZoHostRuntime::capturedEvents();
    // A fatal check, since at() must not be called with an index that is not there.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events.at(0).name, QStringLiteral("copilot_sdksend"));
    EXPECT_EQ(events.at(0).fields.value(QStringLiteral("request_id")), QStringLiteral("r-1"));
    EXPECT_EQ(events.at(0).probability, 5);
    EXPECT_TRUE(events.at(0).hashForm);
    EXPECT_FALSE(events.at(1).hashForm);
    EXPECT_EQ(events.at(1).probability, 1);
}

TEST_F(TelemetryTest, WithoutASinkEventsAreStillCaptured)
{
    // No telemetry/file is set in this test, so the capture is the only place where the event can
    // be seen.
    ZoHostRuntime::startEventCapture();
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    EXPECT_EQ(ZoHostRuntime::capturedEvents().size(), 1);
    ZoHostRuntime::stopEventCapture();
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    // The second post came after the stop, so the count is still one. Stopping does not clear the
    // events already captured.
    EXPECT_EQ(ZoHostRuntime::capturedEvents().size(), 1);
}

} // namespace
