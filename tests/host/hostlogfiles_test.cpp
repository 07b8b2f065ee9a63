// The host's files as an operator meets them: rotation from outside (logrotate's "create" and
// "copytruncate"), a file another process holds, the usage-event file's own rotation, and who
// may read what the host creates.
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zoxlogger.h"
#include "hostfixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty list as an empty file, so the tests check
// existence separately where the difference matters.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // The newline that ends the last line leaves one empty piece: "a\nb\n" splits into a, b and an
    // empty string. Just that one goes, so blank lines inside the file still count.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The texts after "time pid:tid level qt-category: ", one per line.
QString texts(const QString& path)
{
    QStringList out;
    // The first ": " ends the prefix, because the colons in the time and in pid:tid have no space
    // after them. A later ": " in the message is therefore kept.
    for (const QString& line : fileLines(path))
        out << line.mid(line.indexOf(QLatin1String(": ")) + 2);
    return out.join(QLatin1Char('\n'));
}

// Returns -1 when the path cannot be examined, which no permission value equals, so a missing file
// fails a mode check instead of passing it.
int mode(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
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
    // The file is created if missing, so a test can hold it before the logger first opens it.
    // flock ties the lock to this open file, not to the process, so it conflicts with the logger's
    // own open within one process.
    explicit OtherProcessHold(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
    {
        // LOCK_NB makes a busy file fail at once instead of hanging the test; holds() then reports
        // the failure through fd.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~OtherProcessHold()
    {
        // Closing the descriptor also releases the lock, as nothing else shares this open file.
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // reported holding it.
    OtherProcessHold(const OtherProcessHold&) = delete;
    OtherProcessHold& operator=(const OtherProcessHold&) = delete;
    bool holds() const { return fd >= 0; }

private:
    int fd;
};

class LogFilesTest : public HostTest
{
protected:
    // Only the profile changes here. The file, and a folder in name that does not exist yet,
    // appear once the logger writes.
    QString logIn(const QString& name)
    {
        QString path = dir.filePath(name);
        ZoHostProfile::instance().setValue(QStringLiteral("log/file"), path);
        return path;
    }
    // Flushes before returning, so a test may read the file straight away.
    static void lines(const QString& tag, int count)
    {
        for (int i = 0; i < count; ++i)
            ZoxLogger::writeInfo(QStringLiteral("c"), QStringLiteral("%1 %2").arg(tag).arg(i));
        ZoxLogger::flush();
    }
    // Builds what texts() returns after lines() with the same arguments: expected("more", 1) is "c
    // more 0", where c is the logger category.
    static QString expected(const QString& tag, int count)
    {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << QStringLiteral("c %1 %2").arg(tag).arg(i);
        return out.join(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
};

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
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = logIn(QStringLiteral("outside-%1/zoai.log").arg(n++));
        // Room for one batch of lines and a little more: a file whose size is counted wrongly
        // after a truncation rotates early.
        ZoHostProfile::instance().setValue(QStringLiteral("log/max_size"), QStringLiteral("4K"));
        constexpr int kLines = 40; // about 2.7 KiB of lines
        lines(QStringLiteral("before"), kLines);
        ASSERT_EQ(texts(path), expected(QStringLiteral("before"), kLines));

        const QString rotated = path + QStringLiteral(".rotated");
        switch (row.way) {
        // A rename keeps the inode, so a descriptor opened earlier still leads to the renamed file
        // until the path is looked up again.
        case Way::Create:
            ASSERT_TRUE(QFile::rename(path, rotated));
            break;
        // Here the inode stays and only the size drops to 0, so comparing inodes alone would not
        // reveal the rotation.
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
        waitForTheNextLook();
        lines(QStringLiteral("after"), kLines);

        EXPECT_EQ(texts(path), expected(QStringLiteral("after"), kLines));
        // Both batches together are about 5.4 KiB, over the 4K limit. A writer still counting the
        // "before" bytes would rotate about halfway through the "after" lines and leave a .1 file.
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".1"))) << "rotated early";
        // Deletion leaves no second file to compare. In the other two cases equality also proves
        // that no "after" line went to the rotated file.
        if (row.way != Way::Delete) {
            EXPECT_EQ(texts(rotated), expected(QStringLiteral("before"), kLines));
        }
    }
}

TEST_F(LogFilesTest, AFileAnotherProcessHoldsIsSaidOnceInTheLog)
{
    const QString usage = dir.filePath(QStringLiteral("telemetry.jsonl"));
    const QString shared = dir.filePath(QStringLiteral("shared.log"));
    // Both locks are taken before the profile names the files, so the logger finds them busy from
    // its first open.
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

    const QStringList written = texts(shared).split(QLatin1Char('\n'));
    // Two warnings, two "line" texts and one "more" text make 5; a warning repeated after the
    // profile change would make it larger.
    ASSERT_EQ(written.size(), 5) << qPrintable(texts(shared));
    QStringList warnings = written.mid(0, 2);
    // Sorting makes the check independent of which file is reported first.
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
    // The lock is advisory: the lines still reach the held file, after the warnings.
    EXPECT_EQ(written.mid(2).join(QLatin1Char('\n')),
        expected(QStringLiteral("line"), 2) + QLatin1Char('\n')
            + expected(QStringLiteral("more"), 1));

    // A file of its own: nothing said.
    const QString own = logIn(QStringLiteral("own.log"));
    lines(QStringLiteral("own"), 1);
    EXPECT_EQ(texts(own), expected(QStringLiteral("own"), 1));
}

TEST_F(LogFilesTest, UsageEventsRotateByTheirOwnSizeAndKeep)
{
    const QString usage = dir.filePath(QStringLiteral("telemetry.jsonl"));
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("telemetry/file"), usage);
    profile.setValue(QStringLiteral("telemetry/max_size"), QStringLiteral("1K"));
    profile.setValue(QStringLiteral("telemetry/keep"), 2);
    ZoDcInfoC* dc = ZoCoreApplication::instance()->getDcInfo();
    ASSERT_NE(dc, nullptr);
    constexpr int kEvents = 100;
    for (int i = 0; i < kEvents; ++i)
        dc->postGeneralEvent(QStringLiteral("e"),
            QMap<QString, QString> { { QStringLiteral("n"), QString::number(i) } }, 0, 0, 1);
    ZoDcInfoC::flush();

    EXPECT_FALSE(QFileInfo::exists(usage + QStringLiteral(".3")));
    QList<int> kept;
    // Oldest file first, so the event numbers collected in kept must rise across file boundaries.
    for (const QString& file :
        QStringList { usage + QStringLiteral(".2"), usage + QStringLiteral(".1"), usage }) {
        ASSERT_TRUE(QFileInfo::exists(file)) << qPrintable(file);
        EXPECT_LE(QFileInfo(file).size(), 1024) << qPrintable(file);
        for (const QString& line : fileLines(file)) {
            QJsonParseError error {};
            const QJsonObject event = QJsonDocument::fromJson(line.toUtf8(), &error).object();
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
    // If 30 events survive, they must be 70 to 99: kept[0] is 100 - 30 + 0. A gap, a duplicate or
    // a lost newest event breaks the sequence.
    for (int i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], kEvents - kept.size() + i);
}

TEST_F(LogFilesTest, FilesAreCreatedForTheirOwnerOnly)
{
    // Under umask 022 a file requested with 0666 would end up 0644, so 0600 must come from the
    // mode the host asks for. The umask belongs to the whole process, hence the restore once
    // everything is flushed.
    const mode_t before = ::umask(022);
    const QString log = logIn(QStringLiteral("private/zoai.log"));
    const QString usage = dir.filePath(QStringLiteral("private/telemetry.jsonl"));
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), usage);
    ZoHostProfile::instance().setValue(QStringLiteral("log/max_size"), QStringLiteral("1K"));
    lines(QStringLiteral("line"), 100); // rotates: the new files are made the same way
    ZoCoreApplication::instance()->getDcInfo()->postGeneralEvent(
        QStringLiteral("e"), QMap<QString, QString>(), 0, 0, 1);
    ZoDcInfoC::flush();
    ::umask(before);

    for (const QString& file : QStringList { log, log + QStringLiteral(".1"), usage })
        EXPECT_EQ(mode(file), 0600) << qPrintable(file);
}

} // namespace
