// AESGCM requests (enable_v5): the key fetch, requests parked while it runs, the service refusing
// a request's key, and the key lifetime that answers report. The scripted server plays the key
// service with an RSA key pair of its own and unwraps every request's key as the service would.
#include "host/jsonhelper.h"
#include "httptestsupport.h"
#include "security/aescipher.h"
#include "security/zoairsamanager.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

// The code with which the scripted service refuses a request's key. The client answers it with one
// more attempt, and a second refusal goes to the caller.
constexpr int kKeyRejected = 401426002;

// Plays the key service's side of the exchange: the client wraps each request's key with the
// public half, and unwrap opens it with the private half.
struct KeyService
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    QString publicKeyField; ///< Base64 of the PEM document

    KeyService()
    {
        privateKey.GenerateRandomWithKeySize(rng, 2048);
        CryptoPP::RSA::PublicKey publicKey(privateKey);
        std::string der;
        // The sink writes into der by reference, so der is filled once DEREncode returns.
        CryptoPP::StringSink sink(der);
        publicKey.DEREncode(sink);
        const QByteArray body = QByteArray::fromStdString(der).toBase64();
        QByteArray pem = "-----BEGIN PUBLIC KEY-----\n";
        // PEM text is broken into lines of 64 characters; mid simply returns what is left for the
        // last, shorter line.
        for (int i = 0; i < body.size(); i += 64)
            pem += body.mid(i, 64) + "\n";
        pem += "-----END PUBLIC KEY-----\n";
        // The whole PEM document is encoded once more, so a client has to undo Base64 twice: once
        // to get the PEM text, once for the key inside it.
        publicKeyField = QString::fromLatin1(pem.toBase64());
    }

    /// The request's AES key and nonce as the client wrapped them; empty when unwrapping fails.
    QJsonObject unwrap(const QByteArray& param)
    {
        // Requests without a wrapped key arrive here too, for instance those sent with the fixed
        // key. Their empty input makes the decryption throw, and an empty object keeps the server
        // script running.
        try {
            // Padding and hash must match what the client wraps with; any other choice makes each
            // unwrap fail.
            CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor decryptor(privateKey);
            const std::string cipher = QByteArray::fromBase64(param).toStdString();
            std::string plain;
            // The source pushes all its input through at once, and each stage owns the one
            // attached to it, so the objects made with new need no delete here.
            CryptoPP::StringSource source(cipher, true,
                new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(plain)));
            return JsonHelper::convertByteArrayToQJson(QByteArray::fromStdString(plain));
        } catch (const CryptoPP::Exception&) {
            return {};
        }
    }
};

/// One chat request as the service understood it.
struct ChatSeen
{
    ReceivedRequest request;
    QJsonObject param; ///< {"nonce", "private_key"}
    QByteArray plainBody;
};

// One responder plays both the key endpoint and the chat endpoint. Tests steer it through the
// fields at the end of the class and read the results from keyFetches and chats. Those fields
// start anew for each test, while the RSA pair is shared by the suite.
class AesGcmRequests : public HttpFixture
{
protected:
    // Generating an RSA pair is slow, so it happens once per suite. EncryptionTtl inherits this
    // and gets a pair of its own, which is why the teardown resets the pointer.
    static void SetUpTestSuite() { keys = new KeyService; }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }

    void SetUp() override
    {
        HttpFixture::SetUp();
        server->responder = [this](const ReceivedRequest& request) {
            return respond(request);
        };
    }

    ScriptedReply respond(const ReceivedRequest& request)
    {
        if (request.target.contains("/office/v5/commons/security/encryption/info")) {
            // The counter also numbers the key ids: the first fetch hands out "kid-1", the next
            // "kid-2", so a request's header shows which fetch its key came from.
            ++keyFetches;
            if (keyFetchStatus != 200)
                return ScriptedReply::json(
                    keyFetchStatus, R"({"code":1,"msg":"key service down"})");
            const QJsonObject data { { QStringLiteral("ttl"), 3600000 },
                { QStringLiteral("id"), QStringLiteral("kid-%1").arg(keyFetches) },
                { QStringLiteral("public_key"), keys->publicKeyField } };
            ScriptedReply reply
                = ScriptedReply::head(200, { { "Content-Type", "application/json" } });
            // A slow key service: requests that arrive meanwhile wait for this fetch.
            reply.then(compact({ { QStringLiteral("code"), 0 },
                           { QStringLiteral("msg"), QStringLiteral("ok") },
                           { QStringLiteral("data"), data } }),
                100);
            return reply;
        }
        // Any target other than the key endpoint counts as a chat, so a test that needs plain
        // answers has to install its own responder.
        ChatSeen seen;
        seen.request = request;
        seen.param = keys->unwrap(request.header("X-Encryption-Param"));
        // The AES key travels as Base64 inside the unwrapped JSON, while the nonce is used as its
        // plain characters.
        const QByteArray key = QByteArray::fromBase64(
            seen.param.value(QStringLiteral("private_key")).toString().toLatin1());
        const QByteArray iv = seen.param.value(QStringLiteral("nonce")).toString().toLatin1();
        // Without a wrapped key both key and iv are empty and plainBody says nothing about the
        // request; tests of fixed-key requests decrypt the body themselves.
        seen.plainBody = aesGcmDecrypt(key, iv, QByteArray::fromBase64(request.body), nullptr);
        chats.append(seen);

        QJsonObject answer { { QStringLiteral("code"), 0 } };
        QList<QPair<QByteArray, QByteArray>> headers;
        // Null means that no header is sent at all, which is a case of its own beside a header
        // with the value "0".
        if (!ttlHeader.isNull())
            headers.append({ "X-Encryption-TTL", ttlHeader });
        // Each refusal uses up one count. With refusals at 1, the first chat is refused and the
        // second answered. A refusal has no "data", so there is nothing to encrypt.
        if (refusals > 0) {
            --refusals;
            answer = QJsonObject { { QStringLiteral("code"), kKeyRejected },
                { QStringLiteral("msg"), QStringLiteral("encryption key not accepted") } };
        } else {
            // The request is already in chats at this point, so the first one gets "answer 1", and
            // a retry after one refusal gets "answer 2".
            QJsonObject content { { QStringLiteral("content"),
                QStringLiteral("answer %1").arg(chats.size()) } };
            // Read line by line, an answer says itself that it is the last.
            if (lineEnd || streamed)
                content.insert(QStringLiteral("msg_finished"), true);
            // The answer is encrypted with the key and nonce this very request brought along; the
            // client has to decrypt it with the same pair, not with that of another request in
            // flight.
            const QByteArray plain = compact(content);
            answer.insert(QStringLiteral("data"),
                QString::fromLatin1(aesGcmEncrypt(key, iv, plain, nullptr).toBase64()));
        }
        if (streamed) {
            // The final section goes out at once; the reply ends only when the test says so.
            headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
            ScriptedReply reply = ScriptedReply::head(200, headers);
            // The blank line completes the event, so the client can act on it while the held empty
            // part keeps the reply open.
            reply.then(QByteArray("data:") + compact(answer) + "\n\n").thenHeld(QByteArray());
            return reply;
        }
        // The line end completes the line, so the client can handle the answer before the reply as
        // a whole has finished.
        return ScriptedReply::json(200, compact(answer) + (lineEnd ? "\n" : ""), headers);
    }

    // Matches on the id the client sent. The order of arrival is kept, so for a retried request
    // index 0 is the first attempt.
    QList<ChatSeen> chatsFor(const QByteArray& id) const
    {
        QList<ChatSeen> result;
        for (const ChatSeen& c : chats)
            if (c.request.header("X-Client-Request-ID") == id)
                result.append(c);
        return result;
    }

    static inline KeyService* keys = nullptr;
    int keyFetches = 0;
    int keyFetchStatus = 200;
    int refusals = 0;
    // By default the answers keep the key valid, so a second fetch in a test has a cause that the
    // test set itself.
    QByteArray ttlHeader = "3600";
    bool lineEnd = false;
    bool streamed = false;
    QList<ChatSeen> chats;
};

} // namespace

TEST_F(AesGcmRequests, ParkedRequestsShareOneKeyFetchAndAreSentEncrypted)
{
    Recorder r[3];
    // All three are asked without returning to the event loop, so they are all waiting before the
    // answer to the key fetch can be handled.
    for (int i = 0; i < 3; ++i)
        ask(r[i], params(QStringLiteral("g%1").arg(i), QStringLiteral("/api/v5/chat"), true, false),
            { { QStringLiteral("question"), QStringLiteral("q%1").arg(i) } });
    // Nothing goes out before the key is there.
    EXPECT_TRUE(chats.isEmpty());
    ASSERT_TRUE(waitFor([&] { return r[0].done() && r[1].done() && r[2].done(); }));
    EXPECT_EQ(keyFetches, 1);
    ASSERT_EQ(chats.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Separate connections: the server may see them in any order.
        const QList<ChatSeen> mine = chatsFor(QStringLiteral("g%1").arg(i).toLatin1());
        ASSERT_EQ(mine.size(), 1);
        const ChatSeen& c = mine[0];
        EXPECT_EQ(c.request.header("X-Encryption-Algorithm"), QByteArray("AESGCM"));
        EXPECT_EQ(c.request.header("X-Encryption-App-Key"), QByteArray("ai"));
        EXPECT_EQ(c.request.header("X-Encryption-ID"), QByteArray("kid-1"));
        EXPECT_FALSE(c.request.hasHeader("Authorization"));
        EXPECT_EQ(
            c.plainBody, compact({ { QStringLiteral("question"), QStringLiteral("q%1").arg(i) } }));
        ASSERT_EQ(r[i].calls.size(), 1u);
        EXPECT_TRUE(r[i].calls[0]
                        .data()
                        .value(QStringLiteral("content"))
                        .toString()
                        .startsWith(QLatin1String("answer ")));
    }
    // Every request has a key and nonce of its own.
    EXPECT_NE(chats[0].param.value(QStringLiteral("private_key")),
        chats[1].param.value(QStringLiteral("private_key")));
    EXPECT_NE(chats[0].param.value(QStringLiteral("nonce")),
        chats[1].param.value(QStringLiteral("nonce")));

    // The key stays valid: the next request goes out at once, with no further fetch.
    Recorder next;
    // Sent after the others have finished, so it cannot share their fetch by waiting for it; an
    // unchanged count means the stored key was used.
    ask(next, params(QStringLiteral("g3"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return next.done(); }));
    EXPECT_EQ(keyFetches, 1);
}

// The refusal stays hidden from the caller: two chats reach the service, but a single result is
// delivered.
TEST_F(AesGcmRequests, RefusedKeyIsRetriedOnceWithAFreshKey)
{
    refusals = 1;
    Recorder r;
    ask(r, params(QStringLiteral("rk1"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    const QList<ChatSeen> seen = chatsFor("rk1");
    ASSERT_EQ(seen.size(), 2);
    EXPECT_NE(seen[0].param.value(QStringLiteral("private_key")),
        seen[1].param.value(QStringLiteral("private_key")));
    // One fetch for the first attempt and one for the retry: the refused key is thrown away, not
    // tried again.
    EXPECT_EQ(keyFetches, 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("answer 2"));
}

TEST_F(AesGcmRequests, SecondRefusalInARowIsTheAnswer)
{
    // More refusals than the client should use up, so it is the client's own limit that ends the
    // attempts and not the script.
    refusals = 5;
    Recorder r;
    ask(r, params(QStringLiteral("rk2"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    // Leaves time for a third attempt or a second result to show up; without it the counts below
    // could be read too early.
    spin(200);
    EXPECT_EQ(chatsFor("rk2").size(), 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), kKeyRejected);
}

// A request outside enableV5 obeys the same limit of two attempts, and its retry keeps the
// signature and the fixed key instead of switching to AESGCM.
TEST_F(AesGcmRequests, RequestWithoutEnableV5IsRetriedOnceTheWayItWasSent)
{
    // A service that keeps refusing must not keep the client busy forever.
    refusals = 100;
    Recorder r;
    ask(r, params(QStringLiteral("rk3"), QStringLiteral("/api/v1/chat"), false, false));
    ASSERT_TRUE(waitFor([&] { return r.done(); }, 5000));
    spin(200);
    const QList<ChatSeen> seen = chatsFor("rk3");
    ASSERT_EQ(seen.size(), 2);
    for (const ChatSeen& c : seen) {
        EXPECT_TRUE(c.request.hasHeader("Authorization"));
        EXPECT_FALSE(c.request.hasHeader("X-Encryption-Algorithm"));
        bool ok = false;
        // The service's own view in plainBody is of no use for this kind of request, so the body
        // is decrypted here with the deployment's key and IV.
        EXPECT_EQ(aesCbcDecrypt(QByteArray::fromBase64(kAesKey), QByteArray(kAesIv),
                      QByteArray::fromBase64(c.request.body), &ok),
            QByteArray(R"({"question":"hi"})"));
    }
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), kKeyRejected);
}

TEST_F(AesGcmRequests, RequestSentAgainWithoutEnableV5KeepsItsTimeout)
{
    // Refused once, then the service says nothing to the second attempt: only the request's
    // time-out can end it.
    int attempts = 0;
    server->responder = [this, &attempts](const ReceivedRequest& request) {
        if (request.target.contains("/office/v5/commons/security/encryption/info"))
            return respond(request);
        ++attempts;
        if (attempts == 1)
            return ScriptedReply::json(200, compact({ { QStringLiteral("code"), kKeyRejected } }));
        // Sends the status and headers and then holds the body, so the connection stays up and
        // neither an answer nor a transport error can end the request.
        ScriptedReply silent = ScriptedReply::head(200);
        silent.thenHeld(QByteArray());
        return silent;
    };
    Recorder r;
    ask(r, params(QStringLiteral("rk4"), QStringLiteral("/api/v1/chat"), false, false, 1500));
    // The limit of 8000 lies well above the request's own 1500, so the client's time-out is what
    // ends the wait.
    ASSERT_TRUE(waitFor([&] { return r.done(); }, 8000));
    EXPECT_EQ(attempts, 2);
    ASSERT_EQ(r.calls.size(), 1u);
    // A time-out has a code of its own, distinct from the 60006 of a failed transport.
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60007);
}

TEST_F(AesGcmRequests, PrivateRequestIsSentPlainWithoutKey)
{
    Recorder r;
    // The fixture's usual responder would encrypt the answer with the missing key, so this one
    // replies in plain JSON.
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{"content":"p"}})");
    };
    ask(r, params(QStringLiteral("pv1"), QStringLiteral("/api/v5/chat"), true, true));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    // Exactly one request in total: the private flag spares the client the key fetch although
    // enableV5 is set. The body is then neither encrypted nor signed.
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].body, QByteArray(R"({"question":"hi"})"));
    EXPECT_FALSE(server->requests[0].hasHeader("X-Encryption-Param"));
    EXPECT_FALSE(server->requests[0].hasHeader("Authorization"));
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("p"));
}

// A request waiting for a key must not wait forever: when the fetch fails, the caller gets an
// error and the chat is not sent, neither plain nor encrypted.
TEST_F(AesGcmRequests, KeyFetchFailureFailsTheParkedRequests)
{
    keyFetchStatus = 500;
    Recorder r;
    ask(r, params(QStringLiteral("kf1"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    EXPECT_TRUE(chats.isEmpty());
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60008);
}

TEST_F(AesGcmRequests, StreamedFinalSectionSettlesTheKeyBeforeItIsDelivered)
{
    // A caller that sends its next request from inside the final result must already find the
    // key gone, although the stream's reply is still open.
    ttlHeader = "0";
    streamed = true;
    Recorder r;
    ask(r, params(QStringLiteral("st1"), QStringLiteral("/api/v5/chat"), true, false));
    // The result is final while the reply is still held open, so a client that settled the key
    // only at the end of the reply would fail the check below.
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    // The manager is reached as a child object of the engine. The local name hides the fixture's
    // RSA service of the same name.
    const ZoAIRSAManager* keys = engine->findChild<ZoAIRSAManager*>();
    ASSERT_NE(keys, nullptr);
    EXPECT_FALSE(keys->isValid());
    server->release();
}

// One row: the header the final answer carries, and whether the key should outlive that answer.
struct TtlCase
{
    const char* name;
    const char* header; ///< null: no header
    bool keyStaysValid;
    /// The answer ends with a line end, so it is handled before the reply has finished.
    bool lineEnd = false;
};

class EncryptionTtl : public AesGcmRequests, public ::testing::WithParamInterface<TtlCase>
{
};

TEST_P(EncryptionTtl, FinalAnswerDecidesWhetherTheKeyLives)
{
    // A null pointer becomes a null byte array, which respond takes as the order to leave the
    // header out.
    ttlHeader = GetParam().header ? QByteArray(GetParam().header) : QByteArray();
    lineEnd = GetParam().lineEnd;
    Recorder r;
    ask(r, params(QStringLiteral("ttl1"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    const ZoAIRSAManager* keys = engine->findChild<ZoAIRSAManager*>();
    ASSERT_NE(keys, nullptr);
    // Checked before the next request is asked, since that one may fetch a new key and make the
    // manager valid again.
    EXPECT_EQ(keys->isValid(), GetParam().keyStaysValid);
    Recorder next;
    ask(next, params(QStringLiteral("ttl2"), QStringLiteral("/api/v5/chat"), true, false));
    ASSERT_TRUE(waitFor([&] { return next.done(); }));
    // The second request confirms the state from outside: a key that lives is used again, leaving
    // one fetch, and a key that ended costs a second one.
    EXPECT_EQ(keyFetches, GetParam().keyStaysValid ? 1 : 2);
}

// A missing header and one that is not a number end the key just as "0" does; a positive number
// keeps it. The last two rows repeat both outcomes for an answer that is handled before its reply
// has finished.
INSTANTIATE_TEST_SUITE_P(Header, EncryptionTtl,
    ::testing::Values(TtlCase { "zero", "0", false }, TtlCase { "missing", nullptr, false },
        TtlCase { "not_a_number", "soon", false }, TtlCase { "an_hour", "3600", true },
        TtlCase { "zero_after_line_end", "0", false, true },
        TtlCase { "an_hour_after_line_end", "3600", true, true }),
    [](const ::testing::TestParamInfo<TtlCase>& row) { return std::string(row.param.name); });
