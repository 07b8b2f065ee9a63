#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <curl/curl.h>
#include <vector>

class ZoCurlMulti;

/// The reply of one HTTP(S) request served by libcurl (see ZoHttpNetworkAccessManager): a
/// QNetworkReply as Qt's own HTTP replies behave. The bytes are readable as they arrive
/// (readyRead, bytesAvailable, canReadLine, read while the transfer runs); the status code,
/// reason phrase and headers are set before the first readyRead; a failure sets the error code
/// and text that Qt's replies use and emits errorOccurred before finished; abort() and close()
/// end the transfer at once with OperationCanceledError.
///
/// Thread and owner: the manager's thread; the manager is the parent, as with Qt's replies. The
/// reply may be deleted at any moment, from inside its own signals too: its transfer stops and
/// nothing of curl refers to it afterwards.
class ZoCurlReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// What the manager decided about a request before handing it to curl.
    struct Setup
    {
        /// The URL as curl is to request it: scheme, authority and the request target, encoded.
        QByteArray url;
        /// Every header line in wire order ("Name: value", "Name;" for an empty value) followed
        /// by "Name:" lines that keep curl from adding a header of its own; each line ends with
        /// a NUL.
        QByteArray headers;
        QByteArray body;
        /// Decode gzip and deflate answers (the request did not choose an Accept-Encoding).
        bool decode = false;
        /// Empty: no proxy, whatever the environment says; otherwise curl's proxy URL.
        QByteArray proxy;
        QByteArray proxyUser;
        QByteArray proxyPassword;
        /// Trusted in addition to the system's certificate authorities.
        QList<QSslCertificate> trustedCertificates;
        long tlsVersion = CURL_SSLVERSION_DEFAULT;
    };

    /// Starts the transfer on a later turn of the event loop (after the caller has connected).
    ZoCurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
        Setup setup, ZoCurlMulti* multi, QObject* parent);
    /// A reply that sends nothing and fails on a later turn of the event loop with code and text.
    ZoCurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
        NetworkError code, const QString& text, QObject* parent);
    ~ZoCurlReply() override;

    void abort() override;
    void close() override;
    /// As with Qt's replies: once this many bytes wait unread, the transfer stops reading from
    /// the network until they have been read (0: no bound).
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool canReadLine() const override;

    // For ZoCurlMulti.
    /// The transfer ended with result (curl has returned; the handle is still in the multi).
    void transferDone(CURLcode result);
    /// The ended transfer has left the multi: its handle goes back for the next transfer.
    void releaseHandle();
    /// Emits what the last curl call produced. May destroy this reply, or the whole manager.
    void deliver();
    /// The multi is going away; the transfer ends here without a word.
    void detach();
    /// The transfer may go on reading: the bytes that stopped it have been read.
    void resumeTransfer();

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static CURLcode onTlsContext(CURL* easy, void* context, void* self);
    void configure(Setup setup);
    /// False when the head is refused (headRefusal says why).
    bool headerLine(const char* data, size_t size);
    /// Whether the reply's Content-Encoding is one that was asked for (decode only).
    bool acceptsCoding();
    void applyHeaders();
    void stopTransfer();
    void dropHandle();
    /// Emits the end: errorOccurred (when code is an error), then readChannelFinished and
    /// finished.
    void finishWith(NetworkError code, const QString& text);
    void failSoon(NetworkError code, const QString& text);
    void takeResult(NetworkError& code, QString& text) const;
    /// Asks the multi, on a later turn of the event loop, to let a paused transfer go on.
    void resumeSoon();

    QPointer<ZoCurlMulti> multi;
    CURL* easy = nullptr;
    /// The request's header lines and curl's list over them, made in one piece rather than
    /// copied line by line.
    QByteArray headerBlock;
    std::vector<curl_slist> headerList;
    bool running = false; ///< the handle is in the multi
    bool queued = false; ///< waits in the multi's pending list
    bool encrypted = false;
    bool viaProxy = false;
    bool decode = false;
    /// The sink stopped the transfer: its buffer was full (readBufferSize()).
    bool paused = false;
    bool resumeQueued = false;
    /// Why the reply's head was refused (a header block beyond its bounds, a coding that was not
    /// asked for); the transfer is stopped by the sink.
    QString headRefusal;
    int headLines = 0;
    qint64 headBytes = 0;
    QByteArray body;
    QList<QSslCertificate> trustedCertificates;

    // What curl produced and the reply has not announced yet.
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headerFields;
    bool headersComplete = false;
    bool headersAnnounced = false;
    bool unannouncedData = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    long osError = 0;
    long connectStatus = 0;
    long httpVersion = 0;

    // Received bytes not read yet: whole chunks as curl gave them, the first partly read.
    QList<QByteArray> chunks;
    int chunkOffset = 0;
    qint64 buffered = 0;
    qint64 bufferedLineEnds = 0;
    qint64 receivedTotal = 0;
    qint64 expectedTotal = -1;

    char errorText[CURL_ERROR_SIZE] = {};
};
