#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

class QObject;

/// A business channel of the push SDK, owned by its CloudNotifyManager.
///
/// Signals of the object behind it, connected by their SIGNAL() texts through connectSignal():
///   "2sigDataResp(quint64, const ai_notify::protocol::MessageItem&)"  answers to a send()
///   "2sigMessageReceived( const ai_notify::protocol::MessageItem&)"   messages pushed by the
///   server "2sigError(ai_notify::protocol::ErrorInfo)"
///
/// The virtual functions below are the whole binary interface, in slot order; a plug-in built from
/// this header alone fits. There is no virtual destructor: the client never deletes the SDK's
/// objects, it gives them back through CloudNotifyManager::releaseChannel().
class CloudNotifyChannel
{
public:
    /// Slot 0: connects one of the channel's signals to receiver's member (SIGNAL()/SLOT() texts).
    /// Returns true when connected.
    virtual bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type)
        = 0;
    /// Slot 1: disconnects receiver (all members when member is null); no more calls reach it.
    virtual void disconnectReceiver(const QObject* receiver, const char* member) = 0;
    /// Slot 2: sends a payload of the given kind (30: a request envelope). Never blocks. Returns
    /// the id that its answers carry; at least one final answer follows, a failing one when the
    /// payload cannot be delivered. 0: the payload was not taken, and nothing answers it.
    virtual quint64 send(int kind, const QByteArray& payload, int flags) = 0;

protected:
    ~CloudNotifyChannel() = default;
};
