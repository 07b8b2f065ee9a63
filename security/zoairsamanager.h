#pragma once

#include "common/zoairequestinfo.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QNetworkAccessManager>
#include <memory>

class QNetworkReply;
class QNetworkRequest;
class QTimer;

/// Holds the service's RSA public key for enable_v5 requests: fetches it over HTTPS when a request
/// needs it, keeps it for the lifetime the service grants, and parks the requests that arrive
/// while no valid key is held. Each fetch ends with one release of everything parked, to be sent
/// again (the key is valid) or failed (with a message).
///
/// One per engine, a child of it, on the engine's thread; every call, the reply handler and the
/// timer handler run there.
class ZoAIRSAManager : public QObject
{
    Q_OBJECT

public:
    /// A fetch that transfers nothing for fetchTimeoutMs fails: the parked requests' own
    /// time-outs are stopped while they wait.
    explicit ZoAIRSAManager(QObject* parent, int fetchTimeoutMs = kDefaultFetchTimeoutMs);
    ~ZoAIRSAManager() override;

    /// A key is held: state 0, a lifetime of at least 1 ms, and an id and key text.
    bool isValid() const;
    QString rsaId() const;
    /// The key as received: Base64 text of a PEM document (see publicKeyBody).
    QString publicKey() const;
    /// Marks the key invalid (state 2), in any state; a fetch in flight still ends normally.
    void invalidate();
    /// Parks a copy of request and starts a fetch unless one is in flight.
    void handleRequestOnInvalidRSA(const ZoAiChat::RequestInfo& request);
    /// Forgets the parked copies under requestId (a newer request has taken the id over); the
    /// fetch in flight goes on. Returns how many there were.
    int dropPending(const QString& requestId);

    /// Key state: -1 nothing fetched yet, 1 fetch in flight, 0 key valid (see isValid), 2 invalid.
    int status() const { return statusValue; }
    /// The key lifetime in milliseconds, as the service sent it.
    qint64 ttl() const { return ttlValue; }
    int pendingCount() const { return pending.size(); }

    static constexpr int kDefaultFetchTimeoutMs = 30000;
    /// The most the key service's answer may hold, decoded: a public key and its id take a few
    /// KiB. A longer answer fails the fetch and is not read further.
    static constexpr int kMaxAnswerBytes = 64 * 1024;

signals:
    /// Released requests, in the order they were parked; message is empty on success; redo true:
    /// send them again, false: fail them with message.
    void sigPendingRequest(QList<ZoAiChat::RequestInfo> requests, QString message, bool redo);

private:
    void request();
    void sendRequest(QNetworkRequest& request, const QString& requestId);
    struct Fetch;
    /// Reads what the reply holds so far; false when the fetch has failed on it (the answer is
    /// refused) and the reply is being aborted.
    bool readAnswer(QNetworkReply* reply, Fetch& fetch, bool finished);
    void onReplyFinished(QNetworkReply* reply, Fetch& fetch);
    /// Fails the fetch on a later turn of the event loop, as a failed reply would.
    void failSoon(const QString& message);
    void onResponse(const QByteArray& body);
    void resetExpireTimer();
    void onExpireTimeout();
    void dealPendingRequest(bool redo, const QString& message);

    int statusValue = -1;
    qint64 ttlValue = 0;
    std::unique_ptr<QTimer> expireTimer;
    QString rsaIdValue;
    QString publicKeyValue;
    /// Key fetches only; the proxy last chosen stays set on it.
    QNetworkAccessManager network;
    QList<ZoAiChat::RequestInfo> pending;
    int fetchTimeoutMs;
};

/// The key text that ZoRsaEncrypt::rsaEncrypt takes: publicKey Base64-decoded into its PEM
/// document, with the BEGIN and END lines of the labels PUBLIC KEY and RSA PUBLIC KEY removed
/// (line breaks stay).
QString publicKeyBody(const QString& publicKey);
