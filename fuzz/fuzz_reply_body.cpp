// The bytes of one HTTP reply on their way to units: the content decoding (ContentDecoder) in
// pieces of a bounded size, then the reader that cuts them into units under a unit limit
// (HttpStreamReader), fed in random pieces as a reply's reads come.
//
// Input: byte 0 chooses the coding (bits 0-1: none, gzip, deflate, raw deflate), whether the
// target packs the body itself (bit 2; else the body is taken as the coded bytes) and how often
// the body is repeated before it is packed (bits 3-7: up to 32 times, a small bomb); byte 1 the
// unit limit (1 to 256 bytes) and byte 2 the most the decoder may give at once (1 to 256); bytes
// 3-10 seed the pieces; the rest is the body.
//
// Checked, after every step: no take gives more than it was asked for; the decoder holds no more
// than one piece of raw bytes (64 KiB more while a "deflate" body is not yet told raw from
// zlib-wrapped); the reader holds no more than twice the unit limit (a single
// answer's unit that waits for the next one, and a line still without its end) and the last piece
// it was given, however far the body inflates. Every unit fits the limit, and a reader that
// overflowed hands over nothing more. For a body the target packed itself, the decoded bytes are
// exactly the body (but for a raw deflate stream that reads as zlib-wrapped and fails so).
#include "common/contentdecoder.h"
#include "http/httpstreamreader.h"
#include "tests/support/zlibpack.h"

#include <QtCore/QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_reply_body: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 11)
        return 0;
    const int coding = data[0] & 3;
    const bool packed = (data[0] & 4) != 0;
    const int repeats = 1 + (data[0] >> 3);
    const int unitLimit = 1 + data[1];
    const int takeMax = 1 + data[2];
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 3, sizeof seed);
    QByteArray body(reinterpret_cast<const char*>(data + 11), static_cast<int>(size - 11));

    static const char* const names[] = { "", "gzip", "deflate", "deflate" };
    static const int windowBits[] = { 0, 15 + 16, 15, -15 };
    QByteArray plain;
    QByteArray coded = body;
    if (packed) {
        for (int i = 0; i < repeats; ++i)
            plain += body;
        coded = coding == 0 ? plain : zoai::test::zlibPack(plain, windowBits[coding], 6);
    }

    ZoAiChat::ContentDecoder decoder;
    QString refusal;
    if (!decoder.setEncoding(names[coding], &refusal))
        fail("a coding the client asks for was refused");
    HttpStreamReader reader;
    reader.setUnitLimit(unitLimit);
    reader.setSingleAnswer((seed & 1) != 0);

    std::mt19937_64 random(seed);
    QByteArray decoded;
    bool overflowedSeen = false;
    const auto drain = [&] {
        HttpStreamReader::Unit unit;
        while (reader.next(unit)) {
            if (overflowedSeen)
                fail("a unit after the reader overflowed");
            if (unit.bytes.size() > unitLimit)
                fail("a unit beyond the limit");
        }
        overflowedSeen = overflowedSeen || reader.hasOverflowed();
    };
    int at = 0;
    bool failed = false;
    while (!failed) {
        QByteArray out;
        const ZoAiChat::ContentDecoder::Step step = decoder.take(out, takeMax);
        if (out.size() > takeMax)
            fail("a take gave more than it was asked for");
        if (step == ZoAiChat::ContentDecoder::Step::Failed) {
            failed = true;
            break;
        }
        if (!out.isEmpty()) {
            decoded += out;
            reader.append(out);
            drain();
            if (reader.heldBytes() > 2 * qint64(unitLimit) + out.size())
                fail("the reader holds more than twice the limit and one piece");
        }
        if (step == ZoAiChat::ContentDecoder::Step::NeedInput) {
            if (at >= coded.size())
                break;
            const int piece = 1 + int(random() % 64);
            decoder.feed(coded.mid(at, piece));
            at += piece;
            // Two bytes tell deflate's two forms apart; until a "deflate" body has given its
            // first bytes, what came is kept to be read again as raw deflate.
            if (decoder.pendingInput() > qMax(piece, 2) + (coding >= 2 ? 64 * 1024 : 0))
                fail("the decoder holds more than one piece of raw bytes");
        }
    }
    if (!failed && !decoder.finish())
        failed = true;
    reader.finish();
    drain();
    // A raw deflate stream whose first two bytes read as a zlib header, and which gives bytes as
    // such before it fails, cannot be told from a damaged zlib one: that alone may fail.
    const bool ambiguous = coding == 3 && coded.size() >= 2
        && (static_cast<unsigned char>(coded[0]) & 0x0f) == 8
        && ((static_cast<unsigned char>(coded[0]) << 8) | static_cast<unsigned char>(coded[1])) % 31
            == 0;
    if (packed && !(failed && ambiguous)) {
        if (failed)
            fail("a body the target packed failed to decode");
        if (decoded != plain)
            fail("the decoded bytes are not the body");
    }
    return 0;
}
