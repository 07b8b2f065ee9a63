#pragma once

#include "common/requesttimer.h"

#include <QtCore/QJsonValue>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ZoAiChat {

/// Result sections waiting for their turn: a binary heap in a vector whose top is the section with
/// the smallest index. Sections with equal indices leave in the order they came in.
class SectionQueue
{
public:
    struct Section
    {
        quint32 index = 0;
        QJsonValue value;
        quint64 order = 0; ///< arrival number; keeps equal indices in arrival order
    };

    bool isEmpty() const { return heap.empty(); }
    std::size_t size() const { return heap.size(); }
    /// The section with the smallest index. Not empty only.
    const Section& top() const { return heap.front(); }
    void push(quint32 index, QJsonValue value);
    /// Removes and returns the top section. Not empty only.
    Section pop();

private:
    std::vector<Section> heap;
    quint64 arrivals = 0;
};

/// The registry's record of one request in flight (and the snapshot kept after a time-out).
/// Copying copies every field; the copy shares the timer of the original. Application thread only.
struct StreamInfo
{
    QString requestId;
    std::function<bool(QJsonValue, bool)> callback;
    SectionQueue sections;
    quint32 nextIndex = 1;
    /// 0xFFFFFFFF while the final section is not known.
    quint32 lastIndex = 0xFFFFFFFFu;
    /// The request's time-out; it dies with the last record that shares it. The engine attaches
    /// it to its deadlines when it registers the request.
    QSharedPointer<RequestTimer> timer;
    /// 1 once handed to the push connection or sent over HTTP.
    quint32 transportState = 0;
    QString action;
    QString component;
    qint64 receivedBytes = 0;
    /// The error object delivered to the callback, if any.
    QJsonValue error;
    bool useHttp = false;
    QString apiPath;
    QString apiMethod;
    /// Empty or "system": the proxy the HTTP request used.
    QString proxyTag;
    /// The network access manager may delete the reply before we do.
    QPointer<QNetworkReply> reply;
    int retryCount = 0;
    bool enableV5 = false;
    bool privatization = false;
    QString aesKey;
    QString aesNonce;
    /// The registration this record stands for: a number of the engine's, new for every request
    /// registered, also when it takes over the id of an earlier one.
    quint64 registration = 0;
    /// What the push SDK's send() answered for this request's envelope, whatever it means to the
    /// SDK; empty until send() has returned (an SDK may answer from inside it).
    std::optional<quint64> sendResult;

    /// A record with its initial values and a new timer, not started.
    StreamInfo();

    /// One section taken out of the queue, to be handed to the callback.
    struct Delivery
    {
        quint32 index = 0;
        QJsonValue value;
        /// Nothing follows it: the request's final result.
        bool finished = false;
    };

    /// Queues a section; isLast makes it the final one. An index below nextIndex (delivered
    /// already, or 0) is dropped with the "ignore" line and false is returned. Nothing is handed
    /// to the callback here: the engine takes the sections out in order (takeNextSection) and
    /// hands over each one, since a callback may change the registry that holds this record.
    bool addResultSection(unsigned index, QJsonValue value, bool isLast);

    /// Takes the section that is next in order out of the queue, advancing nextIndex, and tells
    /// whether it is the final one. False when the next one has not arrived yet, or the final one
    /// is out already (a section queued beyond it would be a second final result). A second copy
    /// of a section that was still queued when its first copy went out is dropped on the way.
    bool takeNextSection(Delivery* next);

    /// Queues error as the final section, in place of the next one, and keeps it in error.
    /// Nothing happens once the final section is out: a request has one final result. The caller
    /// delivers it and removes the request from the registry afterwards.
    bool throwError(QJsonValue error, bool byServer);

    /// The final section is out: the request is over for its caller.
    bool isOver() const { return lastIndex < nextIndex; }

private:
    /// The throwError log line; an error that comes from an answer counts as a body.
    void logError(const QJsonValue& error, bool byServer) const;
};

/// Hands one section to a request's callback, with the "dispatch" line before and the "clear
/// stream callback by user" line after a true result. A callback that throws counts as one that
/// returned false, with a warning: nothing unwinds through the caller. Returns what the callback
/// returned.
/// Takes its own copies of the id and the callback: the record they come from may be gone by the
/// time the callback returns.
bool deliverSection(QString requestId, std::function<bool(QJsonValue, bool)> callback,
    StreamInfo::Delivery section);

/// The "all data dispatched" line of a request whose final section has gone out.
void logAllDispatched(const QString& requestId, quint32 lastIndex);

} // namespace ZoAiChat
