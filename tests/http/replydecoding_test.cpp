// What the client does with the bytes of a reply before it reads them as answers: the content
// codings it decodes (and those it refuses), in pieces of the size asked for however far the
// body inflates; and how an error text quotes a body, and the usage event its size.
#include "common/contentdecoder.h"
#include "common/quoteddata.h"
#include "env/usagereporter.h"
#include "support/zlibpack.h"

#include <QtCore/QJsonValue>
#include <gtest/gtest.h>
#include <random>
#include <string>

using ZoAiChat::ContentDecoder;

namespace {

using zoai::test::zlibPack;

const QByteArray kPlain = R"({"code":0,"data":{"content":"words words words words"}})";

// A gzip member whose check sum does not match its data.
QByteArray damagedGzip()
{
    QByteArray coded = zlibPack(kPlain, 15 + 16);
    coded[coded.size() - 8] = char(coded[coded.size() - 8] ^ 0xff);
    return coded;
}

struct Decoded
{
    bool ok = true;
    QByteArray plain;
    QString error;
};

// Feeds coded in pieces of piece bytes (or, with a seed, of 1 to piece bytes at random) and takes
// at most take bytes at a time, as a reply's reader does.
Decoded decode(const QByteArray& encoding, const QByteArray& coded, int piece, int take,
    const std::mt19937_64::result_type* seed = nullptr)
{
    std::mt19937_64 random(seed ? *seed : 0);
    const auto nextPiece = [&] {
        return seed ? 1 + int(random() % unsigned(piece)) : piece;
    };
    ContentDecoder decoder;
    Decoded result;
    if (!decoder.setEncoding(encoding, &result.error)) {
        result.ok = false;
        return result;
    }
    for (int at = 0; at < coded.size() || decoder.pendingInput() > 0;) {
        QByteArray out;
        const ContentDecoder::Step step = decoder.take(out, take);
        EXPECT_LE(out.size(), take);
        if (step == ContentDecoder::Step::Failed) {
            result.ok = false;
            result.error = decoder.error();
            return result;
        }
        result.plain += out;
        if (step == ContentDecoder::Step::NeedInput) {
            if (at >= coded.size())
                break;
            const int n = nextPiece();
            decoder.feed(coded.mid(at, n));
            at += n;
        }
        // Never more than one piece waits inside (two bytes tell deflate's two forms apart).
        EXPECT_LE(decoder.pendingInput(), qMax(piece, 2));
    }
    if (!decoder.finish()) {
        result.ok = false;
        result.error = decoder.error();
    }
    return result;
}

struct CodingCase
{
    const char* name;
    QByteArray encoding;
    QByteArray coded;
    /// The body, or empty when decoding fails.
    QByteArray plain;
    /// A piece of the refusal or failure text.
    const char* error;
};

class Codings : public ::testing::TestWithParam<CodingCase>
{
};

} // namespace

TEST_P(Codings, DecodedInAnyPiecesOrRefused)
{
    const CodingCase& c = GetParam();
    for (const int piece : { 1, 7, 4096 }) {
        const Decoded d = decode(c.encoding, c.coded, piece, 5);
        EXPECT_EQ(d.ok, !c.plain.isEmpty()) << "pieces of " << piece << ": " << qPrintable(d.error);
        if (d.ok) {
            EXPECT_EQ(d.plain, c.plain) << "pieces of " << piece;
        }
        if (c.error) {
            EXPECT_TRUE(d.error.contains(QLatin1String(c.error))) << qPrintable(d.error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Codings,
    ::testing::Values(CodingCase { "none", "", kPlain, kPlain, nullptr },
        CodingCase { "identity", "Identity", kPlain, kPlain, nullptr },
        CodingCase { "gzip", "gzip", zlibPack(kPlain, 15 + 16), kPlain, nullptr },
        CodingCase { "x_gzip_any_case", " X-GZIP ", zlibPack(kPlain, 15 + 16), kPlain, nullptr },
        CodingCase { "deflate_zlib_wrapped", "deflate", zlibPack(kPlain, 15), kPlain, nullptr },
        CodingCase { "deflate_raw", "deflate", zlibPack(kPlain, -15), kPlain, nullptr },
        CodingCase { "gzip_members_one_after_the_other", "gzip",
            zlibPack(kPlain, 15 + 16) + zlibPack("tail", 15 + 16), kPlain + "tail", nullptr },
        CodingCase { "gzip_damaged", "gzip", damagedGzip(), {}, "damaged gzip data" },
        CodingCase { "gzip_cut_off", "gzip", zlibPack(kPlain, 15 + 16).left(20), {},
            "the compressed body ended before its end" },
        CodingCase { "data_after_the_deflate_stream", "deflate", zlibPack(kPlain, 15) + "junk", {},
            "data after the end of the deflate stream" },
        CodingCase { "brotli_not_asked_for", "br", "\x1b\x03", {},
            "content encoding [br] was not asked for" },
        CodingCase { "zstd_not_asked_for", "zstd", "\x28\xb5\x2f\xfd", {},
            "content encoding [zstd] was not asked for" },
        CodingCase { "gzip_applied_twice", "gzip, gzip", zlibPack(zlibPack(kPlain, 31), 31), {},
            "content encoding [gzip, gzip] applies more than one coding" }),
    [](const ::testing::TestParamInfo<CodingCase>& row) { return std::string(row.param.name); });

// A bomb inflates a thousandfold: every take gives at most what was asked for, and what waits
// inside is never more than the piece fed.
TEST(ContentDecoderBomb, InflatesOnlyAsFarAsItIsAsked)
{
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    const QByteArray bomb = zlibPack(zeros, 15 + 16);
    ASSERT_LT(bomb.size(), 128 * 1024);
    const Decoded d = decode("gzip", bomb, 16 * 1024, 16 * 1024);
    ASSERT_TRUE(d.ok) << qPrintable(d.error);
    EXPECT_EQ(d.plain.size(), zeros.size());
    EXPECT_TRUE(d.plain == zeros);
}

// zlib may keep output back once it has taken every input byte: a take that filled its piece is
// followed by another before more input is asked for, so nothing is lost at a piece's end.
TEST(ContentDecoderBomb, NothingHeldBackAtTheEndOfAPiece)
{
    // Zeros with a byte between them now and then: long matches that cross the pieces' ends.
    QByteArray block(512, '\0');
    block[490] = '\x9b';
    const QByteArray zeros = block.repeated(32);
    for (const int windowBits : { -15, 15, 15 + 16 })
        for (int piece = 1; piece <= 100; ++piece)
            for (const int take : { 256, 4096 }) {
                const Decoded d = decode(windowBits == 31 ? "gzip" : "deflate",
                    zlibPack(zeros, windowBits), piece, take);
                EXPECT_TRUE(d.ok) << qPrintable(d.error);
                EXPECT_EQ(d.plain.size(), zeros.size())
                    << windowBits << " pieces of " << piece << ", takes of " << take;
            }
}

TEST(QuotedData, ShortDataWholeLongDataCutAtACharacter)
{
    EXPECT_EQ(ZoAiChat::quotedData("{\"a\":1}"), QStringLiteral("{\"a\":1}"));
    const QByteArray exact(ZoAiChat::kQuotedDataBytes, 'x');
    EXPECT_EQ(ZoAiChat::quotedData(exact), QString::fromLatin1(exact));
    // A three-byte character across the cut is left out whole, not split.
    const QByteArray crossing = QByteArray(ZoAiChat::kQuotedDataBytes - 1, 'a')
        + QStringLiteral("\u4e2d").toUtf8() + QByteArray(100, 'b');
    const QString quoted = ZoAiChat::quotedData(crossing);
    EXPECT_EQ(quoted,
        QString(ZoAiChat::kQuotedDataBytes - 1, QLatin1Char('a'))
            + QStringLiteral("... (cut, %1 bytes)").arg(crossing.size()));
    EXPECT_FALSE(quoted.contains(QChar(0xFFFD)));
}

TEST(QuotedData, UsageTextCarriesTheSizeInPlaceOfTheQuote)
{
    const QByteArray body(10000, 'q');
    const struct
    {
        QString msg;
        QString usage;
    } rows[] = {
        { QStringLiteral("err: [illegal value] status: [200] data: [hello]"),
            QStringLiteral("err: [illegal value] status: [200] data: [5 bytes]") },
        { QStringLiteral("err: [decrypt failure] status: [200] data: [%1]")
                .arg(ZoAiChat::quotedData(body)),
            QStringLiteral("err: [decrypt failure] status: [200] data: [10000 bytes]") },
        { QStringLiteral("status: [502], err: [202: Error transferring], data: [<html>]"),
            QStringLiteral("status: [502], err: [202: Error transferring], data: [6 bytes]") },
        { QStringLiteral("err: [399: answer too large] status: [200] data: []"),
            QStringLiteral("err: [399: answer too large] status: [200] data: [0 bytes]") },
        { QStringLiteral("wait response timeout"), QStringLiteral("wait response timeout") },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZoAiChat::withQuotedDataAsSize(row.msg), row.usage) << qPrintable(row.msg);
}

// Only the client's own texts that quote an answer change; an answer of the service that reports
// a failure keeps its own message.
TEST(QuotedData, UsageErrorTextOfTheCodesThatQuote)
{
    const QString quoting = QStringLiteral("err: [x] status: [200] data: [secret answer]");
    for (const int code : { 60003, 60004, 60006, 60008 })
        EXPECT_EQ(ZoAiChatUtils::usageErrorText(QJsonValue(code), quoting),
            QStringLiteral("err: [x] status: [200] data: [13 bytes]"))
            << code;
    for (const QJsonValue& code : { QJsonValue(500), QJsonValue(401426002),
             QJsonValue(QStringLiteral("60003")), QJsonValue() })
        EXPECT_EQ(ZoAiChatUtils::usageErrorText(code, quoting), quoting);
}
