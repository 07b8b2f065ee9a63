#pragma once

#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "security/aescipher.h"
#include "support/eventloop.h"
#include "support/fakepushagent.h"
#include "support/faketransports.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace enginetest {

/// Captures log lines and usage events; clears the host profile before and after each test.
class HostFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZoHostProfile::instance().clear();
        // The deployment's fixed AES key material, so that an HTTP request gets past its body
        // encryption and stays in flight (no base URL: it fails later, never on the network).
        ZoHostProfile::instance().setValue(QStringLiteral("credentials/aes_key"),
            QStringLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY="));
        ZoHostProfile::instance().setValue(
            QStringLiteral("credentials/aes_iv"), QStringLiteral("0123456789abcdef"));
        ZoHostRuntime::installDefaultServices();
        ZoHostRuntime::startLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        ZoHostRuntime::startEventCapture();
        ZoHostRuntime::clearCapturedEvents();
    }
    void TearDown() override
    {
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        ZoHostRuntime::clearCapturedEvents();
        ZoHostProfile::instance().clear();
    }

    static QStringList logs() { return ZoHostRuntime::capturedLogLines(); }
    static bool logged(const QString& line) { return logs().contains(line); }
    static int countLogged(const QString& line) { return logs().count(line); }
    static QString info(const QString& message)
    {
        return QStringLiteral("ZoAiChatClient info ") + message;
    }
    static QString warning(const QString& message)
    {
        return QStringLiteral("ZoAiChatClient warning ") + message;
    }

    static QList<ZoCapturedEvent> events(const QString& name)
    {
        QList<ZoCapturedEvent> result;
        for (const ZoCapturedEvent& event : ZoHostRuntime::capturedEvents())
            if (event.name == name)
                result.append(event);
        return result;
    }
};

/// One callback call as the engine made it.
struct Delivery
{
    QJsonValue result;
    bool finished = false;
};

/// A callback that records every call and answers with `dismiss`.
struct Recorder
{
    std::vector<Delivery> calls;
    bool dismiss = false;
    std::function<void(const Delivery&)> onCall;

    std::function<bool(QJsonValue, bool)> callback()
    {
        return [this](QJsonValue result, bool finished) {
            calls.push_back(Delivery { result, finished });
            if (onCall)
                onCall(calls.back());
            return dismiss;
        };
    }
};

/// The engine's record of the request in flight under id; a failure of the test when there is
/// none.
inline const ZoAiChat::StreamInfo& recordOf(const ZoAiChatClientImpl& engine, const QString& id)
{
    if (const ZoAiChat::StreamInfo* record = engine.findRequest(id))
        return *record;
    ADD_FAILURE() << "no request in flight under " << id.toStdString();
    static const ZoAiChat::StreamInfo none;
    return none;
}

inline bool registered(const ZoAiChatClientImpl& engine, const QString& id)
{
    return engine.findRequest(id) != nullptr;
}

/// A body as the fixture's fixed AES material encrypted it.
inline QByteArray decryptedBody(const QByteArray& sent)
{
    bool ok = false;
    const QByteArray plain = aesCbcDecrypt(
        QByteArray::fromBase64(QByteArrayLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=")),
        QByteArrayLiteral("0123456789abcdef"), QByteArray::fromBase64(sent), &ok);
    return ok ? plain : QByteArray();
}

/// A late answer for a request that has timed out: when a snapshot of it was kept, the engine
/// reports it as a "timeout" receive event, and nothing reaches any callback.
inline ai_notify::protocol::MessageItem lateAnswer(const QString& id)
{
    ai_notify::protocol::MessageItem answer;
    answer.header = { { "request_id", id.toStdString() }, { "status", "200" } };
    answer.body = QByteArrayLiteral(R"({"code":0,"data":{}})");
    return answer;
}

inline QJsonObject errorResult(int code, const char* msg)
{
    return QJsonObject { { QStringLiteral("data"),
        QJsonObject { { QStringLiteral("code"), code },
            { QStringLiteral("msg"), QString::fromUtf8(msg) } } } };
}

} // namespace enginetest
