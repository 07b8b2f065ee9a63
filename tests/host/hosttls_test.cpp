// The profile's trusted CA file joins the default TLS configuration.
#include "host/zohosttls.h"
#include "hostfixture.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

namespace {

// The default TLS configuration belongs to the whole process, so the fixture keeps a copy from
// before the test and puts it back afterwards. Without that, a CA added by one test would be part
// of the next one's starting list.
class TlsTest : public HostTest
{
protected:
    void TearDown() override
    {
        QSslConfiguration::setDefaultConfiguration(saved);
        HostTest::TearDown();
    }
    // Initialised while the fixture object is constructed, which GoogleTest does anew for each
    // test, before SetUp() and the test body.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
};

TEST_F(TlsTest, CaFileIsAddedOnceNextToTheSystemCertificates)
{
    const QString file = QStringLiteral(ZOHOST_TEST_DATA_DIR "/test-ca.pem");
    const QSslCertificate ca = QSslCertificate::fromPath(file).value(0);
    // fromPath() gives an empty list for an unreadable file and value(0) then a null certificate,
    // so a missing test file stops the test here.
    ASSERT_FALSE(ca.isNull());
    const int systemCount = QSslConfiguration::defaultConfiguration().caCertificates().size();

    EXPECT_EQ(ZoHostTls::applyToDefaultConfiguration(), 0); // nothing configured
    ZoHostProfile::instance().setValue(QStringLiteral("tls/ca_file"), file);
    EXPECT_EQ(ZoHostTls::trustedCaFile(), file);
    EXPECT_EQ(ZoHostTls::applyToDefaultConfiguration(), 1);
    EXPECT_EQ(ZoHostTls::applyToDefaultConfiguration(), 0); // already trusted
    const QList<QSslCertificate> cas = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_TRUE(cas.contains(ca));
    // contains() would also hold with a duplicate; the exact count shows that the second call
    // added nothing.
    EXPECT_EQ(cas.size(), systemCount + 1);
}

TEST_F(TlsTest, AFileWithoutCertificatesIsReported)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("empty.pem"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a certificate\n");
    f.close();
    ZoHostProfile::instance().setValue(QStringLiteral("tls/ca_file"), file);
    ZoHostRuntime::startLogCapture();
    EXPECT_EQ(ZoHostTls::applyToDefaultConfiguration(), -1);
    ZoHostProfile::instance().setValue(
        QStringLiteral("tls/ca_file"), dir.filePath(QStringLiteral("missing.pem")));
    EXPECT_EQ(ZoHostTls::applyToDefaultConfiguration(), -1);
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().size(), 2);
}

} // namespace
