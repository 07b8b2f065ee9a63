#include "common/contentdecoder.h"

#include <zlib.h>

namespace ZoAiChat {

struct ContentDecoder::Stream
{
    z_stream z {};
    bool open = false;
    ~Stream()
    {
        if (open)
            inflateEnd(&z);
    }
};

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
    if (inputAt >= input.size()) {
        input = bytes;
        inputAt = 0;
        return;
    }
    input.remove(0, inputAt);
    inputAt = 0;
    input.append(bytes);
}

bool ContentDecoder::start()
{
    stream = std::make_unique<Stream>();
    int windowBits = 15 + 16;
    if (coding == Coding::Deflate) {
        // "deflate" is meant to be zlib-wrapped, but servers send raw deflate too; the zlib header
        // tells them apart (compression method 8 and a check over both bytes).
        if (pendingInput() < 2)
            return false;
        const auto b0 = static_cast<unsigned char>(input[inputAt]);
        const auto b1 = static_cast<unsigned char>(input[inputAt + 1]);
        const bool wrapped = (b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0;
        windowBits = wrapped ? 15 : -15;
    }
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
    if (max <= 0 || pendingInput() == 0)
        return Step::NeedInput;
    if (coding == Coding::Identity) {
        const int n = qMin(max, pendingInput());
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
    if (!started && !start())
        return failure.isEmpty() ? Step::NeedInput : Step::Failed;
    return inflateInto(out, max);
}

ContentDecoder::Step ContentDecoder::inflateInto(QByteArray& out, int max)
{
    z_stream& z = stream->z;
    const int base = out.size();
    out.resize(base + max);
    int produced = 0;
    Step step = Step::NeedInput;
    while (pendingInput() > 0 && produced < max) {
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
        if (rc == Z_STREAM_END) {
            streamEnded = true;
            continue;
        }
        if (rc == Z_OK)
            continue;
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
    if (coding == Coding::Identity || (!started && pendingInput() == 0))
        return true;
    if (streamEnded && pendingInput() == 0)
        return true;
    failure = QStringLiteral("the compressed body ended before its end");
    return false;
}

} // namespace ZoAiChat
