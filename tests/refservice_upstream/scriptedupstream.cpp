#include "scriptedupstream.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <algorithm>
#include <arpa/inet.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace http = boost::beast::http;

namespace upstreamtest {

// The pause comes before every step, Finish included: two pieces with delayMs 50 give three steps
// and take about 150 ms. No pieces give a lone Finish.
UpstreamScript UpstreamScript::answer(
    const std::vector<std::string>& pieces, int delayMs, const std::string& finishReason)
{
    UpstreamScript script;
    for (const std::string& piece : pieces)
        script.then(UpstreamStep::Text, piece, delayMs);
    script.then(UpstreamStep::Finish, finishReason, delayMs);
    return script;
}

// status must not be 200: serve chooses between refusal and stream by that value alone, and would
// stream an empty list of steps instead of sending body.
UpstreamScript UpstreamScript::refusal(
    int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers)
{
    UpstreamScript script;
    script.status = status;
    script.errorBody = body;
    script.headers = std::move(headers);
    return script;
}

// Events get no server-sent-event framing here, so the caller supplies the "data: " prefix and the
// blank line where the client should see them.
UpstreamScript UpstreamScript::raw(const std::vector<std::string>& events)
{
    UpstreamScript script;
    for (const std::string& event : events)
        script.then(UpstreamStep::Raw, event);
    script.then(UpstreamStep::End);
    return script;
}

UpstreamScript& UpstreamScript::then(UpstreamStep::Kind kind, std::string value, int delayMs)
{
    steps.push_back(UpstreamStep { kind, std::move(value), delayMs });
    return *this;
}

// Keeps the socket and OpenSSL handles out of the header. A listenFd of -1 means not listening;
// stopListening closes the socket, while this destructor frees only the TLS context.
struct ScriptedUpstream::Impl
{
    int listenFd = -1;
    SSL_CTX* tls = nullptr;

    ~Impl()
    {
        if (tls)
            SSL_CTX_free(tls);
    }
};

namespace {

/// One accepted connection, plain or TLS, used by one thread.
struct Connection
{
    int fd = -1;
    SSL* ssl = nullptr;

    // Leaves fd alone, because serve closes it. SSL_set_fd does not hand over ownership of the
    // descriptor, so SSL_free does not close it a second time.
    ~Connection()
    {
        if (ssl)
            SSL_free(ssl);
    }
    bool send(const std::string& bytes)
    {
        if (ssl)
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A plain socket may take fewer bytes than offered: of 10 bytes with 6 taken, the next
            // round offers the last 4.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    long receive(char* buffer, std::size_t size)
    {
        if (ssl)
            return SSL_read(ssl, buffer, static_cast<int>(size));
        return static_cast<long>(::recv(fd, buffer, size, 0));
    }
};

// finishReason is JSON null while the answer goes on and a string in its last chunk. The blank
// line at the end is what completes the event for the client.
std::string chunkEvent(const QJsonObject& delta, const QJsonValue& finishReason)
{
    QJsonObject choice { { QStringLiteral("index"), 0 }, { QStringLiteral("delta"), delta },
        { QStringLiteral("finish_reason"), finishReason } };
    QJsonObject chunk { { QStringLiteral("id"), QStringLiteral("chatcmpl-scripted") },
        { QStringLiteral("object"), QStringLiteral("chat.completion.chunk") },
        { QStringLiteral("created"), 1700000000 },
        { QStringLiteral("model"), QStringLiteral("scripted") },
        { QStringLiteral("choices"), QJsonArray { choice } } };
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact).toStdString() + "\n\n";
}

std::string textEvent(const std::string& text)
{
    return chunkEvent(QJsonObject { { QStringLiteral("content"), QString::fromStdString(text) } },
        QJsonValue::Null);
}

// The length is in hexadecimal, so 26 bytes start with "1a". Empty bytes would give "0\r\n\r\n",
// which is the end of the body, so a Raw step with an empty value ends the stream.
std::string httpChunk(const std::string& bytes)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

} // namespace

ScriptedUpstream::ScriptedUpstream(Options options)
    : settings(std::move(options))
    , impl(std::make_unique<Impl>())
{
    // SSL_write to a closed peer would raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // certFile alone switches TLS on; a certificate or key that cannot be loaded makes the
    // constructor throw before anything listens.
    if (!settings.certFile.empty()) {
        impl->tls = SSL_CTX_new(TLS_server_method());
        if (!impl->tls
            || SSL_CTX_use_certificate_chain_file(impl->tls, settings.certFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(impl->tls, settings.keyFile.c_str(), SSL_FILETYPE_PEM)
                != 1)
            throw std::runtime_error("cannot load the scripted upstream's certificate");
    }
    listenAgain();
}

ScriptedUpstream::~ScriptedUpstream()
{
    stopping = true;
    // Joins the accept thread, so from here on connections no longer changes and can be walked
    // without the lock.
    stopListening();
    {
        // serve takes its descriptor off this list under the same lock before closing it, so each
        // number found here still belongs to its connection.
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Joined without holding the mutex, because serve needs it once more before it can end.
    for (std::thread& t : connections)
        t.join();
}

std::string ScriptedUpstream::baseUrl() const
{
    return std::string(impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(portValue)
        + "/v1";
}

// Does nothing when already stopped, so the destructor may follow a test's own call. Connections
// already accepted go on playing their scripts.
void ScriptedUpstream::stopListening()
{
    if (impl->listenFd < 0)
        return;
    // Wakes the blocked accept().
    ::shutdown(impl->listenFd, SHUT_RDWR);
    // The accept thread still uses listenFd, so it has to end before the descriptor is closed and
    // its number can be given out again.
    if (acceptThread.joinable())
        acceptThread.join();
    ::close(impl->listenFd);
    impl->listenFd = -1;
}

void ScriptedUpstream::listenAgain()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Zero on the first call, which lets the system pick a free port; getsockname reads it back
    // below, and later calls bind that same port again.
    address.sin_port = htons(portValue);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("the scripted upstream cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    portValue = ntohs(address.sin_port);
    // Must be set before the thread starts, because acceptLoop reads it at once.
    impl->listenFd = fd;
    acceptThread = std::thread([this] { acceptLoop(); });
}

void ScriptedUpstream::acceptLoop()
{
    for (;;) {
        const int fd = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return; // shut down
        }
        // The descriptor is listed before its thread starts and under the lock that serve takes to
        // remove it, so it cannot be removed before it was added.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedUpstream::expect(UpstreamScript script)
{
    std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(std::move(script));
}

std::vector<UpstreamRequest> ScriptedUpstream::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requestLog;
}

// count is a total since construction, not since this call: after two requests, waiting for the
// next one means passing 3. Refused requests count too. False means the time ran out.
bool ScriptedUpstream::waitForRequests(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return requestLog.size() >= count; });
}

int ScriptedUpstream::peerClosed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return peerClosedCount;
}

bool ScriptedUpstream::waitForPeerClosed(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return peerClosedCount >= count; });
}

std::chrono::steady_clock::time_point ScriptedUpstream::lastPeerClosedAt() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return peerClosedAt;
}

void ScriptedUpstream::setContextLimit(int tokens, double bytesPerToken, std::string refusalBody)
{
    std::lock_guard<std::mutex> lock(mutex);
    contextTokens = tokens;
    contextBytesPerToken = bytesPerToken;
    contextRefusal = std::move(refusalBody);
}

int ScriptedUpstream::contextRefusals() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return contextRefusalCount;
}

// With 4 bytes per token, "hello" costs 4 + ceil(5 / 4) = 6 tokens. Length is counted in UTF-8
// bytes, and content that is not a string counts as empty, leaving 4. bytesPerToken must not be
// zero.
int ScriptedUpstream::promptTokens(const UpstreamRequest& request, double bytesPerToken)
{
    double tokens = 0;
    const QJsonArray messages = request.body.value(QStringLiteral("messages")).toArray();
    for (const QJsonValue message : messages) {
        const QByteArray text
            = message.toObject().value(QStringLiteral("content")).toString().toUtf8();
        tokens += 4 + std::ceil(text.size() / bytesPerToken);
    }
    return static_cast<int>(tokens);
}

void ScriptedUpstream::serve(int fd)
{
    // Small chunks leave at once instead of being held back to be joined with later ones, which
    // keeps the scripted timing visible to the client.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection connection;
    connection.fd = fd;

    // Waits up to ms; true when the peer has closed the connection by then.
    auto closedWithin = [&](int ms) {
        // With a negative ms this deadline is ignored, and the wait lasts until the peer closes or
        // the server stops.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            if (stopping)
                return false;
            if (ms >= 0 && left <= 0)
                return false;
            pollfd p { fd, POLLIN | POLLRDHUP, 0 };
            // Waiting in slices of at most 50 ms lets the loop notice stopping soon: 120 ms
            // becomes about 50, 50 and 20.
            const int slice = ms < 0 ? 50 : static_cast<int>(std::min<long long>(left, 50));
            if (::poll(&p, 1, slice) > 0) {
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
                    return true;
                char byte;
                // Peeking leaves the byte in the socket, so looking for a close does not take data
                // away from the TLS layer.
                const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    return true;
            }
        }
    };
    auto notePeerClosed = [&] {
        // Taken before waiting for the mutex, so that a busy lock does not shift the recorded
        // time.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        ++peerClosedCount;
        peerClosedAt = now;
        changed.notify_all();
    };

    // One event as one HTTP chunk; a failed write means the peer has gone.
    auto sendChunk = [&](const std::string& event) {
        // A false result has already been counted as a peer close, so callers only stop and must
        // not note it again.
        const bool sent = connection.send(httpChunk(event));
        if (!sent)
            notePeerClosed();
        return sent;
    };

    bool ok = true;
    if (impl->tls) {
        connection.ssl = SSL_new(impl->tls);
        SSL_set_fd(connection.ssl, fd);
        ok = SSL_accept(connection.ssl) == 1;
    }

    http::request_parser<http::string_body> parser;
    // A body over 1048576 bytes is a parse error: the connection closes with no answer and the
    // request is not logged.
    parser.body_limit(std::uint64_t { 1024 } * 1024);
    std::string pending;
    char buffer[8192];
    while (ok && !parser.is_done()) {
        const long n = connection.receive(buffer, sizeof buffer);
        if (n <= 0) {
            ok = false;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // One put may stop after the header and leave body bytes over, so it is repeated until the
        // parser is done or needs more input. Unused bytes stay in pending and are joined by the
        // next read.
        while (ok && !parser.is_done() && !pending.empty()) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == http::error::need_more)
                break; // the rest of a line is still to come
            ok = !ec;
        }
    }

    UpstreamScript script = UpstreamScript::answer({ "ok" });
    if (ok) {
        const auto& request = parser.get();
        UpstreamRequest seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A repeated header keeps its last value, and names that differ only in case share one
            // entry.
            seen.headers[name] = std::string(field.value());
        }
        // A body that is not a JSON object becomes an empty object, and the request is still
        // logged and answered.
        seen.body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body())).object();
        std::lock_guard<std::mutex> lock(mutex);
        if (contextTokens > 0 && promptTokens(seen, contextBytesPerToken) > contextTokens) {
            script = UpstreamScript::refusal(400, contextRefusal);
            ++contextRefusalCount;
        } else if (!scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
        // Logged before the first byte of the answer goes out, so a client that has seen any of it
        // can rely on its request being in requests().
        requestLog.push_back(std::move(seen));
        changed.notify_all();
    }

    if (ok && script.status != 200) {
        std::string head = "HTTP/1.1 " + std::to_string(script.status)
            + " Scripted\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(script.errorBody.size()) + "\r\nConnection: close\r\n";
        for (const auto& [name, value] : script.headers)
            head.append(name).append(": ").append(value).append("\r\n");
        if (!script.errorBodyNeverComes) {
            connection.send(head + "\r\n" + script.errorBody);
        } else if (connection.send(head + "\r\n") && closedWithin(-1)) {
            notePeerClosed();
        }
    } else if (ok) {
        ok = connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n");
        // A script that runs out without End or Finish closes the connection without ending the
        // body, just as Cut does.
        for (const UpstreamStep& step : script.steps) {
            if (!ok)
                break;
            // A step without a pause skips this check, so there a close shows only when a write
            // fails.
            if (step.delayMs > 0 && closedWithin(step.delayMs)) {
                notePeerClosed();
                break;
            }
            switch (step.kind) {
            case UpstreamStep::Text:
                ok = sendChunk(textEvent(step.value));
                break;
            case UpstreamStep::Delta:
                ok = sendChunk(chunkEvent(
                    QJsonDocument::fromJson(QByteArray::fromStdString(step.value)).object(),
                    QJsonValue::Null));
                break;
            case UpstreamStep::Raw:
                ok = sendChunk(step.value);
                break;
            case UpstreamStep::End:
                connection.send("0\r\n\r\n");
                ok = false;
                break;
            case UpstreamStep::Endless:
                // Bounded, so that a test that forgets it cannot hang.
                for (int i = 0; i < 6000 && ok; ++i) {
                    // The pause is at least 10 ms, so 6000 rounds last a minute or more before the
                    // bound ends them.
                    if (closedWithin(std::max(10, step.delayMs))) {
                        notePeerClosed();
                        break;
                    }
                    ok = sendChunk(textEvent(step.value));
                }
                ok = false;
                break;
            case UpstreamStep::Finish:
                // The service may close as soon as it has the finish reason: the rest may fail.
                connection.send(
                    httpChunk(chunkEvent(QJsonObject {}, QString::fromStdString(step.value))));
                connection.send(httpChunk("data: [DONE]\n\n") + "0\r\n\r\n");
                ok = false;
                break;
            case UpstreamStep::Cut:
                ok = false;
                break;
            case UpstreamStep::Stall:
                if (closedWithin(-1))
                    notePeerClosed();
                ok = false;
                break;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    }
    // No TLS close_notify and no end of the body: a cut looks like a vanished peer.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace upstreamtest
