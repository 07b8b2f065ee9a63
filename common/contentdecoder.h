#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <memory>

namespace ZoAiChat {

/// Undoes the content coding of a reply's body, as the client asked for it ("Accept-Encoding:
/// gzip, deflate"), in pieces of a size the reader chooses: however far the body inflates, no call
/// produces more than it is asked for, and what waits inside holds at most the compressed bytes
/// handed in and not yet decoded. A body that was not coded passes unchanged.
///
/// A coding the client did not ask for (br, zstd, compress, ...) or one applied on top of another
/// ("gzip, gzip") is refused before a byte is decoded: such a reply is never read.
///
/// Owned by the reader of one reply, on its thread.
class ContentDecoder
{
public:
    enum class Step {
        Output, ///< bytes were appended to the output
        NeedInput, ///< everything handed in is decoded; more input may follow
        Failed, ///< the coded data is damaged (see error())
    };

    ContentDecoder();
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    /// Chooses the decoding from the reply's Content-Encoding value. Empty and "identity" pass the
    /// bytes unchanged; "gzip" ("x-gzip") and "deflate" (zlib-wrapped or raw) are decoded. False
    /// with refusal set for anything else. Call once, before the first input.
    bool setEncoding(const QByteArray& contentEncoding, QString* refusal);

    /// Coded bytes of the body, in the order they came. Only when take() answered NeedInput (or
    /// before the first take()): the decoder never holds more than one piece of input.
    void feed(const QByteArray& bytes);
    /// Decodes at most max bytes of the body and appends them to out.
    Step take(QByteArray& out, int max);
    /// The body has ended: false with error() set when a coded body stopped before its end.
    bool finish();
    /// Bytes fed and not decoded yet.
    int pendingInput() const { return input.size() - inputAt; }
    bool isPassThrough() const { return coding == Coding::Identity; }
    const QString& error() const { return failure; }

private:
    enum class Coding { Identity, Gzip, Deflate };
    struct Stream;

    /// wrapped: zlib-wrapped deflate (or gzip), else raw deflate.
    bool start(bool wrapped);
    Step inflateInto(QByteArray& out, int max);

    Coding coding = Coding::Identity;
    std::unique_ptr<Stream> stream;
    QByteArray input;
    int inputAt = 0;
    /// A gzip member or deflate stream ended; for gzip another member may follow.
    bool streamEnded = false;
    /// The last inflate filled what it was given: zlib may hold more output, with no input left.
    bool outputWaits = false;
    bool started = false;
    /// The coded bytes from the start of a "deflate" body, kept while nothing has been decoded:
    /// a raw stream whose first bytes happen to read as a zlib header is read again as raw.
    QByteArray fromStart;
    bool maybeRaw = false;
    qint64 decodedBytes = 0;
    /// The most fromStart keeps; a raw stream is told from a wrapped one long before.
    static constexpr int kMaxKeptBytes = 64 * 1024;
    QString failure;
};

} // namespace ZoAiChat
