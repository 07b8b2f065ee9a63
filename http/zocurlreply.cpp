#include "http/zocurlreply.h"

#include "common/contentdecoder.h"
#include "common/replybodyreader.h"
#include "http/zocurlmulti.h"

#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The operating system's error numbers that curl reports for a failed connect: Winsock's on
// Windows, whose values are not errno's.
#ifdef _WIN32
constexpr long kConnectRefused = WSAECONNREFUSED;
constexpr long kConnectTimedOut = WSAETIMEDOUT;
#else
constexpr long kConnectRefused = ECONNREFUSED;
constexpr long kConnectTimedOut = ETIMEDOUT;
#endif

// The texts of Qt's own replies for the same failures, so that callers and their logs read the
// same whichever transport served the request.
const char kCanceled[] = "Operation canceled";

// 300 and 304 are left out, so a Location field in such an answer sets no redirection target.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307
        || status == 308;
}

// The names match the two encodings configure() lets curl decode. The whole trimmed value is
// compared, regardless of case: " GZIP" matches, "br" does not.
bool isCompressed(const QByteArray& encoding)
{
    const QByteArray e = encoding.trimmed().toLower();
    return e == "gzip" || e == "deflate";
}

// Expects a status of 400 or more; takeResult() checks that first. Codes without an entry fall
// into two groups at the end: 502 gives UnknownServerError, 422 gives UnknownContentError.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError
                            : QNetworkReply::UnknownContentError;
    }
}

// Gathers the curl codes that takeResult() reports as SslHandshakeFailedError. A code missing here
// falls through to its protocol and unknown-error branches.
bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Counts by length, so NUL bytes in the data do no harm: "a\nb\n" with size 4 gives 2, size 0
// gives 0. onBody() adds this count and readData() subtracts it over the same bytes, which is what
// keeps bufferedLineEnds exact.
qint64 countLineEnds(const char* data, qint64 size)
{
    qint64 n = 0;
    const char* end = data + size;
    while (data < end) {
        const void* hit = std::memchr(data, '\n', size_t(end - data));
        if (!hit)
            break;
        ++n;
        data = static_cast<const char*>(hit) + 1;
    }
    return n;
}

} // namespace

ZoCurlReply::ZoCurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
    Setup setup, ZoCurlMulti* multi, QObject* parent)
    : QNetworkReply(parent)
    , multi(multi)
{
    // URL and operation are set before configure() runs, because it reads operation() and
    // `encrypted` to choose the method and the TLS options.
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);
    encrypted = request.url().scheme() == QLatin1String("https");
    configure(std::move(setup));
}

// Leaves `multi` and `easy` null, so the destructor and abort() find no transfer to stop; the
// queued failure is all that happens.
ZoCurlReply::ZoCurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
    NetworkError code, const QString& text, QObject* parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);
    failSoon(code, text);
}

ZoCurlReply::~ZoCurlReply()
{
    // `multi` is a QPointer and is null once the multi is gone or detach() has run. The handle
    // must leave the multi before it is given back, and the multi must forget this address before
    // the memory goes.
    if (multi) {
        if (running)
            multi->remove(this, easy);
        multi->forget(this);
    }
    running = false;
    dropHandle();
}

// Harmless when called again, since `easy` is null after the first call. With no multi left to
// take the handle back, it is destroyed here.
void ZoCurlReply::dropHandle()
{
    if (easy) {
        if (multi)
            multi->giveBack(easy);
        else
            curl_easy_cleanup(easy);
        // The handle is given up before the header storage is cleared: curl keeps a pointer to the
        // list instead of a copy, so the list has to outlive its use by the handle.
        easy = nullptr;
    }
    headerList.clear();
    headerBlock.clear();
}

// deliver() may still be due after this. It needs no handle, because transferDone() has already
// copied the result, the OS error and the CONNECT status into members.
void ZoCurlReply::releaseHandle()
{
    dropHandle();
}

void ZoCurlReply::configure(Setup setup)
{
    easy = multi ? multi->takeHandle() : nullptr;
    if (!easy) {
        failSoon(UnknownNetworkError, QStringLiteral("Out of resources"));
        return;
    }
    headerBlock = std::move(setup.headers);
    for (int at = 0; at < headerBlock.size();) {
        const int end = headerBlock.indexOf('\0', at);
        if (end < 0)
            break;
        headerList.push_back(curl_slist { headerBlock.data() + at, nullptr });
        at = end + 1;
    }
    for (size_t i = 0; i + 1 < headerList.size(); ++i)
        headerList[i].next = &headerList[i + 1];
    // Held for the transfer: curl sends straight from these bytes, which the caller's array shares.
    body = std::move(setup.body);
    decode = setup.decode;
    trustedCertificates = std::move(setup.trustedCertificates);

    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_URL, setup.url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The request target is already in the form Qt's HTTP layer sends; curl leaves it as it is.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The head and a small body go out in one write, and nothing waits for the peer's delayed ACK.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.empty() ? nullptr : headerList.data());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ZoCurlReply::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ZoCurlReply::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // The Accept-Encoding header itself is one of the request's lines; this turns decoding on.
    if (decode)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // An empty proxy keeps curl from taking one from the environment: the manager chose already.
    curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxy.constData());
    viaProxy = !setup.proxy.isEmpty();
    if (viaProxy) {
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (!setup.proxyUser.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, setup.proxyUser.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, setup.proxyPassword.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        }
    }
    if (operation() == QNetworkAccessManager::PostOperation) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (encrypted) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, setup.tlsVersion);
#ifdef _WIN32
        // OpenSSL has no trust store of its own on Windows: the system's roots, as Qt's transport
        // takes them.
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
        if (!trustedCertificates.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ZoCurlReply::onTlsContext);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        }
    }
    // Set first: curl may end the transfer (a malformed URL, say) inside add().
    running = true;
    if (!multi || !multi->add(this, easy)) {
        running = false;
        failSoon(UnknownNetworkError, QStringLiteral("Out of resources"));
        return;
    }
}

CURLcode ZoCurlReply::onTlsContext(CURL*, void* context, void* self)
{
    // Runs for each new TLS connection, after curl has loaded the system's trust store.
    auto* reply = static_cast<ZoCurlReply*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    for (const QSslCertificate& certificate : qAsConst(reply->trustedCertificates)) {
        const QByteArray der = certificate.toDer();
        // d2i_X509 advances the pointer it is given, so it gets a separate variable, and `der`
        // must stay alive during the call.
        const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
        X509* x509 = d2i_X509(nullptr, &p, long(der.size()));
        // A certificate OpenSSL cannot parse is skipped and the others are still added.
        if (!x509)
            continue;
        X509_STORE_add_cert(store, x509);
        // The store takes its own reference, so the one from d2i_X509 is released whether or not
        // the add succeeded.
        X509_free(x509);
    }
    // A certificate that the store holds already leaves an error behind; it is not one.
    ERR_clear_error();
    return CURLE_OK;
}

size_t ZoCurlReply::onHeader(char* data, size_t size, size_t count, void* self)
{
    // Returning less than it was given stops the transfer (CURLE_WRITE_ERROR).
    return static_cast<ZoCurlReply*>(self)->headerLine(data, size * count) ? size * count : 0;
}

bool ZoCurlReply::headerLine(const char* data, size_t size)
{
    // Trailers after the body are not headers of the reply.
    if (headersComplete)
        return true;
    QByteArray line(data, int(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A status line opens a new head: the one of an interim (1xx) answer is forgotten.
        headerFields.clear();
        reason.clear();
        headLines = 0;
        headBytes = qint64(size);
        const int codeAt = line.indexOf(' ');
        const int reasonAt = codeAt < 0 ? -1 : line.indexOf(' ', codeAt + 1);
        status = codeAt < 0
            ? 0
            : line.mid(codeAt + 1, reasonAt < 0 ? -1 : reasonAt - codeAt - 1).toInt();
        if (reasonAt > 0)
            reason = line.mid(reasonAt + 1).trimmed();
        return true;
    }
    if (line.isEmpty()) {
        if (status < 200)
            return true;
        if (decode && !acceptsCoding())
            return false;
        headersComplete = true;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &httpVersion);
        if (!queued) {
            queued = true;
            multi->markPending(this);
        }
        return true;
    }
    // A head beyond what the client takes ends the transfer before more of it is kept.
    headBytes += qint64(size);
    if (++headLines > ZoAiChat::kMaxReplyHeaderLines
        || headBytes > ZoAiChat::kMaxReplyHeaderBytes) {
        headRefusal = ZoAiChat::headerBlockRefusal(headLines, headBytes);
        return false;
    }
    if ((line.startsWith(' ') || line.startsWith('\t')) && !headerFields.isEmpty()) {
        // An obsolete folded line continues the value before it.
        headerFields.last().second += ' ' + line.trimmed();
        return true;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return true;
    headerFields.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    return true;
}

bool ZoCurlReply::acceptsCoding()
{
    // curl would decode every coding it knows, asked for or not, and one on top of another; only
    // those the request asked for are taken, as Qt's transport takes them.
    for (const auto& field : qAsConst(headerFields)) {
        if (field.first.compare("content-encoding", Qt::CaseInsensitive) != 0)
            continue;
        ZoAiChat::ContentDecoder check;
        if (!check.setEncoding(field.second, &headRefusal))
            return false;
    }
    return true;
}

size_t ZoCurlReply::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* reply = static_cast<ZoCurlReply*>(self);
    const size_t bytes = size * count;
    if (bytes == 0 || !reply->headRefusal.isEmpty())
        return 0;
    // Full: curl keeps these bytes and stops reading until the reader has made room.
    const qint64 bound = reply->readBufferSize();
    if (bound > 0 && reply->buffered >= bound) {
        reply->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    reply->chunks.append(QByteArray(data, int(bytes)));
    reply->buffered += qint64(bytes);
    reply->bufferedLineEnds += countLineEnds(data, qint64(bytes));
    reply->receivedTotal += qint64(bytes);
    reply->unannouncedData = true;
    if (!reply->queued) {
        reply->queued = true;
        reply->multi->markPending(reply);
    }
    return bytes;
}

// Reads the details from the handle now, since releaseHandle() gives it up before deliver()
// reports the end.
void ZoCurlReply::transferDone(CURLcode code)
{
    running = false;
    done = true;
    result = code;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (!queued) {
        queued = true;
        multi->markPending(this);
    }
}

// Publishes the collected head as attributes and raw headers. Runs once per reply, guarded by
// headersAnnounced in deliver().
void ZoCurlReply::applyHeaders()
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, encrypted);
    setAttribute(QNetworkRequest::HttpPipeliningWasUsedAttribute, false);
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, httpVersion == CURL_HTTP_VERSION_2_0);
    bool compressed = false;
    if (decode)
        for (const auto& field : qAsConst(headerFields))
            if (field.first.compare("content-encoding", Qt::CaseInsensitive) == 0)
                compressed = isCompressed(field.second);
    // Repeated fields are joined as Qt's HTTP layer joins them; of several Location fields the
    // last counts. A decoded body has another length than the one the server announced.
    for (const auto& field : qAsConst(headerFields)) {
        if (compressed && field.first.compare("content-length", Qt::CaseInsensitive) == 0)
            continue;
        QByteArray value = rawHeader(field.first);
        // Clearing the earlier value makes the last Location win. Other repeats accumulate: "a"
        // then "b" becomes "a, b", while Set-Cookie values are joined by a line break because
        // cookies may contain commas.
        if (field.first.compare("location", Qt::CaseInsensitive) == 0)
            value.clear();
        if (!value.isEmpty())
            value += field.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        value += field.second;
        setRawHeader(field.first, value);
    }
    headerFields.clear();
    // setRawHeader() also fills in the parsed header, which is read back here. Without a usable
    // length, or with the field skipped above, expectedTotal is -1, Qt's value for an unknown
    // size.
    const QVariant length = header(QNetworkRequest::ContentLengthHeader);
    expectedTotal = length.isValid() ? length.toLongLong() : -1;
    if (isRedirect(status) && hasRawHeader("location")) {
        const QByteArray location = rawHeader("location");
        QUrl target(QString::fromUtf8(location));
        // Falls back to Latin-1 when the bytes, read as UTF-8, do not form a valid URL.
        if (!target.isValid())
            target = QUrl(QString::fromLatin1(location));
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, target);
    }
}

void ZoCurlReply::deliver()
{
    // Cleared before any signal, so that news arriving while a handler runs can queue the reply
    // again.
    queued = false;
    if (isFinished())
        return;
    // Every emit below may delete or finish this reply, so the guard is tested after each one,
    // before any member is touched.
    const QPointer<ZoCurlReply> self(this);
    if (headersComplete && !headersAnnounced) {
        headersAnnounced = true;
        applyHeaders();
        emit metaDataChanged();
        if (!self || isFinished())
            return;
    }
    // Comes before the `done` step, so a short answer that arrived in one go still announces its
    // data ahead of finished().
    if (unannouncedData) {
        unannouncedData = false;
        emit readyRead();
        if (!self || isFinished())
            return;
        emit downloadProgress(receivedTotal, expectedTotal);
        if (!self || isFinished())
            return;
    }
    if (done) {
        NetworkError code = NoError;
        QString text;
        takeResult(code, text);
        finishWith(code, text);
    }
}

void ZoCurlReply::takeResult(NetworkError& code, QString& text) const
{
    const auto detail = [this] {
        return QString::fromLocal8Bit(errorText[0] ? errorText : curl_easy_strerror(result));
    };
    if (!headRefusal.isEmpty()) {
        code = ProtocolFailure;
        text = headRefusal;
        return;
    }
    // curl refuses a single header line beyond its own bound (100 KiB) before the sink sees it.
    if (result == CURLE_OUT_OF_MEMORY && !headersComplete) {
        code = ProtocolFailure;
        text = ZoAiChat::headerBlockRefusal(0, qint64(ZoAiChat::kMaxReplyHeaderBytes) + 1);
        return;
    }
    switch (result) {
    case CURLE_OK:
        code = NoError;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        code = HostNotFoundError;
        text = QStringLiteral("Host %1 not found").arg(url().host());
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        code = ProxyNotFoundError;
        text = QStringLiteral("Proxy server not found");
        break;
    case CURLE_COULDNT_CONNECT:
        if (viaProxy) {
            // Qt's HTTP layer reports a refused proxy with this code, not ProxyConnectionRefused.
            code = UnknownNetworkError;
            text = QStringLiteral("Proxy connection refused");
        } else if (osError == kConnectTimedOut) {
            code = TimeoutError;
            text = QStringLiteral("Socket operation timed out");
        } else if (osError == kConnectRefused || osError == 0) {
            code = ConnectionRefusedError;
            text = QStringLiteral("Connection refused");
        } else {
            code = UnknownNetworkError;
            text = detail();
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
        code = viaProxy && !headersComplete ? ProxyTimeoutError : TimeoutError;
        text = QStringLiteral("Socket operation timed out");
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        code = OperationCanceledError;
        text = QLatin1String(kCanceled);
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        code = ProtocolUnknownError;
        text = detail();
        break;
    case CURLE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        if (viaProxy && connectStatus == 407) {
            code = ProxyAuthenticationRequiredError;
            text = QStringLiteral("Proxy requires authentication");
        } else if (viaProxy
            && (result == CURLE_PROXY || (connectStatus != 0 && connectStatus != 200))) {
            code = ProxyConnectionClosedError;
            text = QStringLiteral("Proxy connection closed prematurely");
        } else {
            code = RemoteHostClosedError;
            text = QStringLiteral("Connection closed");
        }
        break;
    default:
        if (isTlsFailure(result)) {
            code = SslHandshakeFailedError;
            text = QStringLiteral("SSL handshake failed: ") + detail();
        } else if (result == CURLE_HTTP2 || result == CURLE_HTTP2_STREAM
            || result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_BAD_CONTENT_ENCODING) {
            code = ProtocolFailure;
            text = detail();
        } else {
            code = UnknownNetworkError;
            text = detail();
        }
        break;
    }
    // As Qt's replies: an answer with an error status is an error of the reply, its body readable.
    if (code == NoError && status >= 400) {
        code = errorOfStatus(status);
        if (status == 401)
            text = QStringLiteral("Host requires authentication");
        else if (status == 407)
            text = QStringLiteral("Proxy requires authentication");
        else
            text = QStringLiteral("Error transferring %1 - server replied: %2")
                       .arg(url().toString(), QString::fromLatin1(reason));
    }
}

void ZoCurlReply::finishWith(NetworkError code, const QString& text)
{
    // Makes the end happen once: a failure queued by failSoon() does nothing if abort() came
    // first.
    if (isFinished())
        return;
    const QPointer<ZoCurlReply> self(this);
    if (code != NoError) {
        setError(code, text);
        emit errorOccurred(code);
        // The handler may have aborted (and so finished) or deleted the reply.
        if (!self || isFinished())
            return;
    }
    // Set before the signals, so handlers see isFinished() as true and an abort() from them
    // returns at once.
    setFinished(true);
    emit readChannelFinished();
    if (!self)
        return;
    emit finished();
}

void ZoCurlReply::failSoon(NetworkError code, const QString& text)
{
    // Like Qt's replies, a reply never fails inside the call that created it: the caller connects
    // its handlers first. Dropped if the reply is gone by then.
    QMetaObject::invokeMethod(
        this, [this, code, text] { finishWith(code, text); }, Qt::QueuedConnection);
}

void ZoCurlReply::stopTransfer()
{
    if (running && multi)
        multi->remove(this, easy);
    running = false;
    dropHandle();
    done = false;
    paused = false;
    unannouncedData = false;
    chunks.clear();
    chunkOffset = 0;
    buffered = 0;
    bufferedLineEnds = 0;
}

void ZoCurlReply::abort()
{
    if (isFinished())
        return;
    stopTransfer();
    // Calls the base version by name; this class's close() would lead back into abort().
    QNetworkReply::close();
    finishWith(OperationCanceledError, QLatin1String(kCanceled));
}

void ZoCurlReply::close()
{
    // As Qt's replies: closing a finished reply changes nothing, its data stays readable.
    if (isFinished())
        return;
    abort();
}

void ZoCurlReply::detach()
{
    if (running && multi)
        multi->remove(this, easy);
    running = false;
    queued = false;
    paused = false;
    multi = nullptr;
    dropHandle();
    if (!isFinished()) {
        setError(OperationCanceledError, QLatin1String(kCanceled));
        setFinished(true);
    }
}

qint64 ZoCurlReply::bytesAvailable() const
{
    // The base class counts what QIODevice has already pulled into its own buffer; `buffered`
    // counts what still waits in the chunks.
    return QNetworkReply::bytesAvailable() + buffered;
}

bool ZoCurlReply::canReadLine() const
{
    return bufferedLineEnds > 0 || QNetworkReply::canReadLine();
}

qint64 ZoCurlReply::readData(char* data, qint64 maxSize)
{
    if (buffered == 0)
        return isFinished() ? -1 : 0;
    qint64 copied = 0;
    while (copied < maxSize && !chunks.isEmpty()) {
        const QByteArray& chunk = chunks.first();
        const qint64 n = qMin<qint64>(maxSize - copied, chunk.size() - chunkOffset);
        const char* from = chunk.constData() + chunkOffset;
        std::memcpy(data + copied, from, size_t(n));
        bufferedLineEnds -= countLineEnds(from, n);
        copied += n;
        chunkOffset += int(n);
        if (chunkOffset == chunk.size()) {
            chunks.removeFirst();
            chunkOffset = 0;
        }
    }
    buffered -= copied;
    if (paused && (readBufferSize() == 0 || buffered < readBufferSize()))
        resumeSoon();
    return copied;
}

void ZoCurlReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    if (paused && (size == 0 || buffered < size))
        resumeSoon();
}

void ZoCurlReply::resumeSoon()
{
    // Not from inside the reader's read: curl hands the bytes it kept to the sink at once.
    if (resumeQueued)
        return;
    resumeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            resumeQueued = false;
            resumeTransfer();
        },
        Qt::QueuedConnection);
}

void ZoCurlReply::resumeTransfer()
{
    if (!paused || !running || !easy || !multi)
        return;
    paused = false;
    multi->resume(easy);
}
