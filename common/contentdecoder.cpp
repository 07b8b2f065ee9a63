/*
 * Turns coded body bytes into plain ones in bounded steps. setEncoding() picks the coding, then
 * the caller alternates: feed() queues compressed bytes in input, and take() decodes from inputAt
 * onwards until it answers NeedInput; at the end of the body, finish() tells whether the coded
 * stream was complete. The zlib state is set up by the first take() that has enough bytes, because
 * a deflate body shows only in its first two bytes whether it seems wrapped or raw. A failure
 * lasts: once take() or finish() has returned with its text set, both keep refusing.
 */
#include "common/contentdecoder.h"

#include <zlib.h>

namespace ZoAiChat {

struct ContentDecoder::Stream
{
    // Zeroed so that zlib finds null allocator fields and uses its own allocators.
    z_stream z {};
    // Set only after inflateInit2 succeeded, so the destructor never ends a state that was not set
    // up.
    bool open = false;
    ~Stream()
    {
        if (open)
            inflateEnd(&z);
    }
};

// Defined here, where Stream is a complete type, as the unique_ptr member needs to destroy it.
ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::setEncoding(const QByteArray& contentEncoding, QString* refusal)
{
    const QByteArray value = contentEncoding.trimmed().toLower();
    if (value.isEmpty() || value == "identity") {
        coding = Coding::Identity;
        return true;
    }
    if (value == "gzip" || value == "x-gzip") {
        coding = Coding::Gzip;
        return true;
    }
    if (value == "deflate") {
        coding = Coding::Deflate;
        return true;
    }
    // A list names codings applied one after the other; the client asked for one at most.
    if (refusal)
        *refusal = value.contains(',')
            ? QStringLiteral("content encoding [%1] applies more than one coding")
                  .arg(QString::fromLatin1(value.left(64)))
            : QStringLiteral("content encoding [%1] was not asked for")
                  .arg(QString::fromLatin1(value.left(64)));
    return false;
}

void ContentDecoder::feed(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // Until a deflate body has settled on wrapped or raw, its bytes are also kept for a second
    // reading. Past kMaxKeptBytes the copy stops growing and may be incomplete, which is why
    // take() checks the same bound before it reads from it.
    if (coding == Coding::Deflate && (!started || maybeRaw) && fromStart.size() <= kMaxKeptBytes)
        fromStart.append(bytes);
    if (inputAt >= input.size()) {
        input = bytes;
        inputAt = 0;
        return;
    }
    // Unread bytes remain, for instance a lone first byte of a deflate body that take() could not
    // judge yet, so the new piece is joined behind them.
    input.remove(0, inputAt);
    inputAt = 0;
    input.append(bytes);
}

bool ContentDecoder::start(bool wrapped)
{
    stream = std::make_unique<Stream>();
    // zlib takes the format from windowBits: 31 expects a gzip header, 15 a zlib header, -15 raw
    // deflate with neither header nor checksum.
    const int windowBits = coding == Coding::Gzip ? 15 + 16 : (wrapped ? 15 : -15);
    if (inflateInit2(&stream->z, windowBits) != Z_OK) {
        failure = QStringLiteral("the decoder could not be set up");
        return false;
    }
    stream->open = true;
    started = true;
    return true;
}

ContentDecoder::Step ContentDecoder::take(QByteArray& out, int max)
{
    if (!failure.isEmpty())
        return Step::Failed;
    // Without input the call still goes on while outputWaits is set, or output held inside zlib
    // would be left behind.
    if (max <= 0 || (pendingInput() == 0 && !outputWaits))
        return Step::NeedInput;
    if (coding == Coding::Identity) {
        const int n = qMin(max, pendingInput());
        // A whole untouched piece is handed over by Qt's implicit sharing, without copying its
        // bytes.
        if (inputAt == 0 && n == input.size() && out.isEmpty())
            out = input;
        else
            out.append(input.constData() + inputAt, n);
        inputAt += n;
        if (inputAt >= input.size()) {
            input.clear();
            inputAt = 0;
        }
        return Step::Output;
    }
    if (!started) {
        bool wrapped = true;
        if (coding == Coding::Deflate) {
            // "deflate" is meant to be zlib-wrapped, but servers send raw deflate too; the zlib
            // header tells them apart (compression method 8 and a check over both bytes).
            if (pendingInput() < 2)
                return Step::NeedInput;
            const auto b0 = static_cast<unsigned char>(input[inputAt]);
            const auto b1 = static_cast<unsigned char>(input[inputAt + 1]);
            // For 0x78 0x9c the low nibble is 8 and 0x789c = 30876 = 31 * 996, so it counts as
            // wrapped. A raw stream can pass by chance, so a match stays provisional through
            // maybeRaw.
            wrapped = (b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0;
            maybeRaw = wrapped;
        }
        if (!start(wrapped))
            return Step::Failed;
    }
    const Step step = inflateInto(out, max);
    // A second reading is possible only while nothing was decoded, since output already handed out
    // cannot be taken back.
    if (step == Step::Failed && maybeRaw && decodedBytes == 0
        && fromStart.size() <= kMaxKeptBytes) {
        // What looked like a zlib header was the start of a raw stream: read it all again so.
        maybeRaw = false;
        failure.clear();
        // The wrapped attempt may have ended an empty stream before it failed on the bytes after
        // it.
        streamEnded = false;
        input = fromStart;
        inputAt = 0;
        fromStart.clear();
        if (!start(false))
            return Step::Failed;
        // Recurses once at most, as maybeRaw is false now.
        return take(out, max);
    }
    if (decodedBytes > 0 || !maybeRaw) {
        maybeRaw = false;
        fromStart.clear();
    }
    return step;
}

ContentDecoder::Step ContentDecoder::inflateInto(QByteArray& out, int max)
{
    z_stream& z = stream->z;
    const int base = out.size();
    // Grown by max so that inflate writes straight into out; cut back below to what was produced.
    out.resize(base + max);
    int produced = 0;
    Step step = Step::NeedInput;
    while ((pendingInput() > 0 || outputWaits) && produced < max) {
        if (streamEnded) {
            // Gzip allows members one after the other; anything after a deflate stream is not
            // part of the body.
            if (coding != Coding::Gzip) {
                failure = QStringLiteral("data after the end of the deflate stream");
                step = Step::Failed;
                break;
            }
            inflateReset(&z);
            streamEnded = false;
        }
        const int available = pendingInput();
        z.next_in = reinterpret_cast<Bytef*>(input.data() + inputAt);
        z.avail_in = static_cast<uInt>(available);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + base + produced);
        z.avail_out = static_cast<uInt>(max - produced);
        const int rc = inflate(&z, Z_NO_FLUSH);
        inputAt += available - static_cast<int>(z.avail_in);
        produced = max - static_cast<int>(z.avail_out);
        // A full output may leave more inside zlib, even when every input byte is taken.
        outputWaits = z.avail_out == 0 && rc == Z_OK;
        if (rc == Z_STREAM_END) {
            streamEnded = true;
            continue;
        }
        if (rc == Z_OK)
            continue;
        // No progress was possible, which is not damage: it happens when outputWaits asked for
        // more and zlib had nothing left.
        if (rc == Z_BUF_ERROR)
            break;
        failure
            = QStringLiteral("damaged %1 data: %2")
                  .arg(coding == Coding::Gzip ? QStringLiteral("gzip") : QStringLiteral("deflate"),
                      QString::fromLatin1(z.msg ? z.msg : "unknown error"));
        step = Step::Failed;
        break;
    }
    out.resize(base + produced);
    decodedBytes += produced;
    if (pendingInput() == 0) {
        input.clear();
        inputAt = 0;
    }
    if (step == Step::Failed)
        return step;
    return produced > 0 ? Step::Output : Step::NeedInput;
}

bool ContentDecoder::finish()
{
    if (!failure.isEmpty())
        return false;
    // An empty coded body passes as complete; a deflate body of one byte does not, since that byte
    // is still pending.
    if (coding == Coding::Identity || (!started && pendingInput() == 0))
        return true;
    if (streamEnded && pendingInput() == 0)
        return true;
    failure = QStringLiteral("the compressed body ended before its end");
    return false;
}

} // namespace ZoAiChat
