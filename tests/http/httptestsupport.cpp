/*
 * Runs one scripted HTTPS server for the whole test program and gives each test a fresh profile,
 * fresh captures and a new engine on top of it. The global environment starts the server and
 * applies the TLS settings before the first test; the fixture then resets what tests share, namely
 * the profile, the runtime's captures and the server's script. Tests build parameters, send them
 * through the engine into a recorder, and read back log lines and events. On the way out the
 * fixture searches the captured log for secrets.
 */
#include "httptestsupport.h"

#include "host/zohosttls.h"

#include <QtNetwork/QTcpServer>

namespace httptest {

// Listening on port 0 makes the system pick a free port. The number is read before closing,
// because a server that no longer listens reports 0.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void applyBaseProfile(const QString& base)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    // Clearing first removes switches an earlier test has set, such as intranet mode, which the
    // lines below would not overwrite.
    profile.clear();
    profile.setValue(QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    // Each domain gets a different path prefix on the same server, so a received target shows
    // which setting the client used.
    profile.setValue(
        QStringLiteral("domains/aiapichatserver"), QString(base + QStringLiteral("/plain/")));
    profile.setValue(
        QStringLiteral("domains/aiapichatserverv5"), QString(base + QStringLiteral("/v5dom/")));
    profile.setValue(QStringLiteral("domains/ai"), QString(base + QStringLiteral("/ai/")));
    profile.setValue(QStringLiteral("domains/root"), QString(base + QStringLiteral("/root/")));
    // Read once per process, at the first enableV5 request.
    profile.setValue(
        QStringLiteral("zocmc/AIServer.value"), QString(base + QStringLiteral("/v5/")));
    profile.setValue(QStringLiteral("credentials/http_access_id"), QLatin1String(kAccessId));
    profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kSecret));
    profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
    profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
    profile.setValue(QStringLiteral("account/user_id"), QLatin1String(kUser));
    profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
}

namespace {

// One server for the whole program: the client keeps some base URLs for the life of the process
// ("AIServer"), so the port must not change between test suites.
class ServerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        HttpFixture::server
            = new ScriptedHttpsServer(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
                QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key"));
        // The order matters: the base URL is known once the server listens, and the profile must
        // name the test CA before the TLS configuration is applied from it.
        ASSERT_TRUE(HttpFixture::server->start());
        applyBaseProfile(HttpFixture::server->baseUrl());
        ASSERT_GT(ZoHostTls::applyToDefaultConfiguration(), 0);
    }
    void TearDown() override
    {
        delete HttpFixture::server;
        HttpFixture::server = nullptr;
        ZoHostProfile::instance().clear();
    }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership and deletes the environment itself.
[[maybe_unused]] ::testing::Environment* const serverEnvironment
    = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

} // namespace

void HttpFixture::SetUp()
{
    applyBaseProfile(server->baseUrl());
    ZoHostRuntime::installDefaultServices();
    ZoHostRuntime::startLogCapture();
    ZoHostRuntime::clearCapturedLogLines();
    ZoHostRuntime::startEventCapture();
    ZoHostRuntime::clearCapturedEvents();
    // The server outlives the tests, so requests and script left by the previous one are dropped
    // here.
    server->requests.clear();
    server->responder = {};
    // Created last, so the engine starts with the profile, services and captures already in place.
    engine = ZoAiChatClientImpl::create();
}

void HttpFixture::TearDown()
{
    // The engine is deleted from the event loop, so the spin below is also what lets that deletion
    // happen.
    engine.reset();
    // Let aborted connections wind down before the next test's server script.
    zoai::test::spin(20);
    server->release();
    // Checked after the engine is gone, so lines written during shutdown are searched too, and
    // before the captured lines are cleared.
    for (const QString& line : logs()) {
        EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QLatin1String(kSecret))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QLatin1String(kAesKey))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QLatin1String("QEL:"))) << qPrintable(line);
    }
    ZoHostRuntime::stopLogCapture();
    ZoHostRuntime::clearCapturedLogLines();
    ZoHostRuntime::clearCapturedEvents();
}

QJsonObject HttpFixture::params(const QString& id, const QString& path, bool enableV5,
    bool privatization, int timeoutMs, const char* method)
{
    return QJsonObject { { QStringLiteral("request_id"), id }, { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), path },
        { QStringLiteral("api_method"), QLatin1String(method) },
        { QStringLiteral("timeout_ms"), timeoutMs },
        { QStringLiteral("component"), QStringLiteral("http-test") },
        { QStringLiteral("enable_v5"), enableV5 },
        { QStringLiteral("privatization"), privatization } };
}

void HttpFixture::ask(Recorder& recorder, const QJsonObject& p, const QJsonObject& data)
{
    engine->request("chat", "chat", p, data, recorder.callback());
}

bool HttpFixture::logContains(const QString& piece)
{
    for (const QString& line : logs())
        if (line.contains(piece))
            return true;
    return false;
}

// Keeps the order of capture, so value(0) in the tests is the earliest event of that name.
QList<ZoCapturedEvent> HttpFixture::events(const QString& name)
{
    QList<ZoCapturedEvent> result;
    for (const ZoCapturedEvent& event : ZoHostRuntime::capturedEvents())
        if (event.name == name)
            result.append(event);
    return result;
}

} // namespace httptest
