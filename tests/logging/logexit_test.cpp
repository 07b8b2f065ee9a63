// Nothing logged or posted is lost when a process ends normally: the probe never flushes, and
// the test reads its files after it has gone.
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <array>
#include <gtest/gtest.h>
#include <ostream>

/// Readable failure messages for the lines compared here.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Reads the whole file and drops only the empty piece behind the final line break: "a\nb\n" gives
// two lines, while empty lines further up stay. A file that cannot be opened gives an empty list,
// which then fails the callers' size checks.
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

// The text of a log line after "time pid:tid level category: ".
QString textOf(const QString& line)
{
    // The colons inside the time and between pid and tid have no blank after them, so the first ":
    // " ends the prefix. Later ones belong to the text and are kept.
    const int at = line.indexOf(QLatin1String(": "));
    return at < 0 ? QString() : line.mid(at + 2);
}

// The lines "probe thread N line I" of threads 1 and 2: how many each has ([1], [2]). Each
// thread's lines must come once each, in order, from line 0; the first one out of turn fails.
std::array<int, 3> threadLines(const QStringList& texts)
{
    const QRegularExpression form(
        QStringLiteral("^ZoAiChatClient probe thread (\\d) line (\\d+)$"));
    std::array<int, 3> next {};
    for (const QString& text : texts) {
        const QRegularExpressionMatch m = form.match(text);
        if (!m.hasMatch())
            continue;
        const int thread = m.captured(1).toInt();
        const int line = m.captured(2).toInt();
        if (line != next[size_t(thread)]) {
            ADD_FAILURE() << "thread " << thread << ": line " << line << " where "
                          << next[size_t(thread)] << " was due";
            break;
        }
        ++next[size_t(thread)];
    }
    return next;
}

// One run of the probe in a folder of its own, with a profile that logs at info level.
class ProbeRun
{
public:
    ProbeRun()
    {
        // The file object is local, so its destructor closes the profile, and the text is on disk
        // before run() starts the probe.
        QFile profile(dir.filePath(QStringLiteral("host-profile.ini")));
        if (profile.open(QIODevice::WriteOnly))
            profile.write("[log]\nfile=zoai.log\nlevel=info\n[telemetry]\nfile=telemetry.jsonl\n");
    }

    // Runs the probe to its end; its exit code.
    int run(const QStringList& arguments)
    {
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(
            QStringLiteral("ZOAI_HOST_PROFILE"), dir.filePath(QStringLiteral("host-profile.ini")));
        // A level set in the environment of the test run must not reach the probe, which is to log
        // at the profile's info level.
        env.remove(QStringLiteral("ZOAI_LOG_LEVEL"));
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(ZOAI_LOG_EXIT_PROBE), arguments);
        // -1 stands for a probe that did not start or did not end within three minutes, -2 for one
        // that crashed. Neither can be taken for the 0 the tests ask for.
        if (!probe.waitForFinished(180000))
            return -1;
        return probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -2;
    }
    QStringList logTexts() const
    {
        QStringList out;
        for (const QString& line : fileLines(dir.filePath(QStringLiteral("zoai.log"))))
            out << textOf(line);
        return out;
    }
    QStringList events() const
    {
        return fileLines(dir.filePath(QStringLiteral("telemetry.jsonl")));
    }

private:
    // The folder is deleted with this object, so the logs have to be read while the ProbeRun is
    // alive.
    QTemporaryDir dir;
};

TEST(LogAtExit, EveryLineAndEventOfAProcessThatEndsNormallyIsWritten)
{
    constexpr int kLines = 20000;
    for (const char* mode : { "return", "exit" }) {
        SCOPED_TRACE(mode);
        ProbeRun probe;
        ASSERT_EQ(probe.run({ QLatin1String(mode), QString::number(kLines) }), 0);

        const QStringList texts = probe.logTexts();
        const std::array<int, 3> lines = threadLines(texts);
        EXPECT_EQ(lines[1], kLines);
        EXPECT_EQ(lines[2], kLines);
        // The last lines come from destructors of static objects, the last one running after the
        // logger's own exit handler.
        ASSERT_GE(texts.size(), 3);
        EXPECT_EQ(texts.mid(texts.size() - 3),
            QStringList({ QStringLiteral("ZoAiChatClient probe done"),
                QStringLiteral("ZoAiChatClient probe late static destroyed"),
                QStringLiteral("ZoAiChatClient probe early static destroyed") }));

        const QStringList events = probe.events();
        ASSERT_EQ(events.size(), kLines);
        for (int i = 0; i < kLines; ++i) {
            const QJsonObject event = QJsonDocument::fromJson(events[i].toUtf8()).object();
            ASSERT_EQ(event.value(QStringLiteral("fields")).toObject().value(QStringLiteral("n")),
                QString::number(i));
        }
    }
}

// The suite mode logs from several stages of a host's shutdown. Those lines are looked for in any
// order, since other lines may stand between them; only the very last line has a fixed place.
TEST(LogAtExit, AHostThatDestroysEverythingInTurnLosesNoLine)
{
    ProbeRun probe;
    ASSERT_EQ(probe.run({ QStringLiteral("suite") }), 0);
    const QStringList texts = probe.logTexts();
    for (const char* expected : { "ZoAiChatClient ZoAiChatClientImpl::ZoAiChatClientImpl ",
             "ZoAiChatClient ZoAiChatClientImpl::request invalid HTTP request",
             "ZoAiChatClient probe answers 1", "pelwork ZoAiPushBizSdkInstance dtor",
             "ZoAiChatClient ZoAiChatClientImpl::~ZoAiChatClientImpl ",
             "ZoAiChatClient probe after the application" })
        EXPECT_TRUE(texts.contains(QLatin1String(expected))) << expected;
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), QStringLiteral("ZoAiChatClient probe early static destroyed"));
}

// exit() from one thread while two others go on logging: each line a thread had handed over
// before is written once, in order; and so is each one it hands over during exit(), until the
// process ends (exit() flushes every stdio stream without taking its lock).
TEST(LogAtExit, ExitFromAnotherThreadWhileOthersLogWritesEachLineOnce)
{
    constexpr int kLines = 20000;
    // One run catches a line written twice only now and then: a few of them.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ProbeRun probe;
        ASSERT_EQ(probe.run({ QStringLiteral("thread-exit"), QString::number(kLines) }), 0);
        const QStringList texts = probe.logTexts();
        // What each of the two had logged when the third one called exit().
        const QRegularExpressionMatch exiting
            = QRegularExpression(
                QStringLiteral("^ZoAiChatClient probe exiting after (\\d+) (\\d+)$"))
                  .match(texts.filter(QStringLiteral("probe exiting")).value(0));
        ASSERT_TRUE(exiting.hasMatch()) << "no line of the exiting thread";
        const std::array<int, 3> lines = threadLines(texts);
        EXPECT_GE(lines[1], exiting.captured(1).toInt());
        EXPECT_GE(lines[2], exiting.captured(2).toInt());
    }
}

#if defined(Q_OS_WIN)
// ExitProcess without exit() ends the writer thread as it waits to gather more; what it had not
// taken yet is written as the host runtime's DLL is detached, and the process ends.
TEST(LogAtExit, LinesQueuedWhenExitProcessEndsTheWriterAreWrittenAtDetach)
{
    constexpr int kLines = 1000;
    ProbeRun probe;
    ASSERT_EQ(probe.run({ QStringLiteral("exitprocess"), QString::number(kLines) }), 0);
    const QStringList texts = probe.logTexts();
    EXPECT_EQ(threadLines(texts)[1], kLines);
    ASSERT_GE(texts.size(), 5);
    EXPECT_EQ(texts.mid(texts.size() - 5),
        QStringList({ QStringLiteral("ZoAiChatClient probe queued 0"),
            QStringLiteral("ZoAiChatClient probe queued 1"),
            QStringLiteral("ZoAiChatClient probe queued 2"),
            QStringLiteral("ZoAiChatClient probe queued 3"),
            QStringLiteral("ZoAiChatClient probe queued 4") }));
}
#endif

} // namespace
