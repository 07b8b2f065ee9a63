// A request that waits at the key manager for the service's RSA key is replaced by a newer request
// under the same request id. The older one ends with 60011 at once; its parked copy never goes out,
// and when the key fetch ends, its outcome (the key, or the failure) concerns the older request
// only. The newer caller gets exactly its own answer, or its own key failure. Real HTTPS over
// loopback: the scripted server plays the key service and the chat service.
#include "httptestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <string>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

// Any RSA public key serves: the client only wraps its keys with it, and the scripted service
// never reads what it wrapped.
constexpr char kPublicKeyPem[]
    = "-----BEGIN PUBLIC KEY-----\n"
      "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAru0NQOsF4tkKhnqnzbY5\n"
      "3GbOsuoVZAZfjKuywcCfdWNu3uwot7LiBNy04hcH0jG1xaOQvXoi1sgqZ7K1tx1s\n"
      "Y4045vfjGxZjShE72j7gN03LsM9c3gYJWIVR4RFUZB0N7mU/HFzFmzaJ5biSE901\n"
      "2ZvqXYQXiMUCNiMKRI/Sjt+ZlUv/YJeLSpeHUL3krsUIsl80t8KKChU665VoUGve\n"
      "8n5olM1/76YRgYZUCnufFKUFHKLeFi1m10s3G0fLSd7MVdbR4343Iek03AOxyQjs\n"
      "KMTq5xGatVU48Pv4OpIxGbrRul9cReSeptWhtpVTy2r65K7zAlUwr2oLlmssGBhY\n"
      "uwIDAQAB\n"
      "-----END PUBLIC KEY-----\n";

constexpr char kKeyPath[] = "/office/v5/commons/security/encryption/info";
constexpr int kKeyDelayMs = 300;

// How the newer request is sent: with a key of its own (parked too), unencrypted, or under the
// deployment's fixed key (neither needs the key manager).
enum class Newer { PerRequestKey, Private, FixedKey };

struct ParkedCase
{
    const char* name;
    Newer newer;
    bool keyFails;
    /// The older request was sent once, and the service refused its key: it waits for a second
    /// fetch when it is replaced.
    bool olderRefusedOnce;
};

class ParkedReplacement : public HttpFixture, public ::testing::WithParamInterface<ParkedCase>
{
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        server->responder = [this](const ReceivedRequest& request) {
            return respond(request);
        };
    }

    ScriptedReply respond(const ReceivedRequest& request)
    {
        const ParkedCase& c = GetParam();
        if (request.target.contains(kKeyPath)) {
            ++keyFetches;
            // With a refusal to come, the first key comes at once and the second one late.
            const int delay = c.olderRefusedOnce && keyFetches == 1 ? 0 : kKeyDelayMs;
            ScriptedReply reply = ScriptedReply::head(
                c.keyFails && delay ? 503 : 200, { { "Content-Type", "application/json" } });
            if (c.keyFails && delay)
                return reply.then(R"({"code":1,"msg":"key service down"})", delay);
            const QJsonObject data { { QStringLiteral("ttl"), 3600000 },
                { QStringLiteral("id"), QStringLiteral("kid-%1").arg(keyFetches) },
                { QStringLiteral("public_key"),
                    QString::fromLatin1(QByteArray(kPublicKeyPem).toBase64()) } };
            return reply.then(
                compact({ { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } }),
                delay);
        }
        chats.append(request.target);
        const QList<QPair<QByteArray, QByteArray>> headers { { "Content-Type", "application/json" },
            { "X-Encryption-TTL", "3600" } };
        if (request.target.contains("/older") && c.olderRefusedOnce && chatsTo("/older") == 1)
            return ScriptedReply::json(
                200, R"({"code":401426002,"msg":"encryption key not accepted"})", headers);
        // Answers name the path they answer ("more" is delivered as it is, and an answer
        // without "data" has nothing to decrypt).
        const QByteArray body = compact({ { QStringLiteral("code"), 0 },
            { QStringLiteral("more"), QString::fromLatin1(request.target) } });
        // A newer request that needs no key is still waiting for its answer when the key
        // fetch ends.
        if (request.target.contains("/newer") && c.newer != Newer::PerRequestKey)
            return ScriptedReply::head(200, headers).thenHeld(body);
        return ScriptedReply::json(200, body, headers);
    }

    int chatsTo(const char* piece) const
    {
        int n = 0;
        for (const QByteArray& target : chats)
            n += target.contains(piece) ? 1 : 0;
        return n;
    }

    int keyReleases() const
    {
        return logs().filter(QStringLiteral("ZoAIRSAManager::dealPendingRequest deal with")).size();
    }

    int keyFetches = 0;
    QList<QByteArray> chats;
};

} // namespace

TEST_P(ParkedReplacement, TheNewerRequestGetsOnlyItsOwnOutcome)
{
    const ParkedCase& c = GetParam();
    const QString id = QStringLiteral("parked-") + QLatin1String(c.name);
    Recorder older, newer;
    ask(older, params(id, QStringLiteral("/api/older"), true, false, 30000));
    if (c.olderRefusedOnce)
        ASSERT_TRUE(waitFor([&] { return chatsTo("/older") == 1 && keyFetches == 2; }));
    else
        ASSERT_TRUE(waitFor([&] { return keyFetches == 1; }));
    ASSERT_TRUE(older.calls.empty()) << "the older request waits for its key";

    const bool v5 = c.newer == Newer::PerRequestKey;
    ask(newer, params(id, QStringLiteral("/api/newer"), v5, c.newer == Newer::Private, 30000));
    ASSERT_EQ(older.calls.size(), 1u);
    EXPECT_TRUE(older.calls[0].finished);
    EXPECT_EQ(older.calls[0].data(),
        (QJsonObject { { QStringLiteral("code"), 60011 },
            { QStringLiteral("msg"),
                QStringLiteral(
                    "request replaced by a newer request with the same request_id") } }));

    // The fetch ends; whatever would go out for the older copy has time to come back.
    ASSERT_TRUE(waitFor([&] { return keyReleases() == (c.olderRefusedOnce ? 2 : 1); }));
    spin(300);
    server->release();
    ASSERT_TRUE(waitFor([&] { return newer.done(); }, 20000));
    spin(100);

    EXPECT_EQ(chatsTo("/older"), c.olderRefusedOnce ? 1 : 0) << "the parked copy went out";
    EXPECT_EQ(older.calls.size(), 1u);
    ASSERT_EQ(newer.calls.size(), 1u);
    EXPECT_TRUE(newer.calls[0].finished);
    if (v5 && c.keyFails) {
        // Its own key failed: that one is the newer request's.
        EXPECT_EQ(newer.calls[0].data().value(QStringLiteral("code")).toInt(), 60008);
        EXPECT_EQ(chatsTo("/newer"), 0);
    } else {
        EXPECT_EQ(newer.calls[0].result.value(QStringLiteral("more")).toString(),
            v5 ? QStringLiteral("/v5/api/newer") : QStringLiteral("/plain/api/newer"))
            << QJsonDocument(newer.calls[0].result).toJson().constData();
        EXPECT_EQ(chatsTo("/newer"), 1);
    }
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, ParkedReplacement,
    ::testing::Values(ParkedCase { "newer_private_key_arrives", Newer::Private, false, false },
        ParkedCase { "newer_private_key_fails", Newer::Private, true, false },
        ParkedCase { "newer_fixed_key_key_arrives", Newer::FixedKey, false, false },
        ParkedCase { "newer_fixed_key_key_fails", Newer::FixedKey, true, false },
        ParkedCase { "newer_with_own_key_key_arrives", Newer::PerRequestKey, false, false },
        ParkedCase { "newer_with_own_key_key_fails", Newer::PerRequestKey, true, false },
        ParkedCase { "older_refused_once_newer_private", Newer::Private, false, true },
        ParkedCase { "older_refused_once_key_fails", Newer::Private, true, true }),
    [](const ::testing::TestParamInfo<ParkedCase>& row) { return std::string(row.param.name); });
