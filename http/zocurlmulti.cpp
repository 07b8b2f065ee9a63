#include "http/zocurlmulti.h"

#include "http/zocurlreply.h"

#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <cstring>

namespace {

// As many connections to one host as Qt's own HTTP layer opens; further requests to that host
// wait for one of them (or share it, over HTTP/2).
constexpr long kConnectionsPerHost = 6;
// Easy handles kept for reuse; setting one up anew costs more than resetting it.
constexpr int kIdleHandles = 8;
// Socket numbers whose notifiers are kept while curl does not watch them.
constexpr int kRestingWatches = 16;

bool initialiseCurl()
{
    // Once per process; libcurl's global set-up is thread-safe in the versions we build with.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

} // namespace

/// The notifiers of one socket number. curl stops watching a kept-alive connection between its
/// transfers and watches it again for the next one; the notifiers of that number wait disabled
/// meanwhile, rather than being made anew for every request.
struct ZoCurlMulti::SocketWatch
{
    curl_socket_t fd;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

ZoCurlMulti::ZoCurlMulti(QObject* parent)
    : QObject(parent)
{
    if (!initialiseCurl())
        return;
    multi = curl_multi_init();
    if (!multi)
        return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ZoCurlMulti::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ZoCurlMulti::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    openSsl = info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;

    timer.setSingleShot(true);
    // curl asks for short waits (a millisecond or two while connecting); a coarse timer would
    // stretch them.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

ZoCurlMulti::~ZoCurlMulti()
{
    timer.stop();
    // Replies that outlive the manager (a caller gave them another parent) end here, silently.
    const QSet<ZoCurlReply*> left = replies;
    for (ZoCurlReply* reply : left)
        reply->detach();
    replies.clear();
    pending.clear();
    for (CURL* easy : qAsConst(idle))
        curl_easy_cleanup(easy);
    if (multi)
        curl_multi_cleanup(multi);
    // The notifiers are children and go with this object.
    qDeleteAll(watches);
}

CURL* ZoCurlMulti::takeHandle()
{
    if (idle.isEmpty())
        return curl_easy_init();
    return idle.takeLast();
}

void ZoCurlMulti::giveBack(CURL* easy)
{
    if (idle.size() >= kIdleHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    // Options go back to their defaults; the DNS cache and TLS sessions of the handle stay.
    curl_easy_reset(easy);
    idle.append(easy);
}

bool ZoCurlMulti::add(ZoCurlReply* reply, CURL* easy)
{
    if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK)
        return false;
    replies.insert(reply);
    // The request goes out now rather than a turn of the event loop later; whatever curl has for
    // the caller waits for that turn, so nothing is emitted before the caller has connected.
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collectDone();
    if (!pending.isEmpty())
        timer.start(0);
    return true;
}

void ZoCurlMulti::remove(ZoCurlReply* reply, CURL* easy)
{
    Q_UNUSED(reply);
    if (multi)
        curl_multi_remove_handle(multi, easy);
}

void ZoCurlMulti::forget(ZoCurlReply* reply)
{
    replies.remove(reply);
    pending.removeAll(reply);
}

void ZoCurlMulti::resume(CURL* easy)
{
    if (!multi)
        return;
    // curl hands the bytes it kept to the sink inside this call (which may pause again) and
    // watches the socket again.
    curl_easy_pause(easy, CURLPAUSE_CONT);
    collectDone();
    deliver();
}

int ZoCurlMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void* watch)
{
    static_cast<ZoCurlMulti*>(self)->watch(fd, what, static_cast<SocketWatch*>(watch));
    return 0;
}

int ZoCurlMulti::onTimer(CURLM*, long timeoutMs, void* self)
{
    // Never act from inside curl: the timer fires on a later turn of the event loop, even for 0.
    QTimer& timer = static_cast<ZoCurlMulti*>(self)->timer;
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void ZoCurlMulti::watch(curl_socket_t fd, int what, SocketWatch* watch)
{
    if (what == CURL_POLL_REMOVE) {
        if (watch)
            unwatch(watch);
        return;
    }
    if (!watch) {
        watch = watches.value(fd);
        if (!watch) {
            watch = new SocketWatch { fd };
            watches.insert(fd, watch);
        }
        curl_multi_assign(multi, fd, watch);
    }
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !watch->read) {
        watch->read = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(watch->read, &QSocketNotifier::activated, this,
            [this, fd] { act(fd, CURL_CSELECT_IN); });
    }
    if (wantWrite && !watch->write) {
        watch->write = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Write, this);
        connect(watch->write, &QSocketNotifier::activated, this,
            [this, fd] { act(fd, CURL_CSELECT_OUT); });
    }
    if (watch->read && watch->read->isEnabled() != wantRead)
        watch->read->setEnabled(wantRead);
    if (watch->write && watch->write->isEnabled() != wantWrite)
        watch->write->setEnabled(wantWrite);
}

void ZoCurlMulti::unwatch(SocketWatch* watch)
{
    curl_multi_assign(multi, watch->fd, nullptr);
    // curl may close the socket next and reuse its number at once: the notifiers stop watching
    // now, and wait for the number's next socket.
    for (QSocketNotifier* notifier : { watch->read, watch->write })
        if (notifier)
            notifier->setEnabled(false);
    if (watches.size() <= kRestingWatches)
        return;
    // Too many numbers kept: this one goes. Its notifiers go later, because this may run inside
    // one of their own activations.
    watches.remove(watch->fd);
    for (QSocketNotifier* notifier : { watch->read, watch->write }) {
        if (!notifier)
            continue;
        notifier->disconnect(this);
        notifier->deleteLater();
    }
    delete watch;
}

void ZoCurlMulti::act(curl_socket_t fd, int events)
{
    if (!multi)
        return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collectDone();
    deliver();
}

void ZoCurlMulti::collectDone()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        char* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        auto* reply = reinterpret_cast<ZoCurlReply*>(owner);
        // The message is gone once its handle leaves the multi; result is read first.
        const bool known = reply && replies.contains(reply);
        if (known)
            reply->transferDone(result);
        curl_multi_remove_handle(multi, easy);
        if (known)
            reply->releaseHandle();
    }
}

void ZoCurlMulti::deliver()
{
    if (pending.isEmpty())
        return;
    // Handlers may delete any reply, start new ones or delete this object with the manager.
    const QPointer<ZoCurlMulti> self(this);
    QVector<ZoCurlReply*> batch;
    batch.swap(pending);
    for (ZoCurlReply* reply : qAsConst(batch)) {
        if (!self)
            return;
        if (replies.contains(reply))
            reply->deliver();
    }
}
