/*
 * Answers requests on the server thread's event loop: a GET for the key path returns the public
 * key, and a POST is opened, its JSON read and its answer built in full as a list of pieces before
 * anything is sent. Each piece carries a flag that says whether it waits for a release. Pacing
 * therefore lives outside the answer: setPacing runs a timer on the same thread that releases held
 * pieces, and unpaced answers hold none.
 */
#include "streamserver.h"

#include "zorefanswercipher.h"
#include "zorefcrypto.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>

namespace perf {

namespace {

const QByteArray kKeyPath = "/office/v5/commons/security/encryption/info";
// What a server's writes of a stream that is ready at once come to.
constexpr int kWriteBytes = 64 * 1024;

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes.
httptest::RawReply error(int status, const char* message)
{
    return httptest::RawReply::text(status,
        R"({"code":)" + QByteArray::number(status) + R"(,"msg":")" + message + R"("})",
        { { "Content-Type", "application/json" } });
}

// One HTTP chunk, its size in hexadecimal: 65536 bytes start with "10000". Empty input would give
// the chunk that ends the body.
QByteArray chunk(const QByteArray& bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

} // namespace

// The key is made before the server, whose thread can call answer() as soon as it listens, and is
// destroyed after that thread has stopped.
StreamServer::StreamServer()
    : key(zoai::refservice::ZoRefRsaKey::generate(2048))
    , server(QStringLiteral(ZOAI_TEST_CERT_DIR),
          [this](const httptest::RawRequest& request) { return answer(request); })
{ }

StreamServer::~StreamServer() = default;

httptest::RawReply StreamServer::answer(const httptest::RawRequest& request) const
{
    const QByteArray line = request.requestLine();
    if (line.startsWith("GET " + kKeyPath)) {
        const QJsonObject data { { QStringLiteral("ttl"), 3600000 },
            { QStringLiteral("id"), QStringLiteral("perf-key-1") },
            { QStringLiteral("public_key"), QString::fromLatin1(key->publicKeyPem().toBase64()) } };
        const QJsonObject body { { QStringLiteral("code"), 0 },
            { QStringLiteral("msg"), QStringLiteral("ok") }, { QStringLiteral("data"), data } };
        return httptest::RawReply::text(200, QJsonDocument(body).toJson(QJsonDocument::Compact),
            { { "Content-Type", "application/json" } });
    }
    if (!line.startsWith("POST "))
        return error(405, "only POST");

    zoai::refservice::ZoRefAnswerCipher cipher;
    QByteArray plain = request.body;
    if (request.hasHeader("X-Encryption-Algorithm")) {
        QByteArray wrapped, param, sealed;
        // A failed decode or unwrap yields an empty object, hence an empty key, which the size
        // check below turns into a 400.
        const QJsonObject p = QJsonDocument::fromJson(
            zoai::refservice::base64Decode(request.header("X-Encryption-Param"), wrapped)
                    && key->decrypt(wrapped, param)
                ? param
                : QByteArray())
                                  .object();
        cipher.kind = zoai::refservice::ZoRefAnswerCipher::Gcm;
        // The IV is the nonce's Base64 text, not the raw nonce.
        cipher.iv = p.value(QLatin1String("nonce")).toString().toLatin1();
        if (!zoai::refservice::base64Decode(
                p.value(QLatin1String("private_key")).toString().toLatin1(), cipher.key)
            || cipher.key.size() != 32 || !zoai::refservice::base64Decode(request.body, sealed)
            || !zoai::refservice::aesGcmDecrypt(cipher.key, cipher.iv, sealed, plain))
            return error(400, "cannot decrypt body");
    }
    const QJsonObject data = QJsonDocument::fromJson(plain).object();
    const std::string text = data.value(QLatin1String("text")).toString().toStdString();
    // Zero, negative or missing counts become 1, so there is always a last unit to mark as final.
    const int sections = qMax(1, data.value(QLatin1String("sections")).toInt(1));

    const bool paced = data.value(QLatin1String("serve")).toString() == QLatin1String("paced");
    httptest::RawReply reply;
    reply.pieces.append({ "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Transfer-Encoding: chunked\r\nX-Encryption-TTL: 3600\r\n\r\n",
        false });
    QByteArray events;
    events.reserve(paced ? 0 : sections * int(text.size() + 200));
    for (int seq = 1; seq <= sections; ++seq) {
        const QByteArray event = "data:"
            + QByteArray::fromStdString(
                zoai::refservice::unitBody(cipher, text, seq, seq == sections))
            + "\n\n";
        // The first event leaves with the headers; only later ones are held.
        if (paced)
            reply.pieces.append({ chunk(event), seq > 1 });
        else
            events += event;
    }
    // Cuts ignore event borders: 150000 bytes go out as 65536, 65536 and 18928. When paced, events
    // is empty and nothing is added.
    for (int at = 0; at < events.size(); at += kWriteBytes)
        reply.pieces.append({ chunk(events.mid(at, kWriteBytes)), false });
    // The end marker joins the last piece, so a paced stream needs no extra tick to finish.
    reply.pieces.last().bytes += "0\r\n\r\n";
    return reply;
}

void StreamServer::setPacing(int gapMs)
{
    // A QTimer must be started and stopped on its own thread. The call blocks, so calling it from
    // that thread would deadlock.
    server.onServer([this, gapMs](httptest::LoopbackHttpServer& s) {
        if (!pacer) {
            pacer = new QTimer(&s);
            pacer->setTimerType(Qt::PreciseTimer);
            // Each tick lets the next held piece of every waiting answer go.
            QObject::connect(pacer, &QTimer::timeout, &s, &httptest::LoopbackHttpServer::release);
        }
        if (gapMs > 0)
            pacer->start(gapMs);
        else
            pacer->stop();
    });
}

} // namespace perf
