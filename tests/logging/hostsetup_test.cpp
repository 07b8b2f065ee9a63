// A host that is not set up says why at its first request, once: a probe makes real requests on
// both roads with no host profile at all, with push registration switched off, and set up.
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const char kNoProfile[] = "ZoHostSetup::onRequestNeeds the host is not set up: no host profile";
const char kPushOff[] = "lacks [zocmc] AiPushBizSdk.registerAuthInfo=true (push registration is "
                        "off without it), so long-connection requests end with 401";

enum class Setup { NoProfile, PushOff, PushOn };

struct Row
{
    const char* name;
    Setup setup;
    int noProfileLines;
    int pushOffLines;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class HostSetup : public ::testing::TestWithParam<Row>
{
};

TEST_P(HostSetup, IsNamedOnceAtTheFirstRequest)
{
    const Row& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZOAI_LOG_LEVEL"));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Nothing at the default places either: they are inside the empty folder.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    const QString log = dir.filePath(QStringLiteral("zoai.log"));
    if (row.setup == Setup::NoProfile) {
        env.remove(QStringLiteral("ZOAI_HOST_PROFILE"));
    } else {
        const QString path = dir.filePath(QStringLiteral("host-profile.ini"));
        QFile profile(path);
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        profile.write("[log]\nfile=zoai.log\nlevel=info\n[domains]\n"
                      "aichatserver=https://127.0.0.1:9\naiapichatserver=https://127.0.0.1:9\n");
        if (row.setup == Setup::PushOn)
            profile.write("[zocmc]\nAiPushBizSdk.registerAuthInfo=true\n");
        profile.close();
        env.insert(QStringLiteral("ZOAI_HOST_PROFILE"), path);
    }
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(ZOAI_LOG_EXIT_PROBE), { QStringLiteral("requests") });
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 0) << "not every request had its final result";

    // Without a profile there is no log file: the log is on stderr.
    QString written = QString::fromUtf8(probe.readAllStandardError());
    QFile file(log);
    if (file.open(QIODevice::ReadOnly))
        written += QString::fromUtf8(file.readAll());
    const QStringList lines = written.split(QLatin1Char('\n'));
    const auto count = [&lines](const char* text) {
        int n = 0;
        for (const QString& line : lines)
            n += line.contains(QLatin1String(text)) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count(kNoProfile), row.noProfileLines) << qPrintable(written);
    EXPECT_EQ(count(kPushOff), row.pushOffLines) << qPrintable(written);
    for (const QString& line : lines) {
        if (line.contains(QLatin1String("the host is not set up"))) {
            EXPECT_TRUE(line.contains(QLatin1String(" warning zoai.host: zoaihost ")))
                << qPrintable(line);
        }
    }
#ifndef _WIN32 // the per-user default comes from XDG_CONFIG_HOME (on Windows: AppData)
    if (row.setup == Setup::NoProfile) {
        // The missing profile is named where it was looked for.
        EXPECT_TRUE(written.contains(dir.filePath(QStringLiteral("config/zoai/host-profile.ini"))))
            << qPrintable(written);
    }
#endif
}

const Row kRows[] = {
    { "NoProfileAtAll", Setup::NoProfile, 1, 0 },
    { "PushRegistrationOff", Setup::PushOff, 0, 1 },
    { "SetUp", Setup::PushOn, 0, 0 },
};

INSTANTIATE_TEST_SUITE_P(Host, HostSetup, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

} // namespace
