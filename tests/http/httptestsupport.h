#pragma once

#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "scriptedhttpsserver.h"
#include "support/eventloop.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace httptest {

constexpr char kAccessId[] = "AK0123456789abcd";
constexpr char kSecret[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kUser[] = "http-user";
constexpr char kSession[] = "sess-http-not-for-logs";
// 32 bytes in Base64, and a 16-character IV.
constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kAesIv[] = "fedcba9876543210";

/// One callback call.
struct Delivery
{
    QJsonObject result;
    bool finished = false;
    QJsonObject data() const { return result.value(QStringLiteral("data")).toObject(); }
};

struct Recorder
{
    std::vector<Delivery> calls;
    std::function<bool(QJsonValue, bool)> callback()
    {
        return [this](QJsonValue v, bool f) {
            calls.push_back(Delivery { v.toObject(), f });
            return false;
        };
    }
    bool done() const { return !calls.empty() && calls.back().finished; }
};

inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

/// A free port on 127.0.0.1 that nothing listens on.
quint16 closedPort();

/// The profile every HTTP test starts from: the server's domains, trust in the test CA, the
/// signing pair, the fixed AES material and a signed-in account.
void applyBaseProfile(const QString& base);

/// An engine on the application thread, a scripted HTTPS server, log and event capture; no
/// secret may reach a log line.
class HttpFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Parameters of an HTTP request with a fixed id; private (unencrypted) unless told.
    static QJsonObject params(const QString& id, const QString& path, bool enableV5 = false,
        bool privatization = true, int timeoutMs = 10000, const char* method = "post");
    void ask(Recorder& recorder, const QJsonObject& p,
        const QJsonObject& data = { { QStringLiteral("question"), QStringLiteral("hi") } });

    static QStringList logs() { return ZoHostRuntime::capturedLogLines(); }
    static bool logContains(const QString& piece);
    static QList<ZoCapturedEvent> events(const QString& name);

public:
    /// The program's one server, made by the test environment before the first test.
    static inline ScriptedHttpsServer* server = nullptr;

protected:
    /// Owned as the module owns its engine: released, it is deleted from the event loop.
    QSharedPointer<ZoAiChatClientImpl> engine;
};

} // namespace httptest
