#pragma once

#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/cloudnotifychannel.h"

class QObject;

/// The push SDK's process-wide manager, returned by the plug-in's exported function
/// "CloudNotifyManagerInstance" and owned by the plug-in.
///
/// Signals of the object behind it, connected by their SIGNAL() texts through connectSignal():
///   "2sigStatusChanged(int)"
///   "2sigReportDcData(const QString&, const QMap<QString, QString>&)"  the SDK's usage events
///   "2sigError(ai_notify::protocol::ErrorInfo)"
///   "2destroyed()"                                                    as a QObject
///
/// Status values: 5 means connected; 0 and 1 are the states in which the caller registers again.
///
/// The virtual functions below are the whole binary interface, in slot order, starting with init()
/// at slot 0. There is no virtual destructor: the client never deletes the manager, it calls
/// release() and never uses the manager again.
class CloudNotifyManager
{
public:
    /// Slot 0: prepares the SDK. Below 1: unusable.
    virtual int init() = 0;
    /// Slot 1: connects one of the manager's signals to receiver's member (SIGNAL()/SLOT() texts).
    virtual bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type)
        = 0;
    /// Slot 2: kept for the binary layout; the client never calls it.
    virtual void reserved() = 0;
    /// Slot 3: connects for the user described by info (copied before the call returns).
    virtual void registerAuth(const AuthInfo* info) = 0;
    /// Slot 4: drops the registration and closes the connection.
    virtual void unregisterAuth() = 0;
    /// Slot 5: creates a business channel (the client passes 8300); null on failure.
    virtual CloudNotifyChannel* createChannel(const int& businessId) = 0;
    /// Slot 6: gives a channel back.
    virtual void releaseChannel(CloudNotifyChannel* channel) = 0;
    /// Slot 7: the connection status.
    virtual int status() = 0;
    /// Slot 8: the manager is never used again after this call.
    virtual void release() = 0;

protected:
    ~CloudNotifyManager() = default;
};

/// Signature of the plug-in's exported entry point "CloudNotifyManagerInstance".
using CloudNotifyManagerInstanceFn = CloudNotifyManager* (*)();
