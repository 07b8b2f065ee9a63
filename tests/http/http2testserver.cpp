/*
 * Serves HTTP/2 over loopback TLS by feeding decrypted socket bytes to an nghttp2 session and
 * writing back the frames it produces. Each accepted socket gets a Connection, whose session
 * starts once the handshake has settled on h2. Session callbacks collect a request per stream, and
 * the frame that ends the stream triggers respond(), which records the request and queues the
 * answer. With holdRest set, an answer pauses after its first half until release(). Everything
 * runs in socket signals on one thread, so the shared lists need no lock.
 */
#include "http2testserver.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <cstring>
#include <nghttp2/nghttp2.h>

namespace httptest {

namespace {

// A file that cannot be opened gives an empty array, hence a null certificate or key, which
// start() reports as false.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a deep copy, because nghttp2 lends these buffers just for the duration of the callback.
QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

} // namespace

// Returns the first match. An absent field and an empty one both give an empty array; hasField()
// tells them apart. Names compare exactly, and HTTP/2 sends them in lower case.
QByteArray Http2Request::field(const char* name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return {};
}

bool Http2Request::hasField(const char* name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return true;
    return false;
}

// Owns its session and streams and stays in the server's list until the server is destroyed, even
// after the socket has disconnected.
struct Http2TestServer::Connection
{
    struct Stream
    {
        Http2Request request;
        // Body bytes not yet handed to nghttp2. When this runs empty, complete decides whether the
        // body ends or merely pauses.
        QByteArray pending;
        bool complete = false;
        bool held = false;
    };

    Http2TestServer* server = nullptr;
    QSslSocket* socket = nullptr;
    nghttp2_session* session = nullptr;
    QHash<int, Stream*> streams;
    int number = 0;
    // Set once the socket has disconnected and is due for deletion. From then on nothing may touch
    // the socket, so flush(), release() and the server's destructor check this first.
    bool gone = false;

    ~Connection()
    {
        qDeleteAll(streams);
        if (session)
            nghttp2_session_del(session);
    }

    void flush()
    {
        const uint8_t* data = nullptr;
        ssize_t n = 0;
        // Each call yields one block, valid until the next call, and 0 means nothing is left to
        // send. An error is negative and ends the loop too.
        while (!gone && (n = nghttp2_session_mem_send(session, &data)) > 0)
            socket->write(reinterpret_cast<const char*>(data), qint64(n));
    }

    void start()
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                auto* c = static_cast<Connection*>(self);
                // Only the headers that open a request create a stream; trailers belong to one
                // that already exists.
                if (frame->hd.type == NGHTTP2_HEADERS
                    && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    auto* stream = new Stream;
                    stream->request.connection = c->number;
                    c->streams.insert(frame->hd.stream_id, stream);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_header_callback(callbacks,
            [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                const uint8_t* value, size_t valueLength, uint8_t, void* self) {
                Stream* stream = static_cast<Connection*>(self)->streams.value(frame->hd.stream_id);
                if (stream)
                    stream->request.fields.append(
                        qMakePair(bytes(name, nameLength), bytes(value, valueLength)));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
            [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t size,
                void* self) {
                if (Stream* stream = static_cast<Connection*>(self)->streams.value(id))
                    stream->request.body += bytes(data, size);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                auto* c = static_cast<Connection*>(self);
                // A request without a body ends on its HEADERS frame, one with a body on its last
                // DATA frame, so both are checked.
                if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)
                    && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
                    c->respond(frame->hd.stream_id);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, int32_t id, uint32_t, void* self) {
                // The closing stream is deleted here, which is why respond() stores a copy of the
                // request in the server. For an unknown id take() gives null, and deleting that
                // does nothing.
                delete static_cast<Connection*>(self)->streams.take(id);
                return 0;
            });
        nghttp2_session_server_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[]
            = { { NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100 } };
        // The first frame a server sends must be SETTINGS, so it is queued and flushed before any
        // request is read.
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
        flush();
    }

    void respond(int id)
    {
        Stream* stream = streams.value(id);
        if (!stream)
            return;
        server->requests.append(stream->request);
        stream->pending = server->firstHalf;
        stream->held = server->holdRest;
        if (!stream->held) {
            stream->pending += server->secondHalf;
            stream->complete = true;
        }
        // The numbers are the lengths of name and value, 7 and 3 for ":status" and "200", and must
        // change with the texts.
        const nghttp2_nv fields[] = {
            { const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("200")), 7, 3,
                NGHTTP2_NV_FLAG_NONE },
            { const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("content-type")),
                const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("application/json")), 12, 16,
                NGHTTP2_NV_FLAG_NONE },
        };
        nghttp2_data_provider provider;
        provider.source.ptr = stream;
        provider.read_callback
            = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*) -> ssize_t {
            // With both default halves and holdRest set, the first call hands out the 8 bytes of
            // {"half": and the next one defers. After release() a call hands out the 6 bytes of
            // "two"} and marks the end. Returning 0 instead of deferring would not park the
            // stream.
            auto* s = static_cast<Stream*>(source->ptr);
            if (s->pending.isEmpty() && !s->complete)
                return NGHTTP2_ERR_DEFERRED;
            const size_t n = qMin(length, size_t(s->pending.size()));
            std::memcpy(buffer, s->pending.constData(), n);
            s->pending.remove(0, int(n));
            if (s->pending.isEmpty() && s->complete)
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            return ssize_t(n);
        };
        // This only queues the answer. It runs inside nghttp2_session_mem_recv(), and onData()
        // flushes once that returns.
        nghttp2_submit_response(session, id, fields, 2, &provider);
    }

    void release()
    {
        for (auto it = streams.begin(); it != streams.end(); ++it) {
            Stream* stream = it.value();
            if (!stream->held)
                continue;
            stream->held = false;
            stream->pending += server->secondHalf;
            stream->complete = true;
            // nghttp2 does not ask a deferred stream for data again until it is resumed, so the
            // added half would otherwise stay unsent.
            nghttp2_session_resume_data(session, it.key());
        }
        flush();
    }

    void onData()
    {
        const QByteArray in = socket->readAll();
        // A negative result means the session cannot go on, so the connection is closed instead of
        // flushed.
        if (nghttp2_session_mem_recv(
                session, reinterpret_cast<const uint8_t*>(in.constData()), size_t(in.size()))
            < 0) {
            socket->disconnectFromHost();
            return;
        }
        flush();
    }
};

Http2TestServer::Http2TestServer(const QString& certFile, const QString& keyFile)
    : certificate(readFile(certFile), QSsl::Pem)
    , key(readFile(keyFile), QSsl::Ec, QSsl::Pem)
{ }

Http2TestServer::~Http2TestServer()
{
    for (Connection* c : qAsConst(all)) {
        if (!c->gone) {
            // The handlers are cut off before abort(), so the disconnected signal cannot schedule
            // a second deletion of the socket deleted here.
            c->socket->disconnect(this);
            c->socket->abort();
            delete c->socket;
        }
        delete c;
    }
}

bool Http2TestServer::start()
{
    // Port 0 lets the system choose a free port, so baseUrl() is meaningful only after this has
    // succeeded.
    return !certificate.isNull() && !key.isNull() && listen(QHostAddress::LocalHost, 0);
}

QString Http2TestServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void Http2TestServer::release()
{
    // Cleared first, so requests that arrive later are answered whole as well.
    holdRest = false;
    for (Connection* c : qAsConst(all))
        if (!c->gone && c->session)
            c->release();
}

void Http2TestServer::incomingConnection(qintptr handle)
{
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto* c = new Connection;
    c->server = this;
    c->socket = socket;
    c->number = ++connections;
    all.append(c);
    QSslConfiguration tls = socket->sslConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Offering h2 alone means a client without it ends up with another or no protocol. The
    // encrypted handler records that and disconnects.
    tls.setAllowedNextProtocols({ QByteArrayLiteral("h2") });
    socket->setSslConfiguration(tls);
    connect(socket, &QSslSocket::encrypted, this, [this, c] {
        const QByteArray protocol = c->socket->sslConfiguration().nextNegotiatedProtocol();
        protocols.append(protocol);
        if (protocol != "h2") {
            c->socket->disconnectFromHost();
            return;
        }
        c->start();
        // Request bytes may have been decrypted before the session existed, when the readyRead
        // handler ignores them. Without this they would wait for the next read.
        if (c->socket->bytesAvailable() > 0)
            c->onData();
    });
    connect(socket, &QSslSocket::readyRead, this, [c] {
        if (c->session)
            c->onData();
    });
    connect(socket, &QSslSocket::disconnected, this, [c] {
        c->gone = true;
        // The socket is emitting this signal, so it must not be deleted directly.
        c->socket->deleteLater();
    });
    socket->startServerEncryption();
}

} // namespace httptest
