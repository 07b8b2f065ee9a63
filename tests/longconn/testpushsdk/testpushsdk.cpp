// A push SDK plug-in for tests: implements the push SDK's binary interface over plain Qt signals
// and records everything the client does with it. Tests steer it through TestPushSdkControl.
//
// Build variants (compile definitions):
//   ZOAI_TESTSDK_NO_ENTRY     the entry point "CloudNotifyManagerInstance" is not exported
//   ZOAI_TESTSDK_INIT_RESULT  what init() answers (default 1)

#include "host/cloudnotify/cloudnotifychannel.h"
#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/metatypes.h"
#include "testpushsdkcontrol.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <optional>
#include <thread>
#include <utility>

#ifndef ZOAI_TESTSDK_INIT_RESULT
#define ZOAI_TESTSDK_INIT_RESULT 1
#endif

#ifdef _WIN32
// C linkage keeps the names unmangled, so the entry points can be looked up at run time by their
// plain names. On the other branch, default visibility exports them even from a build that hides
// its symbols.
#define TESTSDK_EXPORT extern "C" __declspec(dllexport)
#else
#define TESTSDK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

class TestManager;

// Has no QObject parent: TestManager lists it in channels and deletes it. The members that call
// owner are defined below TestManager, where that class is complete.
class TestChannel : public QObject, public CloudNotifyChannel
{
    Q_OBJECT

public:
    TestChannel(int failAt, TestManager* owner)
        : failAt(failAt)
        , owner(owner)
    { }

    bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type) override;
    void disconnectReceiver(const QObject* receiver, const char* member) override;
    quint64 send(int kind, const QByteArray& payload, int flags) override;

    // Counts connections, not distinct objects: a receiver connected twice to sigError adds 2. It
    // lives in the channel because QObject::receivers() is protected.
    int receiverCount() const
    {
        return receivers(SIGNAL(sigDataResp(quint64, ai_notify::protocol::MessageItem)))
            + receivers(SIGNAL(sigMessageReceived(ai_notify::protocol::MessageItem)))
            + receivers(SIGNAL(sigError(ai_notify::protocol::ErrorInfo)));
    }

signals:
    void sigDataResp(quint64 id, const ai_notify::protocol::MessageItem& item);
    void sigMessageReceived(const ai_notify::protocol::MessageItem& item);
    void sigError(ai_notify::protocol::ErrorInfo info);

private:
    // 1-based number of the connectSignal() call to refuse. 0 refuses none, since connectCalls is
    // incremented before the comparison.
    int failAt;
    int connectCalls = 0;
    TestManager* owner;
};

class TestManager : public QObject, public CloudNotifyManager, public TestPushSdkControl
{
    Q_OBJECT

public:
    // Queued connections can carry the ai_notify types only once these are registered, so it
    // happens before a client can connect.
    TestManager() { ai_notify::protocol::registerMetaTypes(); }
    ~TestManager() override { qDeleteAll(channels); }

    // CloudNotifyManager
    int init() override
    {
        QMutexLocker lock(&mutex);
        ++tally.initCalls;
        return ZOAI_TESTSDK_INIT_RESULT;
    }
    bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type) override
    {
        // A signal or member signature Qt cannot match makes the connection invalid, which turns
        // into false here.
        return bool(QObject::connect(this, signal, receiver, member, Qt::ConnectionType(type)));
    }
    void reserved() override { }
    void registerAuth(const AuthInfo* info) override
    {
        {
            QMutexLocker lock(&mutex);
            // A null info is still counted but leaves no entry in auths, so registerCalls may
            // exceed the number of registrations.
            ++tally.registerCalls;
            if (info)
                auths.append(*info);
        }
        if (statusAfterRegister >= 0) {
            const int next = statusAfterRegister;
            // Posted to the event loop, so the status changes after registerAuth() has returned
            // and only if the loop runs. The value is captured by copy: a reset() in between does
            // not alter it.
            QTimer::singleShot(0, this, [this, next] { setStatus(next); });
        }
    }
    void unregisterAuth() override
    {
        QMutexLocker lock(&mutex);
        ++tally.unregisterCalls;
        // Set without sigStatusChanged: status() answers 0 from here on, but no receiver is told.
        currentStatus = 0;
    }
    CloudNotifyChannel* createChannel(const int& businessId) override
    {
        // Refused creations are not counted in channelsCreated.
        if (businessId != 8300 || createFails)
            return nullptr;
        // The failure position is fixed at creation; a later failChannelConnection() affects only
        // channels made afterwards.
        auto* channel = new TestChannel(channelFailAt, this);
        channels.append(channel);
        QMutexLocker lock(&mutex);
        ++tally.channelsCreated;
        return channel;
    }
    void releaseChannel(CloudNotifyChannel* channel) override
    {
        for (int i = 0; i < channels.size(); ++i) {
            // Compared after the upcast, because the CloudNotifyChannel base need not sit at the
            // same address as the TestChannel object. A pointer that matches no live channel is
            // ignored and not counted.
            if (static_cast<CloudNotifyChannel*>(channels[i]) == channel) {
                delete channels.takeAt(i);
                QMutexLocker lock(&mutex);
                ++tally.channelsReleased;
                return;
            }
        }
    }
    int status() override
    {
        QMutexLocker lock(&mutex);
        return currentStatus;
    }
    // Deletes the channels but not the manager, which is a static object and still answers
    // afterwards. With two live channels, channelsReleased grows by 2 and releaseCalls by 1.
    void release() override
    {
        // The manager's channels go with it.
        const int dropped = channels.size();
        qDeleteAll(channels);
        channels.clear();
        QMutexLocker lock(&mutex);
        ++tally.releaseCalls;
        tally.channelsReleased += dropped;
    }

    // TestPushSdkControl
    void reset() override
    {
        // Live channels stay: the client still holds them.
        QMutexLocker lock(&mutex);
        // Changed silently, unlike setStatus(). lastSendId is left alone, so counted ids go on
        // rising across a reset instead of repeating.
        currentStatus = 0;
        statusAfterRegister = -1;
        channelFailAt = 0;
        createFails = false;
        sendsRefused = false;
        sendResults = SendResults::Counted;
        insideSend.reset();
        sends.clear();
        auths.clear();
        tally = TestPushSdkCounts {};
    }
    void setStatus(int value) override
    {
        {
            QMutexLocker lock(&mutex);
            currentStatus = value;
        }
        // Emitted after the lock is released: a directly connected handler may call status(),
        // which takes the same non-recursive mutex and would deadlock.
        emit sigStatusChanged(value);
    }
    // Emits from a second thread and joins it, so all reports are out on return. Receivers with
    // queued connections still get them only when their own event loop runs.
    void reportStatusFromThread(int value, int times) override
    {
        std::thread worker([this, value, times] {
            for (int i = 0; i < times; ++i)
                setStatus(value);
        });
        worker.join();
    }
    void setStatusAfterRegister(int value) override { statusAfterRegister = value; }
    // Goes out on every live channel, and id is not checked against the recorded sends, so a test
    // can answer with an unknown id.
    void respond(quint64 id, const ai_notify::protocol::MessageItem& item) override
    {
        for (TestChannel* channel : liveCopy())
            emit channel->sigDataResp(id, item);
    }
    void push(const ai_notify::protocol::MessageItem& item) override
    {
        for (TestChannel* channel : liveCopy())
            emit channel->sigMessageReceived(item);
    }
    void raiseError(const ai_notify::protocol::ErrorInfo& info) override { emit sigError(info); }
    void raiseChannelError(const ai_notify::protocol::ErrorInfo& info) override
    {
        for (TestChannel* channel : liveCopy())
            emit channel->sigError(info);
    }
    void reportDcData(const QString& name, const QMap<QString, QString>& fields) override
    {
        emit sigReportDcData(name, fields);
    }
    void failChannelConnection(int n) override { channelFailAt = n; }
    void failCreateChannel(bool fail) override { createFails = fail; }
    void refuseSends(bool refuse) override { sendsRefused = refuse; }
    void setSendResults(SendResults results) override
    {
        QMutexLocker lock(&mutex);
        sendResults = results;
    }
    // Holds one answer; a second call before the send replaces the first. A refused send leaves it
    // waiting for the next accepted one.
    void answerInsideNextSend(const ai_notify::protocol::MessageItem& item) override
    {
        QMutexLocker lock(&mutex);
        insideSend = item;
    }
    /// The answer to give from inside the send that took the frame, once.
    std::optional<ai_notify::protocol::MessageItem> takeAnswerInsideSend()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(insideSend, std::nullopt);
    }
    // Emits the signal QObject sends on destruction while the manager stays alive and usable.
    void announceDestroyed() override { emit destroyed(this); }
    QList<TestPushSdkSent> sent() const override
    {
        QMutexLocker lock(&mutex);
        return sends;
    }
    QList<AuthInfo> registrations() const override
    {
        QMutexLocker lock(&mutex);
        return auths;
    }
    TestPushSdkCounts counts() const override
    {
        QMutexLocker lock(&mutex);
        return tally;
    }
    int liveChannels() const override { return channels.size(); }
    int channelReceivers() const override
    {
        int total = 0;
        for (TestChannel* channel : channels)
            total += channel->receiverCount();
        return total;
    }

    /// Records a frame send() takes; false when it takes nothing. result: what send() answers.
    bool recordSend(int kind, const QByteArray& payload, int flags, quint64* result)
    {
        QMutexLocker lock(&mutex);
        *result = 0;
        if (sendsRefused)
            return false;
        TestPushSdkSent record;
        record.kind = kind;
        record.payload = payload;
        record.flags = flags;
        // Advances for each accepted frame, whatever the result mode; refused frames use no
        // number. Three sends under Counted, Zero, Counted answer 1, 0, 3.
        ++lastSendId;
        switch (sendResults) {
        case SendResults::Counted:
            record.id = lastSendId;
            break;
        case SendResults::Zero:
            record.id = 0;
            break;
        case SendResults::Constant:
            record.id = kConstantSendResult;
            break;
        }
        sends.append(record);
        *result = record.id;
        return true;
    }
    void countChannelCall(bool disconnect)
    {
        QMutexLocker lock(&mutex);
        // The conditional yields a reference to one of the two counters, so the increment lands in
        // tally itself.
        ++(disconnect ? tally.disconnectCalls : tally.channelConnectCalls);
    }
    void countInstanceCall()
    {
        QMutexLocker lock(&mutex);
        ++tally.instanceCalls;
    }

signals:
    void sigStatusChanged(int status);
    void sigReportDcData(const QString& name, const QMap<QString, QString>& fields);
    void sigError(ai_notify::protocol::ErrorInfo info);

private:
    // A signal handler may release a channel; iterate over a snapshot.
    QList<TestChannel*> liveCopy() const { return channels; }

    // Mutable so that const getters such as counts() can lock it. It is not recursive: release it
    // before emitting a signal.
    mutable QMutex mutex;
    int currentStatus = 0;
    // Negative means registerAuth() leaves the status as it is; 0 is a real status to report.
    int statusAfterRegister = -1;
    int channelFailAt = 0;
    bool createFails = false;
    bool sendsRefused = false;
    SendResults sendResults = SendResults::Counted;
    std::optional<ai_notify::protocol::MessageItem> insideSend;
    quint64 lastSendId = 0;
    QList<TestChannel*> channels;
    QList<TestPushSdkSent> sends;
    QList<AuthInfo> auths;
    TestPushSdkCounts tally;
};

bool TestChannel::connectSignal(
    const char* signal, const QObject* receiver, const char* member, int type)
{
    // Counted before the outcome is known, so refused attempts are included. With failAt 2, the
    // first call connects, the second returns false and the third connects again.
    owner->countChannelCall(false);
    if (++connectCalls == failAt)
        return false;
    return bool(QObject::connect(this, signal, receiver, member, Qt::ConnectionType(type)));
}

void TestChannel::disconnectReceiver(const QObject* receiver, const char* member)
{
    owner->countChannelCall(true);
    // The null signal matches every signal of this channel, so all its connections to that
    // receiver's member go at once.
    QObject::disconnect(this, nullptr, receiver, member);
}

quint64 TestChannel::send(int kind, const QByteArray& payload, int flags)
{
    quint64 result = 0;
    // Refused frames are not answered; taken ones may be, before send() returns.
    if (!owner->recordSend(kind, payload, flags, &result))
        return result;
    // A directly connected receiver sees the answer before the caller of send() has learned the id
    // it carries.
    if (const auto answer = owner->takeAnswerInsideSend())
        emit sigDataResp(result, *answer);
    return result;
}

// Made on first use on the caller's (the client's application) thread; lives until the plug-in
// is unloaded with the process.
TestManager& manager()
{
    static TestManager instance;
    return instance;
}

} // namespace

#ifndef ZOAI_TESTSDK_NO_ENTRY
TESTSDK_EXPORT CloudNotifyManager* CloudNotifyManagerInstance()
{
    // Counted here and not in TestPushSdkControlInstance(), so a test reaching for the controls
    // does not disturb instanceCalls.
    manager().countInstanceCall();
    return &manager();
}
#endif

TESTSDK_EXPORT TestPushSdkControl* TestPushSdkControlInstance()
{
    return &manager();
}

#include "testpushsdk.moc"
