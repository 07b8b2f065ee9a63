#pragma once

#include "common/recentsends.h"
#include "common/requestdeadlines.h"
#include "common/zoaianswer.h"
#include "common/zoairequestinfo.h"
#include "common/zoaistreaminfo.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"
#include "http/zoaihttpanswersink.h"

#include <QtCore/QCache>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <zoaichatclient/IZoAiChatClient.h>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class ZoAIRSAManager;
class ZoAiEngineTransports;
class ZoAiPushAgent;

/// The request engine: one object per process, living on the application thread, shared by every
/// client. Reads a request's parameters, registers it with its time-out and routes it to the long
/// connection (send buffer) or to HTTP; delivers the answers' sections in order.
///
/// Every member is for the application thread only; nothing is locked. The module makes its
/// engine with create() and never deletes it otherwise (see create()). Its parts live in engine/:
/// the request entry, registry and section delivery here; the long connection in _longconn, the
/// HTTP road in _http, payload encryption in _encode, replaced request ids in _replace and the
/// end of an engine in _lifetime, requests their callers dismissed in _dismiss.
class ZoAiChatClientImpl : public QObject, public IZoAiChatClient, private ZoAiHttpAnswerSink
{
    Q_OBJECT
    Q_INTERFACES(IZoAiChatClient)

public:
    /// An engine with the module's own agent and network access manager.
    explicit ZoAiChatClientImpl(QObject* parent);
    /// An engine that talks to the given agent and network access manager.
    ZoAiChatClientImpl(QObject* parent, std::unique_ptr<ZoAiEngineTransports> transports);
    ~ZoAiChatClientImpl() override;

    /// A new engine on the calling thread, owned through the returned reference: when its last
    /// copy goes, on any thread, the engine is abandoned (it hands nothing more to any callback)
    /// and deleted where none of its code runs, or at the latest before the application object
    /// goes. This is how the module makes its engine; one made otherwise must not be deleted while
    /// any of its code runs.
    static QSharedPointer<ZoAiChatClientImpl> create();
    static QSharedPointer<ZoAiChatClientImpl> create(
        std::unique_ptr<ZoAiEngineTransports> transports);
    /// The last reference has gone: no result reaches a callback any more.
    bool isAbandoned() const;

    void request(const char* eventType, const char* action, const QJsonValue& params,
        const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback) override;

    /// Enters the request into the registry and starts its timer; a request still in flight under
    /// the same id is replaced (endReplacedRequest). Returns the new record's registration, which
    /// the request's copies carry from then on.
    quint64 registerRequest(const ZoAiChat::RequestInfo& request,
        std::function<bool(QJsonValue, bool)> callback, int timeoutMs);
    /// Removes the request's registry entry; its callback is not called.
    void finishRequest(const QString& requestId);
    /// A new request is taking requestId over: a request registered under it and still in flight
    /// ends at once with 60011 and leaves the registry, and envelopes still buffered or parked at
    /// the key manager under the id are dropped.
    void endReplacedRequest(const QString& requestId);
    /// Delivers error as the request's final result and removes the request, unless its
    /// callback has meanwhile sent a new request under the same id (that record is not this
    /// request's). Nothing happens for a request that is not registered, or whose final result
    /// is already on its way.
    void failRequest(const QString& requestId, const QJsonValue& error, bool byServer);

    /// The HTTP path of a request: params "api_path", with "%1" replaced by data "chat_sess_id"
    /// for "close_session" in intranet mode.
    static QString resolveApiPath(
        const char* action, const QJsonValue& params, const QJsonValue& data);

    /// Builds the envelope of a request: request id, header set and body; with bodyBytes, the body
    /// is only counted (see packEnvelope).
    static ZoAiChat::RequestInfo pack(const char* eventType, const char* action,
        const QJsonValue& params, const QJsonValue& data, qint64* bodyBytes = nullptr);

    /// Entry for answer sections of both transports.
    void addResultSection(
        const QString& requestId, unsigned index, QJsonValue value, bool isLast, qint64 bytes);
    /// The request's timer fired.
    void onRequestTimeout(const QString& requestId);

    // Long connection.
    ZoAiPushAgent* getAgent();
    bool isAgentConnected(ZoAiPushAgent* agent);
    void trySendBuffer();
    void connectAgent();
    /// Whether an answer of the push SDK, given the number value, is known to be for another
    /// request than the one registered under its request id now: that request has not been handed
    /// to the push SDK yet, or value is what send() answered for an earlier envelope under the id
    /// and not what it answered for this request's. Any other value is the SDK's own business.
    bool answersAnotherSend(quint64 value, const ai_notify::protocol::MessageItem& message) const;

    // HTTP. Returns the reply in flight, or null when nothing was sent. (Spelt "Reqeust", as the
    // suite knows it.)
    QNetworkReply* sendHttpReqeust(
        const ZoAiChat::RequestInfo& request, bool enableV5, bool privatization);
    /// Handles the data line that follows a heartbeat event on the reply of the request that sent
    /// is a copy of. It keeps that request alive only, and only when it names that request (by its
    /// own id or the id it was sent under).
    void onHttpHeartbeatResponse(const ZoAiChat::RequestInfo& sent, const QNetworkReply* reply,
        const QByteArray& unit) override;

    // Payload encryption of HTTP requests.
    /// The body to send in out; false when the request has been answered with an error instead.
    bool encodeData(const ZoAiChat::RequestInfo& request, bool enableV5, QByteArray& out);
    /// Sets the encryption headers of an AESGCM request; false when it has been answered with an
    /// error instead.
    bool addEncryptionHeaders(
        const ZoAiChat::RequestInfo& request, QNetworkRequest& networkRequest);
    /// The key manager, created on first need as a child of the engine, its released requests
    /// wired to onDealPendingRequest.
    ZoAIRSAManager* rsaManagerInstance();

    // What the engine holds, read-only.
    /// The record of the request in flight under requestId, or null.
    const ZoAiChat::StreamInfo* findRequest(const QString& requestId) const;
    /// The ids of the requests in flight, in byte order.
    QStringList requestIds() const;
    /// The "component" of the latest request; the push registration sends it.
    const QString& currentComponent() const { return component; }
    /// The last user denial of the push connection: its code (0 again after every status report)
    /// and its detail.
    int lastDeniedCode() const { return deniedCode; }
    const QString& lastDeniedMessage() const { return deniedMessage; }

public slots:
    /// An answer to one of the push SDK's sends. ("Responsed" is the name the suite's agent
    /// signal is wired to, spelt so.)
    void onAgentResponsed(quint64 value, const ai_notify::protocol::MessageItem& message);
    void onAgentMessage(const ai_notify::protocol::MessageItem& message);
    void onAgentSdkLoad();
    void onAgentStatusChanged(int status);
    void onError(const ai_notify::protocol::ErrorInfo& error);
    void onDealPendingRequest(
        const QList<ZoAiChat::RequestInfo>& requests, const QString& message, bool redo);

private:
    /// The deleter of create()'s references.
    static void release(ZoAiChatClientImpl* engine);

    /// Hands the sections of a registered request that are next in order to its callback, one at
    /// a time, then reports the completion event (isLast and byServer are those of the section or
    /// error that came in) and removes a request that is over.
    void dispatchResultSection(QString requestId, bool isLast, bool byServer);
    /// The same for a record that has left the registry already: no callback can reach it.
    void dispatchDetached(ZoAiChat::StreamInfo& record, bool byServer);
    /// One answer of either road for the request it names: its section, or the error it reports.
    /// body is the answer's own text where it came as text (the long connection), else null.
    void handleAnswer(const ZoAiChat::Answer& answer, const QByteArray* body);
    /// The registry and everything that touches it belong to the engine's thread.
    void assertOwnThread() const;
    /// A message the push SDK pushed (it carries no number): handed on unless the request
    /// registered under its id has not been handed to the push SDK yet.
    void onAgentPushed(const ai_notify::protocol::MessageItem& message);
    /// The long-connection request registered under the answer's id, when it has not been handed
    /// to the push SDK yet: nothing of it can have been answered.
    bool answersUnsentRequest(const ai_notify::protocol::MessageItem& message) const;
    /// The refusal of a long-connection request whose envelope names, through "api_header",
    /// another request in flight; empty when it names its own or none.
    QString refusalOfForeignEnvelopeId(const ZoAiChat::RequestInfo& request) const;
    /// Lets a callback that runs on another thread tell the engine of its request's dismissal at
    /// once (ZoAiChat::DismissibleCallback), rather than only when the next result comes.
    void watchDismissal(const ZoAiChat::StreamInfo& record);
    /// The caller dismissed the request of that registration. Over HTTP it ends now: its reply
    /// is aborted (the service sees the connection close) and the request leaves the registry
    /// without a further callback, its completion event saying "finishedByClient". The long
    /// connection has no way to tell the service: such a request runs to its final section or
    /// time-out, its results dropped by the callback.
    void endDismissedRequest(const QString& requestId, quint64 registration);
    /// Calls the callback once with {"data": error} as the final result, from the request entry.
    void answerAtOnce(
        const std::function<bool(QJsonValue, bool)>& callback, const QJsonObject& error);

    /// Counts the caller's callbacks in progress on the engine's thread: while one runs, engine
    /// code waits on the stack for it to return, so the last reference released there must not
    /// delete the engine at once.
    struct CallbackScope
    {
        explicit CallbackScope(ZoAiChatClientImpl& engine)
            : engine(engine)
        {
            ++engine.callbacksRunning;
        }
        ~CallbackScope() { --engine.callbacksRunning; }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        ZoAiChatClientImpl& engine;
    };

    /// Sets the proxy of the request's URL on the network access manager unless the global proxy
    /// applies, and tags the record of requestId with it; then posts or gets; null for another
    /// method.
    QNetworkReply* sendWithProxy(const QString& method, QNetworkRequest& request,
        const QByteArray& body, const QString& requestId);

    /// The registry's record of the request that sent is a copy of: registered under its own id
    /// with its registration; null when that request has ended.
    ZoAiChat::StreamInfo* recordOf(const ZoAiChat::RequestInfo& sent);
    const ZoAiChat::StreamInfo* recordOf(const ZoAiChat::RequestInfo& sent) const;

    // The engine as the answers of its HTTP replies see it.
    bool findHttpRequest(const ZoAiChat::RequestInfo& sent, Request* found) const override;
    void deliverHttpAnswer(
        const ZoAiChat::RequestInfo& sent, const ZoAiChat::Answer& answer) override;
    void failHttpRequest(
        const ZoAiChat::RequestInfo& sent, const QJsonObject& error, qint64 bytes) override;
    bool parkForFreshKey(const ZoAiChat::RequestInfo& request) override;
    void invalidateKey() override;

    /// The key manager; null until first needed, then a child of the engine.
    ZoAIRSAManager* rsaManager = nullptr;
    /// The long-connection agent, obtained on first need. Guarded: it dies with its own parent.
    QPointer<ZoAiPushAgent> agent;
    /// Set when the agent had to be acquired; a later SDK load then tries again.
    bool agentWanted = false;
    /// The "component" of the latest request.
    QString component;
    /// The last user-denied error of the push connection; code reset on every status change.
    int deniedCode = 0;
    QString deniedMessage;
    /// Every request's time-out behind one timer. Declared before the records, whose timers it
    /// must outlive.
    ZoAiChat::RequestDeadlines deadlines;
    /// The registry: one record per request in flight, by request id.
    QMap<QString, ZoAiChat::StreamInfo> streams;
    /// Long-connection requests not yet handed to the push connection.
    QVector<ZoAiChat::RequestInfo> sendBuffer;
    /// Last status reported by the agent; 5 means connected.
    int agentStatus = 0;
    /// Snapshots of requests that timed out after they had been sent, for their late answers.
    QCache<QString, ZoAiChat::StreamInfo> recentTimeouts;
    /// What send() answered for the envelopes handed to the push SDK lately.
    ZoAiChat::RecentSends recentSends;
    /// The last registration number given out.
    quint64 registrations = 0;
    /// Where the agent and the network access manager come from.
    std::unique_ptr<ZoAiEngineTransports> transports;
    /// The one network access manager of all HTTP requests.
    std::unique_ptr<QNetworkAccessManager> network;

    /// Set by release(), on whichever thread the last reference went.
    std::atomic<bool> abandoned { false };
    /// Engine thread only.
    int callbacksRunning = 0;
};
