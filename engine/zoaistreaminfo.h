#pragma once

#include <QtCore/QJsonValue>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <functional>
#include <memory>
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

/// A new single-shot request timer without parent. A timer that goes away while it is emitting
/// its own timeout (its request ends inside the handler) is deleted once control is back in the
/// event loop; any other is deleted at once.
QSharedPointer<QTimer> newRequestTimer();

/// Marks a timer as emitting for as long as the scope lasts (see newRequestTimer).
class TimerFiringScope
{
public:
    explicit TimerFiringScope(QTimer* timer);
    ~TimerFiringScope();
    TimerFiringScope(const TimerFiringScope&) = delete;
    TimerFiringScope& operator=(const TimerFiringScope&) = delete;

private:
    QTimer* timer;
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
    /// Single-shot, no parent: it dies with the last record that shares it.
    QSharedPointer<QTimer> timer;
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
    /// The id the push SDK's send() gave the envelope; its answers carry it. 0: not handed over.
    quint64 sendId = 0;

    /// A record with its initial values and a new timer, not started.
    StreamInfo();

    /// Queues a section and delivers whatever is now in order, then reports the completion event
    /// once the last section has been delivered. An index below nextIndex (delivered already, or
    /// 0) is dropped.
    void addResultSection(unsigned index, QJsonValue value, bool isLast, bool byServer);

    /// Delivers the queued sections that are next in order. A callback may re-enter the engine and
    /// even remove this record; returns false when this record was destroyed during a callback, in
    /// which case the caller must not touch it again.
    bool dispatchResultSection();

    /// Delivers error as the final section, in place of the next one. The caller removes the
    /// request from the registry afterwards.
    void throwError(QJsonValue error, bool byServer);

private:
    /// The throwError log line; an error that comes from an answer counts as a body.
    void logError(const QJsonValue& error, bool byServer) const;

    // Each record owns a fresh token, never shared with its copies, so that code calling out to
    // a callback can tell afterwards whether this very record still exists.
    struct LifeToken
    {
        std::shared_ptr<char> alive = std::make_shared<char>(0);
        LifeToken() = default;
        LifeToken(const LifeToken&)
            : alive(std::make_shared<char>(0))
        { }
        LifeToken& operator=(const LifeToken&) { return *this; }
    };
    LifeToken life;
};

} // namespace ZoAiChat
