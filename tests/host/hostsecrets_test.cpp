// The host never prints a secret: not when it loads credentials, signs a user in, attaches the
// session cookie or encrypts; and it warns when a profile with credentials is readable by others.
#include "host/iauthprovider.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zoaesencrypt.h"
#include "host/zocoreapplication.h"
#include "host/zodeployment.h"
#include "host/zohosttls.h"
#include "host/zolibraries.h"
#include "host/zorsaencrypt.h"
#include "host/zoxlogger.h"
#include "hostfixture.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkRequest>

namespace {

// Plants one marker string wherever these tests hand the host a secret: two credential keys, the
// session id, the sign-in call and the encryption input. The fixture writes it into a profile file
// in a temporary folder, and both tests load that file into the process-wide ZoHostProfile. They
// then search standard error, the captured log lines and the log file for the marker.
const char kSecret[] = "S3cr3t-Do-Not-Print";

class SecretsTest : public HostTest
{
protected:
    // Truncate and the fixed file name make a second call replace the file at the same path, which
    // the first test uses to reload it with other permissions. The permissions are set after the
    // close, so they come from perms and not from the process's defaults.
    QString writeProfile(QFileDevice::Permissions perms)
    {
        QString path = dir.filePath(QStringLiteral("host-profile.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("[credentials]\nhttp_secret_key=") + kSecret
            + "\ntcp_sign_key=" + kSecret + "\n[account]\nuser_id=u\nsession_id=" + kSecret
            + "\n[domains]\nai=https://ai.example.test\n" + "[log]\nfile=host.log\n");
        f.close();
        EXPECT_TRUE(QFile::setPermissions(path, perms));
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(SecretsTest, ReadableCredentialsAreReportedWithoutTheirValues)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no group or other read permission to report";
#endif
    const QString path = writeProfile(QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ZoHostProfile::instance().load(path));
    const std::string warned = ::testing::internal::GetCapturedStderr();
    // The warning has to be found first: with no output at all the next check would pass without
    // having shown anything.
    EXPECT_NE(warned.find("holds credentials"), std::string::npos);
    EXPECT_EQ(warned.find(kSecret), std::string::npos);

    writeProfile(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ZoHostProfile::instance().load(path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string());
    // Reading the key back shows that the quiet load did take the credentials in.
    EXPECT_EQ(ZoDeployment::httpSecretKey(false), QLatin1String(kSecret));
}

TEST_F(SecretsTest, HostOperationsNeverLogASecret)
{
    ASSERT_TRUE(ZoHostProfile::instance().load(
        writeProfile(QFileDevice::ReadOwner | QFileDevice::WriteOwner)));
    ZoHostRuntime::startLogCapture();

    ZoAccountSdkProxy* sdk = ZoCoreApplication::instance()->getAccountSDK();
    sdk->signIn(QStringLiteral("u"), QLatin1String(kSecret));
    QNetworkRequest request;
    EXPECT_TRUE(sdk->getAuthProvider()->attachAuthCookiesToRequest(
        request, QStringLiteral("POST"), QUrl(QStringLiteral("https://ai.example.test/x"))));
    QString out;
    // Must fail, so that the error path runs with the marker in both inputs.
    EXPECT_FALSE(ZoRsaEncrypt::rsaEncrypt(QLatin1String(kSecret), QByteArray(kSecret), out));
    QByteArray key;
    EXPECT_TRUE(ZoAesEncrypt::generateAesKey(key, 32));
    ZoLibraries::getInstance()->loadPluginByDllName(
        QStringLiteral("x"), QStringLiteral("missing"), QStringLiteral("."));
    ZoHostProfile::instance().setValue(
        QStringLiteral("tls/ca_file"), dir.filePath(QStringLiteral("host-profile.ini")));
    ZoHostTls::applyToDefaultConfiguration(); // a file that is no certificate, holding secrets

    for (const QString& line : ZoHostRuntime::capturedLogLines())
        EXPECT_FALSE(line.contains(QLatin1String(kSecret))) << qPrintable(line);
    // Lines still buffered have to be in the file before it is read.
    ZoxLogger::flush();
    QFile log(dir.filePath(QStringLiteral("host.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains(kSecret));
}

} // namespace
