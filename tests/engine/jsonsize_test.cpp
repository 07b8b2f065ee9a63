// The size of an answer's compact JSON text, counted without writing it, against Qt's writer.
#include "common/zoaijsontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <limits>

namespace {

// A row carries no expected number. The test asks Qt's compact writer for the same object and
// takes the length of its output, so a new row needs just a name and an object.
struct SizeCase
{
    const char* name;
    QJsonObject object;
};

class CompactJsonSize : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(CompactJsonSize, IsTheSizeOfQtsCompactText)
{
    const QJsonObject& object = GetParam().object;
    // Both sides count bytes of UTF-8, not characters: {"v":"é"} has 9 characters but 10 bytes,
    // because é takes two.
    EXPECT_EQ(ZoAiChat::compactJsonSize(object),
        QJsonDocument(object).toJson(QJsonDocument::Compact).size());
}

// Builds text from raw UTF-16 units without checking that surrogates pair up. A string literal
// cannot spell a lone surrogate, and the surrogate rows need exactly that.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t u : list)
        text.append(QChar(ushort(u)));
    return text;
}

// Wraps a value under the key "v", since the size is asked of an object. The wrapping {"v":} adds
// six bytes to the value's own text.
QJsonObject one(const QJsonValue& value)
{
    return QJsonObject { { QStringLiteral("v"), value } };
}

// The surrogate rows cover a high unit at the end of the text, a high unit before a letter and a
// low unit on its own. In "answer" the two raw literals join into one JSON text; if an edit broke
// its syntax, object() would be empty and the row would merely repeat "empty". In
// "nested_and_empty" the default QJsonValue() is written as null.
INSTANTIATE_TEST_SUITE_P(Engine, CompactJsonSize,
    ::testing::Values(SizeCase { "empty", QJsonObject() },
        SizeCase { "answer",
            QJsonDocument::fromJson(
                R"({"code":0,"msg":"ok","more":{"a":[1,2,{}]},"data":{"content_seq":3,)"
                R"("text":"every streamed word","msg_finished":false,"stream_status":null}})")
                .object() },
        SizeCase { "escapes", one(QStringLiteral("q\" b\\ \b\f\n\r\t / end")) },
        SizeCase { "control_and_del", one(units({ 0x01, 0x1f, 0x7f, 'x' })) },
        SizeCase { "two_three_four_bytes", one(QStringLiteral("é中文😀")) },
        SizeCase { "high_surrogate_at_end", one(units({ 'a', 0xd83d })) },
        SizeCase { "high_surrogate_then_letter", one(units({ 0xd83d, 'a' })) },
        SizeCase { "lone_low_surrogate", one(units({ 0xde00, 'b' })) },
        SizeCase { "escaped_key", QJsonObject { { QStringLiteral("k\"ey\n"), true } } },
        SizeCase { "whole_numbers",
            QJsonObject { { QStringLiteral("zero"), 0 }, { QStringLiteral("neg"), -1234567 },
                { QStringLiteral("big"), 9007199254740991.0 },
                { QStringLiteral("int_max"), std::numeric_limits<int>::max() } } },
        SizeCase { "numbers_the_writer_spells",
            QJsonObject { { QStringLiteral("fraction"), 0.1 }, { QStringLiteral("huge"), 1e300 },
                { QStringLiteral("beyond_exact"), 1e17 }, { QStringLiteral("negative_zero"), -0.0 },
                { QStringLiteral("tiny"), -2.5e-8 } } },
        SizeCase { "nested_and_empty",
            QJsonObject { { QStringLiteral("a"),
                              QJsonArray { QJsonArray(), QJsonObject(), QJsonValue(), false,
                                  QStringLiteral("") } },
                { QStringLiteral("o"),
                    QJsonObject { { QStringLiteral("deep"),
                        QJsonObject { { QStringLiteral("x"), QJsonArray { 1, 2.5 } } } } } } } }),
    [](const ::testing::TestParamInfo<SizeCase>& row) { return std::string(row.param.name); });

} // namespace
