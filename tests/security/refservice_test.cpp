// Payload security against the reference service's key service and chat API, an independent
// implementation on OpenSSL: the key manager's fetches and the service's faults, and one AESGCM
// chat request whose body, wrapped key parameter and encrypted answer must agree with it.
#include "engine/zoaichatclientimpl.h"
#include "security/decryptresponse.h"
#include "security/zoairsamanager.h"
#include "securitytestsupport.h"
#include "zorefhttpapi.h"
#include "zorefserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <memory>
#include <vector>

namespace {

using zoai::refservice::ZoRefKeyFault;

// One emission of the manager's signal: the ids it let go, the error text, and whether the
// requests are to be sent again.
struct Release
{
    QStringList ids;
    QString message;
    bool redo = false;
};

class RefService : public ::testing::Test
{
protected:
    // One server serves the whole suite, so its state passes from test to test. The injected fault
    // is therefore reset around each test, and its counters run on.
    static void SetUpTestSuite()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        service = std::make_unique<zoai::refservice::ZoRefServer>(config);
        std::string error;
        ASSERT_TRUE(service->start(error)) << error;
    }
    static void TearDownTestSuite()
    {
        service->stop();
        service.reset();
    }

    // The CA path has to be in the profile before the TLS settings are applied, and both come
    // before the engine that will use them. The base URL is known only once the suite's server
    // runs.
    void SetUp() override
    {
        ASSERT_TRUE(service);
        ZoHostProfile::instance().clear();
        ZoHostRuntime::installDefaultServices();
        ZoHostProfile::instance().setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        ASSERT_GE(ZoHostTls::applyToDefaultConfiguration(), 0);
        ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserverv5"), baseUrl());
        service->httpApi()->setKeyFault(ZoRefKeyFault::None);
        engine = std::make_unique<ZoAiChatClientImpl>(nullptr);
        manager = engine->rsaManagerInstance();
        // The releases come to the test; the engine's HTTP road is not part of this.
        QObject::disconnect(manager, &ZoAIRSAManager::sigPendingRequest, engine.get(), nullptr);
        // The manager is also the context object, so the connection ends with it and the lambda
        // cannot run for a manager that is gone.
        QObject::connect(manager, &ZoAIRSAManager::sigPendingRequest, manager,
            [this](
                const QList<ZoAiChat::RequestInfo>& requests, const QString& message, bool redo) {
                Release release { {}, message, redo };
                for (const ZoAiChat::RequestInfo& r : requests)
                    release.ids.append(r.requestId);
                releases.push_back(release);
            });
    }
    void TearDown() override
    {
        // The manager belongs to the engine, so the raw pointer is dead from here on. The engine
        // goes before the profile and the services it works with are reset.
        engine.reset();
        if (service)
            service->httpApi()->setKeyFault(ZoRefKeyFault::None);
        ZoHostProfile::instance().clear();
        ZoHostRuntime::installDefaultServices();
    }

    static QString baseUrl() { return QString::fromStdString(service->baseUrl()); }

    // Parks one request and waits for the release it causes. The count taken beforehand tells the
    // new release from earlier ones. After a time-out the result is an empty Release with redo
    // false, so no caller reads from an empty list.
    Release fetch()
    {
        ZoAiChat::RequestInfo request;
        request.requestId = QStringLiteral("parked-1");
        const std::size_t before = releases.size();
        manager->handleRequestOnInvalidRSA(request);
        EXPECT_TRUE(zoai::test::waitFor([&] { return releases.size() > before; }));
        return releases.size() > before ? releases.back() : Release {};
    }

    static std::unique_ptr<zoai::refservice::ZoRefServer> service;
    std::unique_ptr<ZoAiChatClientImpl> engine;
    ZoAIRSAManager* manager = nullptr;
    std::vector<Release> releases;
};

std::unique_ptr<zoai::refservice::ZoRefServer> RefService::service;

TEST_F(RefService, KeyManagerHoldsTheServiceKey)
{
    const Release release = fetch();
    // redo true is the good outcome: the key has arrived and the parked requests can be encrypted
    // with it.
    EXPECT_TRUE(release.redo);
    EXPECT_EQ(release.ids, QStringList { QStringLiteral("parked-1") });
    EXPECT_TRUE(manager->isValid());
    EXPECT_EQ(manager->rsaId(), QString::fromStdString(service->httpApi()->keyId()));
    EXPECT_EQ(manager->ttl(), 3600000);
    const QByteArray pem = service->httpApi()->publicKeyPem();
    // The field is the Base64 of the whole PEM text, boundaries included, and not the Base64 body
    // inside it. Decoding it once gives the PEM back.
    EXPECT_EQ(QByteArray::fromBase64(manager->publicKey().toLatin1()), pem);
    // publicKeyBody leaves the line breaks next to the boundaries, hence trimmed on both sides.
    // The breaks inside the body are compared as they are.
    EXPECT_EQ(publicKeyBody(manager->publicKey()).trimmed(),
        QString::fromLatin1(pem)
            .remove(QStringLiteral("-----BEGIN PUBLIC KEY-----"))
            .remove(QStringLiteral("-----END PUBLIC KEY-----"))
            .trimmed());
}

struct FaultRow
{
    const char* name;
    ZoRefKeyFault fault;
    bool redo;
    // Read for failing rows alone. It is a beginning, since the rest quotes data or error text
    // that varies.
    const char* messageStart;
};

void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// Runs the RefService fixture once per row, on the same server.
class KeyFaults : public RefService, public ::testing::WithParamInterface<FaultRow>
{
};

TEST_P(KeyFaults, EndTheFetch)
{
    service->httpApi()->setKeyFault(GetParam().fault);
    const Release release = fetch();
    EXPECT_EQ(release.redo, GetParam().redo);
    if (GetParam().redo) {
        EXPECT_TRUE(release.message.isEmpty()) << release.message.toStdString();
    } else {
        EXPECT_TRUE(release.message.startsWith(QString::fromUtf8(GetParam().messageStart)))
            << release.message.toStdString();
    }
    // A good fetch ends in status 0 and a failed one in 2, and isValid must agree with the status.
    EXPECT_EQ(manager->isValid(), GetParam().redo);
    EXPECT_EQ(manager->status(), GetParam().redo ? 0 : 2);
}

// A ttl sent as text is the one fault that is tolerated. The others end the fetch at different
// checks: the code, the ttl, the HTTP status, and a body without data. In the http500 row, 401 is
// Qt's number for its internal server error, not an HTTP status.
const FaultRow kFaultRows[] = {
    { "ttl_string", ZoRefKeyFault::TtlString, true, "" },
    { "code", ZoRefKeyFault::Code, false, "invalid response, code: [50001], data: [{\"id\":" },
    { "ttl0", ZoRefKeyFault::TtlZero, false,
        "invalid data in ttl or rsa id or public key, code: [0], data: [{" },
    { "http500", ZoRefKeyFault::Http500, false, "status: [500], err: [401: " },
    { "empty", ZoRefKeyFault::Empty, false, "invalid response, code: [0], data: [{}]" },
};

INSTANTIATE_TEST_SUITE_P(Service, KeyFaults, ::testing::ValuesIn(kFaultRows),
    [](const ::testing::TestParamInfo<FaultRow>& p) { return std::string(p.param.name); });

// The body, the wrapped key parameter and the encryption headers as the engine makes them are
// accepted by the service, and its encrypted answer decrypts with the request's key and nonce.
TEST_F(RefService, AesGcmChatRequestRoundTrip)
{
    // addEncryptionHeaders needs a valid key. Without this fetch it would end the request, as it
    // does for a manager that has none.
    ASSERT_TRUE(fetch().redo);
    ZoAiChat::RequestInfo request;
    request.requestId = QStringLiteral("1766412000000_7_0123456789ab");
    request.body = R"({"question":"how are you","sections":2})";
    std::vector<QJsonValue> results;
    engine->registerRequest(
        request,
        [&](QJsonValue v, bool) {
            results.push_back(v);
            return false;
        },
        60000);

    QByteArray body;
    // Comes before the headers, because it creates the key and nonce that the wrapped parameter
    // must carry. The service can read the body only if both calls used the same pair.
    ASSERT_TRUE(engine->encodeData(request, true, body));
    QNetworkRequest networkRequest(QUrl(baseUrl() + QStringLiteral("/aiapi/api/v1/chat")));
    networkRequest.setRawHeader("X-Client-Request-ID", request.requestId.toLatin1());
    ASSERT_TRUE(engine->addEncryptionHeaders(request, networkRequest));
    // The body is Base64 text and not JSON, although it holds JSON once decrypted.
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));

    QNetworkAccessManager network;
    QNetworkReply* reply = network.post(networkRequest, body);
    ASSERT_TRUE(zoai::test::waitFor([&] { return reply->isFinished(); }));
    // Read before the error check, so that the failure text can show what the service answered.
    const QByteArray unit = reply->readAll();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << unit.constData();
    reply->deleteLater();

    // An enableV5 answer: decrypted with the key and nonce that encodeData kept in the record.
    const ZoAiChat::StreamInfo* record = engine->findRequest(request.requestId);
    ASSERT_NE(record, nullptr);
    QJsonObject error;
    // The fields are passed one by one here, true selecting the key and nonce of the request over
    // the fixed key.
    const QJsonObject answer = decryptResponse(
        unit, &error, DecryptionKey { true, record->aesKey, record->aesNonce }, true);
    EXPECT_TRUE(error.isEmpty()) << QJsonDocument(error).toJson().constData() << unit.constData();
    EXPECT_EQ(answer.value(QStringLiteral("code")).toInt(-1), 0) << unit.constData();
    const QString content = answer.value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("content"))
                                .toString();
    // The answer repeats the question from the encrypted body, so this shows that the service
    // could read it, not just that it replied.
    EXPECT_TRUE(content.startsWith(QStringLiteral("You asked: how are you")))
        << content.toStdString();
    // The counter belongs to the shared server. It is 1 because no other test of the suite sends a
    // chat request; one that did would change this number.
    EXPECT_EQ(service->httpApi()->counters().v5Requests, 1u);
    // The request was posted directly and not by the engine, so the registered callback has
    // nothing to report.
    EXPECT_TRUE(results.empty());
}

} // namespace
