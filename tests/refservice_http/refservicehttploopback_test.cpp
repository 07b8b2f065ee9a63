// The reference service's key service and chat API over loopback TLS, driven with
// QNetworkAccessManager the way the client drives them: signed fixed-key requests, AESGCM
// requests with an RSA-wrapped key, plain requests, event streams and the fault options.
#include "support/eventloop.h"
#include "zorefcrypto.h"
#include "zorefhttpapi.h"
#include "zorefhttpsign.h"
#include "zorefserver.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace zoai::refservice;

// These values go both into the server's configuration and into the requests, so the two sides
// agree by construction. The AES key is kept as Base64 and decoded before use, while the IV is
// used as its 16 literal characters, one AES block.
const char kAccessId[] = "abcdefghijklmnop";
const char kSecret[] = "0123456789abcdef0123456789abcdef";
const char kAesKey[] = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const char kAesIv[] = "0123456789abcdef";
const char kChatPath[] = "/aiapi/api/v1/chat";

// A copy of what the tests need from a reply, so that the reply object can be deleted before the
// checks run.
struct Answer
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentType;
    QByteArray ttl; ///< X-Encryption-TTL
    // Tells a missing header from one that was sent empty, which the value alone can't show.
    bool hasTtl = false;
};

struct Line
{
    QByteArray event; ///< the event line before it, if any
    QByteArray data;
};

// Text that is not a JSON object gives an empty object, and lookups in it give defaults. That is
// why checks that expect a code of 0 read it with toInt(-1): a broken body then shows as -1 and
// can't pass as success.
QJsonObject object(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

/// The data lines of an event stream, each with the event line that announced it.
std::vector<Line> streamLines(const QByteArray& body)
{
    std::vector<Line> out;
    QByteArray event;
    // Trimming removes carriage returns and turns separator lines into empty ones, which are
    // skipped. For example "event:heartbeat", "data:{A}", "", "data:{B}" becomes { heartbeat, {A}
    // } and { empty, {B} }.
    for (const QByteArray& raw : body.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith("event:")) {
            // Only the prefix is cut off, 6 characters here and 5 for "data:". A space after the
            // colon would stay in the value and fail the comparison with "heartbeat".
            event = line.mid(6);
        } else {
            // A line without a prefix is kept whole, so a plain JSON answer that follows
            // heartbeats, or a deliberately broken line, is still returned.
            out.push_back({ event, line.startsWith("data:") ? line.mid(5) : line });
            // An event name covers one data line only. Without the reset, a section after a
            // heartbeat would be counted as another heartbeat.
            event.clear();
        }
    }
    return out;
}

// All tests of the suite share one running server, while each test has its own network manager.
// State changed on the server, such as a fault or a rotated key id, therefore outlives the test
// that set it.
class RefHttpLoopbackTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);
        // The test CA is added to the process-wide default, next to the CAs already there.
        // Requests without a TLS configuration of their own take this default, so it has to be in
        // place before the first one is sent.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = ssl.caCertificates();
        cas += QSslCertificate::fromPath(certDir + QStringLiteral("/ca.pem"), QSsl::Pem);
        ssl.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(ssl);

        ZoRefServiceConfig config;
        config.certFile = QString(certDir + QStringLiteral("/server.pem")).toStdString();
        config.keyFile = QString(certDir + QStringLiteral("/server.key")).toStdString();
        config.http.accessId = kAccessId;
        config.http.secretKey = kSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        // No port is configured. url() asks the running server for its base address, so it can
        // only be used after start() has succeeded.
        server = new ZoRefServer(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // Runs even when a test stops at a fatal check, so a key fault can't leak into the next test.
    // A rotated key id is not undone; tests that encrypt under the service's key fetch the id
    // afresh.
    void TearDown() override { server->httpApi()->setKeyFault(ZoRefKeyFault::None); }

    static QUrl url(const QString& pathAndQuery)
    {
        return QUrl(QString::fromStdString(server->baseUrl()) + pathAndQuery);
    }

    // The request id matters where the service remembers earlier sends, as with key_rejected. Such
    // tests pass an id of their own in place of the shared default.
    static QNetworkRequest chatRequest(const QString& pathAndQuery = QString::fromLatin1(kChatPath),
        const QByteArray& requestId = "rid-1")
    {
        QNetworkRequest request(url(pathAndQuery));
        request.setRawHeader("X-Client-Request-ID", requestId);
        request.setRawHeader("Content-Type", "application/json");
        return request;
    }

    // Signs the request for exactly this body. It must be called after the URL is final and with
    // the bytes that will be sent, otherwise the service answers 401.
    static void sign(QNetworkRequest& request, const char* method, const QByteArray& body)
    {
        ZoRefSignedHeaders h;
        h.method = method;
        // path() leaves out the query, so query parameters are not part of what is signed here.
        h.path = request.url().path(QUrl::FullyEncoded).toStdString();
        // The date is read once and used for both the signature and the header. Two reads could
        // fall in different seconds and give a signature that doesn't match.
        h.date = httpDateNow();
        h.contentType = "application/json";
        h.contentMd5 = contentMd5(body.toStdString());
        h.clientType = "qel-pc";
        request.setRawHeader("Date", QByteArray::fromStdString(h.date));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Content-MD5", QByteArray::fromStdString(h.contentMd5));
        request.setRawHeader("X-Client-Type", "qel-pc");
        request.setRawHeader(
            "Authorization", QByteArray::fromStdString(buildAuthorization(kAccessId, kSecret, h)));
    }

    // Sends the request and runs the event loop until the reply is complete. Any method other than
    // "GET" is sent as a POST, and a body passed with "GET" is ignored.
    Answer send(const QNetworkRequest& request, const QByteArray& method = "POST",
        const QByteArray& body = {})
    {
        Answer answer;
        QNetworkReply* reply = method == "GET" ? nam.get(request) : nam.post(request, body);
        bool finished = false;
        // The body is collected as it arrives, so what came before a dropped connection is kept.
        // The reply is also the context object, so deleting it ends both connections before their
        // captured locals go out of scope.
        QObject::connect(
            reply, &QNetworkReply::readyRead, reply, [&] { answer.body += reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
            // Picks up bytes that are still buffered when the reply finishes.
            answer.body += reply->readAll();
            finished = true;
        });
        const bool done = zoai::test::waitFor([&] { return finished; }, 20000);
        EXPECT_TRUE(done);
        if (!done) {
            // Aborting emits finished while the captured locals are still alive, and leaves an
            // error in the reply for the lines below to copy.
            reply->abort();
        }
        // Without a received status line the attribute is invalid and toInt() gives 0, which
        // matches none of the expected statuses.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.contentType = reply->rawHeader("Content-Type");
        answer.hasTtl = reply->hasRawHeader("X-Encryption-TTL");
        answer.ttl = reply->rawHeader("X-Encryption-TTL");
        delete reply;
        return answer;
    }

    /// The key service's id and PEM public key.
    std::pair<QByteArray, QByteArray> fetchKey()
    {
        const Answer a = send(QNetworkRequest(url(QString::fromLatin1(ZoRefHttpApi::kKeyPath)
                                  + QStringLiteral("?app_key=ai"))),
            "GET");
        // The public key is PEM text wrapped once more in Base64, hence the decoding here. A
        // failed fetch gives an empty id and not an error, so callers may need to check it.
        const QJsonObject data = object(a.body).value(QStringLiteral("data")).toObject();
        return { data.value(QStringLiteral("id")).toString().toLatin1(),
            QByteArray::fromBase64(
                data.value(QStringLiteral("public_key")).toString().toLatin1()) };
    }

    /// An AESGCM request: fresh key and nonce, wrapped under the service's key.
    struct Sealed
    {
        QByteArray key;
        QByteArray iv; ///< the nonce's Base64 text
        QByteArray body;
    };
    // Encrypts data for one request and sets the headers that let the service open it. The result
    // must be kept, because the answer is encrypted under the same key and nonce. No signature is
    // added.
    Sealed sealV5(QNetworkRequest& request, const QJsonObject& data, const QByteArray& keyId,
        const QByteArray& pem)
    {
        Sealed s;
        s.key.resize(32);
        QByteArray nonce(16, '\0');
        // fillRange counts 32-bit words, not bytes: 8 words fill the 32-byte AES-256 key and 4
        // fill the 16-byte nonce. Both buffers must have their full size before this.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(s.key.data()), 8);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
        // The cipher's IV is the nonce's Base64 text, 24 characters, and not the 16 raw bytes. The
        // same text goes into the wrapped parameters, so both sides use the same IV.
        s.iv = nonce.toBase64();
        QJsonObject param;
        param.insert(QStringLiteral("nonce"), QString::fromLatin1(s.iv));
        // Despite its name, this entry carries the symmetric AES key, as Base64.
        param.insert(QStringLiteral("private_key"), QString::fromLatin1(s.key.toBase64()));
        QByteArray wrapped;
        // RSA-OAEP encrypts a single short block. The JSON with a 24-character nonce and a
        // 44-character key is 97 bytes, so it carries these two values while the body itself goes
        // through AES.
        EXPECT_TRUE(rsaOaepEncrypt(pem, compact(param), wrapped));
        QByteArray cipher;
        EXPECT_TRUE(aesGcmEncrypt(s.key, s.iv, compact(data), cipher));
        s.body = cipher.toBase64();
        request.setRawHeader("X-Encryption-Algorithm", "AESGCM");
        request.setRawHeader("X-Encryption-Param", wrapped.toBase64());
        request.setRawHeader("X-Encryption-App-Key", "ai");
        // Names the key pair that wrapped the parameters. The service refuses an id that is not
        // its current one, even when the public key used is right.
        request.setRawHeader("X-Encryption-ID", keyId);
        return s;
    }

    static QJsonObject openGcm(const Sealed& s, const QJsonValue& data)
    {
        QByteArray plain;
        // GCM authenticates the data, so an answer made under another key or nonce fails here and
        // doesn't come back as garbage.
        EXPECT_TRUE(
            aesGcmDecrypt(s.key, s.iv, QByteArray::fromBase64(data.toString().toLatin1()), plain));
        return object(plain);
    }

    static QByteArray fixedKey() { return QByteArray::fromBase64(kAesKey); }

    static ZoRefServer* server;
    QNetworkAccessManager nam;
};

ZoRefServer* RefHttpLoopbackTest::server = nullptr;

TEST_F(RefHttpLoopbackTest, KeyServiceAnswersAndFaults)
{
    const auto api = server->httpApi();
    struct Case
    {
        const char* name;
        ZoRefKeyFault fault;
        int status;
        int code;
        bool emptyBody;
    };
    // A fault can show in the HTTP status, in the code of the body or in the ttl alone. The "code"
    // row keeps status 200 and a full data object, so only the body's code reveals it.
    const Case cases[] = {
        { "none", ZoRefKeyFault::None, 200, 0, false },
        { "code", ZoRefKeyFault::Code, 200, 50001, false },
        { "ttl0", ZoRefKeyFault::TtlZero, 200, 0, false },
        { "ttl_string", ZoRefKeyFault::TtlString, 200, 0, false },
        { "http500", ZoRefKeyFault::Http500, 500, 500, false },
        { "empty", ZoRefKeyFault::Empty, 200, 0, true },
        { "rotate", ZoRefKeyFault::Rotate, 200, 0, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the fault is set, so that a rotation is noticed whether it happens on
        // setting the fault or on answering.
        const std::string idBefore = api->keyId();
        api->setKeyFault(c.fault);
        const Answer a = send(QNetworkRequest(url(QString::fromLatin1(ZoRefHttpApi::kKeyPath)
                                  + QStringLiteral("?app_key=ai"))),
            "GET");
        EXPECT_EQ(a.status, c.status);
        // The empty answer still has status 200. There is nothing to parse, so the remaining
        // checks are skipped.
        if (c.emptyBody) {
            EXPECT_TRUE(a.body.isEmpty());
            continue;
        }
        const QJsonObject root = object(a.body);
        EXPECT_EQ(root.value(QStringLiteral("code")).toInt(-1), c.code);
        if (c.fault == ZoRefKeyFault::Http500)
            continue;
        const QJsonObject data = root.value(QStringLiteral("data")).toObject();
        const QJsonValue ttl = data.value(QStringLiteral("ttl"));
        // Each branch also checks the JSON type. toInt(-1) tells a real 0 from a missing ttl, and
        // toString() is empty for a number, so the string row passes only when the value really is
        // text. The normal 3,600,000 ms is one hour.
        if (c.fault == ZoRefKeyFault::TtlZero)
            EXPECT_EQ(ttl.toInt(-1), 0);
        else if (c.fault == ZoRefKeyFault::TtlString)
            EXPECT_EQ(ttl.toString(), QStringLiteral("3600000"));
        else
            EXPECT_EQ(ttl.toDouble(), 3600000.0);
        const std::string id = data.value(QStringLiteral("id")).toString().toStdString();
        EXPECT_EQ(id, api->keyId());
        // Holds in both directions: the id changes in the rotate row and must stay the same in
        // every other row checked here.
        EXPECT_EQ(id != idBefore, c.fault == ZoRefKeyFault::Rotate);
        EXPECT_EQ(
            QByteArray::fromBase64(data.value(QStringLiteral("public_key")).toString().toLatin1()),
            api->publicKeyPem());
    }
    // The last row leaves Rotate set. Clearing it makes the unknown app_key the only reason for
    // the 400.
    api->setKeyFault(ZoRefKeyFault::None);
    EXPECT_EQ(send(QNetworkRequest(url(
                       QString::fromLatin1(ZoRefHttpApi::kKeyPath) + QStringLiteral("?app_key=x"))),
                  "GET")
                  .status,
        400);
}

TEST_F(RefHttpLoopbackTest, SignedFixedKeyRequestGetsAnEncryptedJsonAnswer)
{
    QByteArray plainBody = R"({"question":"one two three","sections":2})";
    QByteArray cipher;
    // The body is encrypted first, then turned into Base64, then signed. The signature covers the
    // Base64 text that travels, not the question inside it.
    ASSERT_TRUE(aesCbcEncrypt(fixedKey(), kAesIv, plainBody, cipher));
    const QByteArray body = cipher.toBase64();
    QNetworkRequest request = chatRequest();
    sign(request, "post", body);
    const Answer a = send(request, "POST", body);
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(a.contentType, "application/json");
    // The answer ends in a newline by default; the no_final_newline option tested further down
    // removes it.
    EXPECT_TRUE(a.body.endsWith("}\n"));
    EXPECT_TRUE(a.hasTtl);
    const QJsonObject root = object(a.body);
    EXPECT_EQ(root.value(QStringLiteral("code")).toInt(-1), 0);
    // A string here means the data is encrypted; in a plain answer it is an object.
    ASSERT_TRUE(root.value(QStringLiteral("data")).isString());
    QByteArray plain;
    ASSERT_TRUE(aesCbcDecrypt(fixedKey(), kAesIv,
        QByteArray::fromBase64(root.value(QStringLiteral("data")).toString().toLatin1()), plain));
    const QJsonObject data = object(plain);
    // The unencrypted JSON answer joins its sections with a line break. The space that begins the
    // second section in a stream is gone.
    EXPECT_EQ(data.value(QStringLiteral("content")).toString(),
        QStringLiteral("You asked: one two three\nIt has 3 words and 13 characters."));
    // The whole answer is one unit, so it is both the first and the last.
    EXPECT_EQ(data.value(QStringLiteral("content_seq")).toInt(), 1);
    EXPECT_TRUE(data.value(QStringLiteral("msg_finished")).toBool());

    // A plain JSON body, signed: a plain answer.
    QNetworkRequest plainRequest = chatRequest();
    sign(plainRequest, "post", plainBody);
    const Answer p = send(plainRequest, "POST", plainBody);
    ASSERT_EQ(p.status, 200);
    EXPECT_TRUE(object(p.body).value(QStringLiteral("data")).isObject());

    // The signature covers the body that is sent.
    QNetworkRequest tampered = chatRequest();
    sign(tampered, "post", body);
    // The Content-MD5 header still describes the shorter body. The service therefore reports the
    // digest code 40113 and not the signature code 40114.
    const Answer t = send(tampered, "POST", body + "AAAA");
    EXPECT_EQ(t.status, 401);
    EXPECT_EQ(object(t.body).value(QStringLiteral("code")).toInt(), 40113);

    // A signed GET takes its data from the query and is answered under the fixed key.
    QNetworkRequest get = chatRequest(
        QString::fromLatin1(kChatPath) + QStringLiteral("?question=hello&sections=1"));
    // A GET is signed with the digest of an empty body, and the question in the query is outside
    // the signature.
    sign(get, "get", QByteArray());
    const Answer g = send(get, "GET");
    ASSERT_EQ(g.status, 200) << g.body.toStdString();
    ASSERT_TRUE(aesCbcDecrypt(fixedKey(), kAesIv,
        QByteArray::fromBase64(object(g.body).value(QStringLiteral("data")).toString().toLatin1()),
        plain));
    EXPECT_EQ(object(plain).value(QStringLiteral("content")).toString(),
        QStringLiteral("You asked: hello"));
}

TEST_F(RefHttpLoopbackTest, WrongSignaturesAreRefusedWith401)
{
    const QByteArray body = R"({"question":"q"})";
    struct Case
    {
        const char* name;
        QByteArray header;
        QByteArray value;
        int code;
    };
    // Each row replaces one header of a correctly signed request. A known access id with a foreign
    // signature gives 40114 and an unknown id gives 40112. The changed date also gives 40114,
    // because the signature was computed over the earlier date.
    const Case cases[] = {
        { "other secret", "Authorization", "QEL:abcdefghijklmnop:bm90IGEgc2lnbmF0dXJl", 40114 },
        { "other access id", "Authorization", "QEL:zzzzzzzzzzzzzzzz:bm90IGEgc2lnbmF0dXJl", 40112 },
        { "date changed after signing", "Date", "Mon, 01 Jan 2024 00:00:00 GMT", 40114 },
        { "no client type", "X-Client-Type", "", 40111 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkRequest request = chatRequest();
        sign(request, "post", body);
        // Must come after sign(), which would otherwise overwrite the changed header.
        request.setRawHeader(c.header, c.value);
        const Answer a = send(request, "POST", body);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(object(a.body).value(QStringLiteral("code")).toInt(), c.code);
        EXPECT_FALSE(object(a.body).value(QStringLiteral("msg")).toString().isEmpty());
    }
    // Unsigned and not plain JSON: refused as well.
    EXPECT_EQ(send(chatRequest(), "POST", "bm90IGpzb24=").status, 401);
}

TEST_F(RefHttpLoopbackTest, AesGcmStreamWithHeartbeats)
{
    const auto [keyId, pem] = fetchKey();
    ASSERT_FALSE(keyId.isEmpty());
    // No section count is given, so the default of three applies. With a beat every 30 ms, a pause
    // of 70 ms has room for beats at 30 and 60 ms.
    QJsonObject data { { QStringLiteral("question"), QStringLiteral("red green") },
        { QStringLiteral("stream"), true }, { QStringLiteral("heartbeat_ms"), 30 },
        { QStringLiteral("delay_ms"), 70 } };
    QNetworkRequest request = chatRequest(QString::fromLatin1(kChatPath), "rid-stream");
    const Sealed sealed = sealV5(request, data, keyId, pem);
    const Answer a = send(request, "POST", sealed.body);
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(a.contentType, "text/event-stream");
    EXPECT_TRUE(a.hasTtl);
    // The header counts seconds, unlike the ttl of the key service, which counts milliseconds.
    // More than 3000 means over 50 minutes are left.
    EXPECT_GT(a.ttl.toInt(), 3000);

    int heartbeats = 0;
    std::vector<QJsonObject> sections;
    for (const Line& line : streamLines(a.body)) {
        if (line.event == "heartbeat") {
            // Heartbeats are plain JSON even in an encrypted stream. They echo the request id,
            // which ties them to this request.
            const QJsonObject beat = object(line.data);
            EXPECT_EQ(
                beat.value(QStringLiteral("request_id")).toString(), QStringLiteral("rid-stream"));
            EXPECT_TRUE(beat.value(QStringLiteral("stream")).toBool());
            EXPECT_TRUE(
                beat.value(QStringLiteral("time")).toString().endsWith(QStringLiteral(" GMT")));
            ++heartbeats;
            continue;
        }
        const QJsonObject unit = object(line.data);
        // The code stays outside the encryption, and only the data of each section is sealed. All
        // sections open with the one key and nonce of the request.
        EXPECT_EQ(unit.value(QStringLiteral("code")).toInt(-1), 0);
        ASSERT_TRUE(unit.value(QStringLiteral("data")).isString()) << line.data.toStdString();
        sections.push_back(openGcm(sealed, unit.value(QStringLiteral("data"))));
    }
    EXPECT_GE(heartbeats, 4); // one first, then at least one in each 70 ms pause
    // Fatal, because the loop below indexes exactly three sections.
    ASSERT_EQ(sections.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Numbering starts at 1 and only the last section is marked finished, so the flags read
        // false, false, true.
        EXPECT_EQ(sections[i].value(QStringLiteral("content_seq")).toInt(), i + 1);
        EXPECT_EQ(sections[i].value(QStringLiteral("msg_finished")).toBool(), i == 2);
    }
    EXPECT_EQ(sections[0].value(QStringLiteral("content")).toString(),
        QStringLiteral("You asked: red green"));
    // In a stream the leading space is kept, so a client can append sections as they come.
    EXPECT_EQ(sections[2].value(QStringLiteral("content")).toString(),
        QStringLiteral(" Backwards it reads: green red"));
}

TEST_F(RefHttpLoopbackTest, AesGcmKeyRejections)
{
    const auto [keyId, pem] = fetchKey();
    const QJsonObject question { { QStringLiteral("question"), QStringLiteral("q") } };

    // An id the service no longer holds.
    QNetworkRequest stale = chatRequest();
    // Only the id is wrong; the public key is the current one. The refusal therefore depends on
    // the id and not on a failed decryption.
    const Sealed s1 = sealV5(stale, question, keyId + "-old", pem);
    Answer a = send(stale, "POST", s1.body);
    // A rejected key is reported with HTTP 200 and a code in the body, so a client that looks only
    // at the status would miss it.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(object(a.body).value(QStringLiteral("code")).toInt(), ZoRefHttpApi::kKeyRejected);

    // key_rejected: 1 refuses the first send of a request id only.
    QJsonObject once = question;
    once.insert(QStringLiteral("key_rejected"), 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Both attempts use the same request id, because the service counts refusals per id. The
        // first send gets kKeyRejected and the second code 0.
        QNetworkRequest request = chatRequest(QString::fromLatin1(kChatPath), "rid-once");
        // Each attempt is sealed with a new key and nonce, so the answer must be opened with the
        // Sealed of the same attempt.
        const Sealed s = sealV5(request, once, keyId, pem);
        a = send(request, "POST", s.body);
        const QJsonObject root = object(a.body);
        EXPECT_EQ(root.value(QStringLiteral("code")).toInt(),
            attempt == 0 ? ZoRefHttpApi::kKeyRejected : 0);
        if (attempt == 1) {
            EXPECT_EQ(openGcm(s, root.value(QStringLiteral("data")))
                          .value(QStringLiteral("content_seq"))
                          .toInt(),
                1);
        }
    }

    // After a rotation the old id is refused.
    server->httpApi()->rotateKeyId();
    // keyId and pem were fetched at the start of the test, so they now belong to the previous id.
    // The new id stays in force on the shared server.
    QNetworkRequest rotated = chatRequest();
    const Sealed s2 = sealV5(rotated, question, keyId, pem);
    EXPECT_EQ(object(send(rotated, "POST", s2.body).body).value(QStringLiteral("code")).toInt(),
        ZoRefHttpApi::kKeyRejected);
}

TEST_F(RefHttpLoopbackTest, FaultOptionsOnPlainRequests)
{
    struct Case
    {
        const char* name;
        QByteArray data;
        std::function<void(const Answer&)> check;
    };
    // Each row pairs a request body with a check of its own. The faults are asked for inside the
    // body, so they end with their request and need no reset on the server.
    const Case cases[] = {
        { "http_status", R"({"http_status":503})",
            [](const Answer& a) {
                EXPECT_EQ(a.status, 503);
                EXPECT_EQ(object(a.body).value(QStringLiteral("code")).toInt(), 503);
            } },
        { "empty", R"({"empty":true})",
            [](const Answer& a) {
                // No body comes with this 500, unlike http_status, which sends a JSON body
                // repeating its status as the code.
                EXPECT_EQ(a.status, 500);
                EXPECT_TRUE(a.body.isEmpty());
            } },
        { "key_rejected", R"({"key_rejected":true})",
            [](const Answer& a) {
                EXPECT_EQ(a.status, 200);
                EXPECT_EQ(object(a.body).value(QStringLiteral("code")).toInt(),
                    ZoRefHttpApi::kKeyRejected);
            } },
        { "no_final_newline", R"({"question":"q","no_final_newline":true})",
            [](const Answer& a) {
                EXPECT_EQ(a.status, 200);
                EXPECT_TRUE(a.body.endsWith('}'));
                EXPECT_EQ(object(a.body).value(QStringLiteral("code")).toInt(-1), 0);
            } },
        { "bad_line", R"({"question":"q","stream":true,"bad_line":true})",
            [](const Answer& a) {
                const auto lines = streamLines(a.body);
                // Three default sections plus the bad line make four. A fatal check inside a
                // lambda leaves only that lambda, so the rows after it still run.
                ASSERT_EQ(lines.size(), 4u);
                EXPECT_FALSE(object(lines[0].data).isEmpty());
                EXPECT_EQ(lines[1].data, "this line is not JSON");
            } },
        { "drop", R"({"question":"q","stream":true,"drop":true})",
            [](const Answer& a) {
                // The connection breaks in mid-stream. The first section has already arrived and
                // stays readable, while the third, the one with "Backwards", never comes.
                EXPECT_NE(a.error, QNetworkReply::NoError);
                EXPECT_TRUE(a.body.contains("You asked: q"));
                EXPECT_FALSE(a.body.contains("Backwards"));
            } },
        { "drop, JSON", R"({"question":"q","drop":true})",
            [](const Answer& a) {
                EXPECT_NE(a.error, QNetworkReply::NoError);
            } },
        { "encryption_ttl", R"({"question":"q","encryption_ttl":0})",
            [](const Answer& a) {
                // A ttl of 0 still sends the header. A client can therefore tell "expired now"
                // from "no ttl given".
                EXPECT_TRUE(a.hasTtl);
                EXPECT_EQ(a.ttl, "0");
            } },
        { "heartbeats before a JSON answer", R"({"question":"q","heartbeat_ms":20,"delay_ms":50})",
            [](const Answer& a) {
                const auto lines = streamLines(a.body);
                // A beat every 20 ms during a 50 ms delay gives at least two heartbeats, and the
                // answer makes the third line.
                ASSERT_GE(lines.size(), 3u);
                for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                    EXPECT_EQ(lines[i].event, "heartbeat");
                    // The default is true, so a heartbeat without a stream field fails instead of
                    // passing as false.
                    EXPECT_FALSE(
                        object(lines[i].data).value(QStringLiteral("stream")).toBool(true));
                }
                // The answer is the only line without an event name, which is how a client tells
                // it from the heartbeats.
                EXPECT_TRUE(lines.back().event.isEmpty());
                EXPECT_TRUE(object(lines.back().data)
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("msg_finished"))
                                .toBool());
            } },
        { "plain stream", R"({"question":"q","stream":true,"sections":5})",
            [](const Answer& a) {
                const auto lines = streamLines(a.body);
                ASSERT_EQ(lines.size(), 5u);
                EXPECT_TRUE(object(lines[4].data)
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("msg_finished"))
                                .toBool());
                // The blank line closes the last event. Without it, an event-stream parser would
                // not deliver that event.
                EXPECT_TRUE(a.body.endsWith("\n\n"));
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unsigned plain JSON: what a client sends for requests it does not encrypt.
        c.check(send(chatRequest(), "POST", c.data));
    }
    // Only the configured paths belong to the API.
    EXPECT_EQ(send(chatRequest(QStringLiteral("/aiapi/api/v1/other")), "POST", "{}").status, 404);
}

} // namespace

namespace {

// With payload encryption off (an intranet deployment) signed requests are plain both ways.
TEST(RefHttpPlainServiceTest, EncryptionOffAnswersPlainAndRefusesCipherText)
{
    const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);
    ZoRefServiceConfig config;
    config.certFile = QString(certDir + QStringLiteral("/server.pem")).toStdString();
    config.keyFile = QString(certDir + QStringLiteral("/server.key")).toStdString();
    config.http.accessId = kAccessId;
    config.http.secretKey = kSecret;
    config.http.aesKeyBase64 = kAesKey;
    config.http.aesIv = kAesIv;
    config.http.encryption = false;
    // An unusual value, so that finding it in the header proves it came from this configuration
    // and not from a default.
    config.http.encryptionTtlSeconds = 77;
    ZoRefServer server(config);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // The CA is set on each request through this copy, so the test also works when run alone,
    // without the fixture that changes the process default.
    ssl.setCaCertificates(
        ssl.caCertificates() + QSslCertificate::fromPath(certDir + QStringLiteral("/ca.pem")));
    QNetworkAccessManager nam;
    auto send = [&](const QByteArray& pathAndQuery, const QByteArray& body) {
        QNetworkRequest request(
            QUrl(QString::fromStdString(server.baseUrl()) + QString::fromLatin1(pathAndQuery)));
        request.setSslConfiguration(ssl);
        ZoRefSignedHeaders h;
        // A null array selects GET here and where the request is sent below. An empty but non-null
        // array would be signed and sent as a POST.
        h.method = body.isNull() ? "get" : "post";
        h.path = request.url().path(QUrl::FullyEncoded).toStdString();
        h.date = httpDateNow();
        h.contentType = "application/json";
        h.contentMd5 = contentMd5(body.toStdString());
        h.clientType = "qel-pc";
        request.setRawHeader("Date", QByteArray::fromStdString(h.date));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Content-MD5", QByteArray::fromStdString(h.contentMd5));
        request.setRawHeader("X-Client-Type", "qel-pc");
        request.setRawHeader(
            "Authorization", QByteArray::fromStdString(buildAuthorization(kAccessId, kSecret, h)));
        QNetworkReply* reply = body.isNull() ? nam.get(request) : nam.post(request, body);
        // Nothing reads the reply before it finishes, so the single readAll() below returns the
        // whole body.
        EXPECT_TRUE(zoai::test::waitFor([&] { return reply->isFinished(); }, 20000));
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        a.ttl = reply->rawHeader("X-Encryption-TTL");
        delete reply;
        return a;
    };

    const Answer get = send(QByteArray(kChatPath) + "?question=hi&sections=1", QByteArray());
    ASSERT_EQ(get.status, 200) << get.body.toStdString();
    // The data is a plain object here, while the same kind of signed GET is answered with cipher
    // text when encryption is on.
    EXPECT_EQ(object(get.body)
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("content"))
                  .toString(),
        QStringLiteral("You asked: hi"));
    EXPECT_EQ(get.ttl, "77");

    QByteArray cipher;
    ASSERT_TRUE(
        aesCbcEncrypt(QByteArray::fromBase64(kAesKey), kAesIv, R"({"question":"q"})", cipher));
    // The cipher text is valid under the configured key and correctly signed. The answer is
    // therefore 400 with 40003 and not a 401: the signature is accepted and the encrypted form is
    // refused.
    const Answer sealed = send(kChatPath, cipher.toBase64());
    EXPECT_EQ(sealed.status, 400);
    EXPECT_EQ(object(sealed.body).value(QStringLiteral("code")).toInt(), 40003);
}

bool writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    // True only when every byte was accepted. The file is closed on return, which flushes it
    // before the process under test is started.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The process takes its secrets from files and its options from flags, and prints none of them.
TEST(RefHttpExecutableTest, FlagsAndSecretsFromFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);
    // Each secret file ends in a newline, as an editor would leave it. The signed request further
    // down succeeds only if the process doesn't take that newline as part of the secret.
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("id")), QByteArray(kAccessId) + "\n"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("secret")), QByteArray(kSecret) + "\n"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("aeskey")), QByteArray(kAesKey) + "\n"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("aesiv")), QByteArray(kAesIv) + "\n"));
    // No port is passed to the process. It writes the one it listens on into this file, and the
    // file's appearance tells the test that it can connect.
    const QString portFile = dir.filePath(QStringLiteral("port"));

    QProcess process;
    process.setProgram(QStringLiteral(ZOAI_REFSERVICE_BIN));
    process.setArguments({ QStringLiteral("--cert"), certDir + QStringLiteral("/server.pem"),
        QStringLiteral("--key"), certDir + QStringLiteral("/server.key"),
        QStringLiteral("--port-file"), portFile, QStringLiteral("--http-access-id-file"),
        dir.filePath(QStringLiteral("id")), QStringLiteral("--http-secret-key-file"),
        dir.filePath(QStringLiteral("secret")), QStringLiteral("--aes-key-file"),
        dir.filePath(QStringLiteral("aeskey")), QStringLiteral("--aes-iv-file"),
        dir.filePath(QStringLiteral("aesiv")), QStringLiteral("--encryption"), QStringLiteral("on"),
        QStringLiteral("--key-ttl-ms"), QStringLiteral("5000"), QStringLiteral("--api-path"),
        QStringLiteral("/v9/talk") });
    process.start();
    ASSERT_TRUE(process.waitForStarted(10000));
    // The error output is read only when the wait fails, so after a normal start it is still
    // complete for the check at the end.
    ASSERT_TRUE(zoai::test::waitFor([&] { return QFile::exists(portFile); }, 15000))
        << process.readAllStandardError().toStdString();
    QFile file(portFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray base = "https://127.0.0.1:" + file.readAll().trimmed();

    QNetworkAccessManager nam;
    auto get = [&](const QNetworkRequest& request, const QByteArray& body) {
        QNetworkReply* reply = body.isNull() ? nam.get(request) : nam.post(request, body);
        EXPECT_TRUE(zoai::test::waitFor([&] { return reply->isFinished(); }, 20000));
        const QByteArray answer = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return std::make_pair(status, answer);
    };
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(
        ssl.caCertificates() + QSslCertificate::fromPath(certDir + QStringLiteral("/ca.pem")));
    // The 5000 expected below comes from --key-ttl-ms, so this request shows that the flag reaches
    // the key service.
    QNetworkRequest keyRequest(
        QUrl(QString::fromLatin1(base + ZoRefHttpApi::kKeyPath + "?app_key=ai")));
    keyRequest.setSslConfiguration(ssl);
    const auto key = get(keyRequest, QByteArray());
    EXPECT_EQ(key.first, 200);
    EXPECT_EQ(object(key.second)
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("ttl"))
                  .toInt(),
        5000);

    QByteArray cipher;
    ASSERT_TRUE(
        aesCbcEncrypt(QByteArray::fromBase64(kAesKey), kAesIv, R"({"question":"q"})", cipher));
    const QByteArray body = cipher.toBase64();
    // The flag gave "/v9/talk", and the request puts "/any" in front of it. The API path is thus
    // matched as a suffix.
    QNetworkRequest chat(QUrl(QString::fromLatin1(base + "/any/v9/talk")));
    chat.setSslConfiguration(ssl);
    ZoRefSignedHeaders h;
    h.method = "post";
    // Written by hand, so it has to equal the path of the URL above, prefix included, or the
    // signature won't match.
    h.path = "/any/v9/talk";
    h.date = httpDateNow();
    h.contentType = "application/json";
    h.contentMd5 = contentMd5(body.toStdString());
    h.clientType = "qel-pc";
    chat.setRawHeader("Date", QByteArray::fromStdString(h.date));
    chat.setRawHeader("Content-Type", "application/json");
    chat.setRawHeader("Content-MD5", QByteArray::fromStdString(h.contentMd5));
    chat.setRawHeader("X-Client-Type", "qel-pc");
    chat.setRawHeader(
        "Authorization", QByteArray::fromStdString(buildAuthorization(kAccessId, kSecret, h)));
    const auto answer = get(chat, body);
    EXPECT_EQ(answer.first, 200) << answer.second.toStdString();
    // A string means cipher text, which shows that --encryption on and the AES files took effect.
    EXPECT_TRUE(object(answer.second).value(QStringLiteral("data")).isString());
    QNetworkRequest defaultPath(QUrl(QString::fromLatin1(base + kChatPath)));
    defaultPath.setSslConfiguration(ssl);
    EXPECT_EQ(get(defaultPath, "{}").first, 404) << "--api-path replaces the default suffix";

    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    // Both channels are read after the process has ended, so text printed during shutdown is
    // covered too.
    const QByteArray output = process.readAllStandardError() + process.readAllStandardOutput();
    // Shows that output was really captured. Without it, the search for secrets below would also
    // pass on an empty text.
    EXPECT_TRUE(output.contains("key service")) << output.toStdString();
    for (const char* secret : { kAccessId, kSecret, kAesKey, kAesIv })
        EXPECT_FALSE(output.contains(secret)) << "printed a secret";
}

} // namespace
