#pragma once

// The test push SDK plug-in's control surface. The plug-in is a real shared library loaded by the
// client through the host's plug-in loader; a test reaches this interface by resolving
// "TestPushSdkControlInstance" in the same QLibrary, so both sides share the one loaded copy.

#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

/// One call of CloudNotifyChannel::send().
struct TestPushSdkSent
{
    int kind = 0;
    QByteArray payload;
    int flags = 0;
    /// What send() answered.
    quint64 id = 0;
};

/// How often each operation of the SDK was called since the last reset().
struct TestPushSdkCounts
{
    int instanceCalls = 0;
    int initCalls = 0;
    int registerCalls = 0;
    int unregisterCalls = 0;
    int channelsCreated = 0;
    int channelsReleased = 0;
    int releaseCalls = 0;
    int disconnectCalls = 0;
    int channelConnectCalls = 0;
};

class TestPushSdkControl
{
public:
    /// What send() answers for a frame it took: the numbers are the SDK's own business.
    enum class SendResults {
        Counted, ///< 1, 2, 3, ... (the answers of a send carry its number)
        Zero, ///< always 0
        Constant, ///< always kConstantSendResult
    };
    static constexpr quint64 kConstantSendResult = 7;

    /// Forgets every record and count, sets the status to 0 without reporting it and turns every
    /// failure off. Live channels stay.
    virtual void reset() = 0;
    /// Sets the status that status() answers and reports it with sigStatusChanged.
    virtual void setStatus(int status) = 0;
    /// Sets the status and reports it `times` times from a thread of the SDK's own; returns once
    /// that thread has finished.
    virtual void reportStatusFromThread(int status, int times) = 0;
    /// Status that the SDK reports (on its next event-loop turn) after each registerAuth();
    /// -1: none.
    virtual void setStatusAfterRegister(int status) = 0;
    /// Emits sigDataResp(id, item) on every live channel.
    virtual void respond(quint64 id, const ai_notify::protocol::MessageItem& item) = 0;
    /// Emits sigMessageReceived(item) on every live channel.
    virtual void push(const ai_notify::protocol::MessageItem& item) = 0;
    /// Emits the manager's sigError(info).
    virtual void raiseError(const ai_notify::protocol::ErrorInfo& info) = 0;
    /// Emits sigError(info) on every live channel.
    virtual void raiseChannelError(const ai_notify::protocol::ErrorInfo& info) = 0;
    /// Emits the manager's sigReportDcData(name, fields).
    virtual void reportDcData(const QString& name, const QMap<QString, QString>& fields) = 0;
    /// The n-th connectSignal() call on each new channel answers false without connecting
    /// (1-based); 0: none fails.
    virtual void failChannelConnection(int n) = 0;
    /// createChannel() answers null while set.
    virtual void failCreateChannel(bool fail) = 0;
    /// send() takes nothing and answers 0 while set (nothing is recorded, nothing is answered).
    virtual void refuseSends(bool refuse) = 0;
    /// What send() answers for the frames it takes (and records); Counted after reset().
    virtual void setSendResults(SendResults results) = 0;
    /// The next frame send() takes is answered with item from inside send(), on the caller's
    /// thread, with the number send() then returns.
    virtual void answerInsideNextSend(const ai_notify::protocol::MessageItem& item) = 0;
    /// Emits the manager's destroyed() as if the SDK had destroyed it (the object stays, so
    /// later tests can go on using the plug-in).
    virtual void announceDestroyed() = 0;

    virtual QList<TestPushSdkSent> sent() const = 0;
    /// Copies of the records handed to registerAuth(), oldest first.
    virtual QList<AuthInfo> registrations() const = 0;
    virtual TestPushSdkCounts counts() const = 0;
    /// Channels created and not yet released.
    virtual int liveChannels() const = 0;
    /// Receivers connected to the signals of live channels.
    virtual int channelReceivers() const = 0;

protected:
    ~TestPushSdkControl() = default;
};

using TestPushSdkControlFn = TestPushSdkControl* (*)();
