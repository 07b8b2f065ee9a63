// The example profile of docs/host-profile.md is a valid profile that means what the page says.
#include "host/iaccount.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zortinfo.h"
#include "host/zosession.h"
#include "hostfixture.h"

#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

namespace {

// Cuts the first ini block out of the page. The result is empty when the page cannot be opened or
// either fence is missing, which the test reports before it loads anything.
QByteArray exampleProfile()
{
    QFile doc(QStringLiteral(ZOHOST_DOCS_DIR "/host-profile.md"));
    if (!doc.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = doc.readAll();
    const int start = text.indexOf("```ini\n");
    // The opening fence with its line break is 7 characters long. Searching from behind it keeps
    // its own backticks from being taken for the closing fence.
    const int end = text.indexOf("```", start + 7);
    return start < 0 || end < 0 ? QByteArray() : text.mid(start + 7, end - start - 7);
}

// Taken from HostTest for its reset, so that the example's values do not leak into later tests.
class DocExampleTest : public HostTest
{
};

TEST_F(DocExampleTest, ExampleProfileLoadsAsDocumented)
{
    const QByteArray ini = exampleProfile();
    ASSERT_FALSE(ini.isEmpty());
    // The folder is deleted with this object, so it has to outlive the load and the path check
    // below.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host-profile.ini"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ini);
    // Closing flushes the text to disk before load opens the same path.
    f.close();
    ZoHostProfile& profile = ZoHostProfile::instance();
    ASSERT_TRUE(profile.load(path));

    // SetUp installed the services before this profile was loaded, so these checks also need them
    // to answer from the newly loaded values.
    EXPECT_EQ(
        ZoCoreApplication::instance()->getDomainMgr()->getDomainUrl(QStringLiteral("aichatserver")),
        QStringLiteral("https://push.example.com"));
    const auto client = ZoFpccomb::getInstance()->getData(45946);
    // Stops the test before at(0), which must not be called on an empty list.
    ASSERT_TRUE(client && !client->children.isEmpty());
    EXPECT_EQ(client->children.at(0)
                  ->jsonValue()
                  .toObject()
                  .value(QStringLiteral("close_connection_timeout"))
                  .toInt(),
        60);
    const auto sdk = ZoFpccomb::getInstance()->getData(128, 67952);
    ASSERT_TRUE(sdk && !sdk->children.isEmpty());
    // A missing key reads as false, so this passes only if the example really sets it.
    EXPECT_TRUE(sdk->children.at(0)
                    ->jsonValue()
                    .toObject()
                    .value(QStringLiteral("is_open_proxy"))
                    .toBool(false));

    IAccount* account = ZoCoreApplication::instance()->getAccountSDK()->getAccount();
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->userId(), QStringLiteral("10001"));
    EXPECT_TRUE(account->isLoggedIn());
    EXPECT_EQ(account->userProfile().fallbackText, QStringLiteral("Ada's workstation"));

    UserInfo info;
    ZoCoreApplication::instance()->currentSession()->fillUserInfo(info);
    EXPECT_EQ(info.cookie, QStringLiteral("csrf=replace-me; qel_sid=replace-me"));
    EXPECT_TRUE(info.texts.isEmpty());

    EXPECT_EQ(zort::appName(), QStringLiteral("zoai"));
    // The relative log path is resolved against the folder of the profile, not the working
    // directory.
    EXPECT_EQ(profile.filePath(QStringLiteral("log/file")),
        dir.filePath(QStringLiteral("logs/zoai.log")));
    // The fallback passed is true, so a false answer must come from the example itself.
    EXPECT_FALSE(profile.flag(QStringLiteral("log/stderr"), true));
    // Every documented section is present in the example.
    for (const char* section : { "domains", "features", "zocmc", "cloud", "account", "accountsdk",
             "session", "device", "product", "credentials", "endpoints", "zoaichatclient", "common",
             "http", "tls", "log", "telemetry", "plugins", "registry" })
        EXPECT_FALSE(profile.childKeys(QLatin1String(section)).isEmpty()) << section;
}

} // namespace
