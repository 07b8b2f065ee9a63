#pragma once

// The engine over the long connection against the test push SDK plug-in, loaded through the
// host's plug-in loader: a signed-in account, the module's shared engine, log and event capture.

#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "longconnsupport.h"
#include "support/eventloop.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <functional>
#include <gtest/gtest.h>
#include <zoaichatclient/IZoAiChatClient.h>

namespace zoai::test {

struct Results
{
    mutable QMutex mutex;
    QList<QJsonValue> values;
    QList<bool> finished;
    QList<QThread*> threads;

    std::function<bool(QJsonValue, bool)> callback()
    {
        return [this](QJsonValue value, bool last) {
            QMutexLocker lock(&mutex);
            values.append(value);
            finished.append(last);
            threads.append(QThread::currentThread());
            return false;
        };
    }
    int size() const
    {
        QMutexLocker lock(&mutex);
        return values.size();
    }
    QJsonObject data(int i) const
    {
        QMutexLocker lock(&mutex);
        return values.value(i).toObject().value(QStringLiteral("data")).toObject();
    }
};

inline QJsonObject ok(const QJsonObject& data)
{
    return QJsonObject { { QStringLiteral("code"), 0 },
        { QStringLiteral("msg"), QStringLiteral("ok") }, { QStringLiteral("data"), data } };
}

class LongConnEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        profile().clear();
        ZoHostRuntime::installDefaultServices();
        ASSERT_TRUE(ZoHostRuntime::setPluginRoot(pluginRootOf("normal")));
        profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile().setValue(
            QStringLiteral("domains/aichatserver"), QStringLiteral("https://push.example.test"));
        ZoAccountData account;
        account.userId = QStringLiteral("u1");
        account.sessionId = QStringLiteral("sid-secret-1");
        account.signedIn = true;
        ZoHostRuntime::accountSdk()->setCurrentAccount(account);
        sdk = pushSdk();
        ASSERT_NE(sdk, nullptr);
        sdk->reset();
        spin(5);
        engineRef = sharedEngine();
        engine = dynamic_cast<ZoAiChatClientImpl*>(engineRef.data());
        ASSERT_NE(engine, nullptr);
        ZoHostRuntime::startLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        ZoHostRuntime::startEventCapture();
        ZoHostRuntime::clearCapturedEvents();
    }

    void TearDown() override
    {
        engine = nullptr;
        engineRef.reset();
        spin(5);
        EXPECT_TRUE(logLines(QStringLiteral("sid-secret")).isEmpty());
        ZoHostRuntime::stopEventCapture();
        ZoHostRuntime::stopLogCapture();
        profile().clear();
    }

    // The SDK reports a status, as it would after a (re)connection.
    void status(int value)
    {
        sdk->setStatus(value);
        spin(2);
    }

    // A long-connection request through the engine's request entry.
    void request(const QString& id, Results& results, int timeoutMs = 5000)
    {
        const QJsonObject params { { QStringLiteral("component"), QStringLiteral("writer") },
            { QStringLiteral("request_id"), id }, { QStringLiteral("timeout_ms"), timeoutMs } };
        engine->request("chat", "ask", params,
            QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") } }, results.callback());
    }

    // A registry entry without any transport, for the answer rules.
    /// Returns the request's registration, which its copies carry.
    quint64 registerOnly(const QString& id, Results& results, bool useHttp = false)
    {
        ZoAiChat::RequestInfo info;
        info.requestId = id;
        info.header = { { "request_id", id.toStdString() }, { "component", "writer" } };
        info.action = QStringLiteral("ask");
        info.useHttp = useHttp;
        return engine->registerRequest(info, results.callback(), 5000);
    }

    /// The engine's record of the request in flight under id, or null.
    const ZoAiChat::StreamInfo* record(const QString& id) const { return engine->findRequest(id); }
    bool registered(const QString& id) const { return record(id) != nullptr; }
    /// Whether anything still waits in the send buffer: with the connection up, a send hands it
    /// over.
    int sentAfterAnotherSend()
    {
        engine->trySendBuffer();
        return sdk->sent().size();
    }

    TestPushSdkControl* sdk = nullptr;
    QSharedPointer<IZoAiChatClient> engineRef;
    ZoAiChatClientImpl* engine = nullptr;
};

} // namespace zoai::test
