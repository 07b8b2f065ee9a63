#pragma once

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <curl/curl.h>

class ZoCurlReply;

/// One libcurl multi handle, driven by the event loop of the thread it lives on: a socket notifier
/// for every socket curl watches and one precise timer for curl's time-outs. Every transfer it
/// runs shares its connections (keep-alive, HTTP/2 streams) and its DNS cache.
///
/// Thread and owner: the network access manager's thread and the manager (QObject parent); every
/// call comes from that thread.
///
/// Inside curl only this class and the replies' data sinks run. Reply signals are emitted after
/// curl has returned, never from inside a curl call, so a signal handler may abort or delete any
/// reply, or the manager and with it this object.
class ZoCurlMulti : public QObject
{
    Q_OBJECT
public:
    explicit ZoCurlMulti(QObject* parent);
    ~ZoCurlMulti() override;

    /// False when libcurl could not be set up; no transfer may be started then.
    bool isValid() const { return multi != nullptr; }
    /// Whether the TLS layer lets a transfer add trusted certificates of its own (OpenSSL).
    bool canAddTrustedCertificates() const { return openSsl; }

    /// Starts the reply's transfer on a later turn of the event loop; false when curl refuses it.
    bool add(ZoCurlReply* reply, CURL* easy);
    /// Stops the reply's transfer if it still runs.
    void remove(ZoCurlReply* reply, CURL* easy);
    /// The reply is going away: it hears nothing more from here.
    void forget(ZoCurlReply* reply);
    /// Called by a reply's data sinks, inside curl: the reply has news to deliver afterwards.
    void markPending(ZoCurlReply* reply) { pending.append(reply); }
    /// An easy handle for a new transfer: one that an ended transfer gave back (reset), or new.
    CURL* takeHandle();
    /// The transfer of easy has ended and left the multi; its connection stays in the pool.
    void giveBack(CURL* easy);
    /// Lets the paused transfer of easy go on, and hands out what curl gave it at once. Outside
    /// curl only (it may emit the replies' signals).
    void resume(CURL* easy);

private:
    struct SocketWatch;
    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    /// Lets curl act on a socket (or on its time-out), then hands out what it produced.
    void act(curl_socket_t fd, int events);
    void collectDone();
    void deliver();
    void watch(curl_socket_t fd, int what, SocketWatch* watch);
    void unwatch(SocketWatch* watch);

    CURLM* multi = nullptr;
    bool openSsl = false;
    QTimer timer;
    /// Every reply that uses this multi and still exists, running or not.
    QSet<ZoCurlReply*> replies;
    /// Replies with news from the last curl call, in the order curl produced it.
    QVector<ZoCurlReply*> pending;
    /// Easy handles of ended transfers, ready for the next ones.
    QVector<CURL*> idle;
    /// The notifiers of every socket number curl watches, or watched lately.
    QHash<curl_socket_t, SocketWatch*> watches;
};
