// Answers of HTTP requests: parsed, and their "data" decrypted with the request's own key and
// nonce (enable_v5) or with the deployment's fixed key.
#include "host/zohostprofile.h"
#include "security/aescipher.h"
#include "security/decryptresponse.h"
#include "security/fixedaeskeymaterial.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

namespace {

// 32 bytes and 16 characters, as a deployment's profile holds them.
const char* const kFixedKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Used as its plain 16 characters, whereas the key above is stored as Base64 and decoded first.
// FixedKeyMaterialComesFromTheDeployment pins down both forms.
const char* const kFixedIv = "fedcba9876543210";

class DecryptResponse : public ::testing::Test
{
protected:
    // The profile is one instance for the whole process, so it is cleared before and after each
    // test. The record named fixed gets no key or nonce, because its scheme takes both from the
    // profile entries set here.
    void SetUp() override
    {
        ZoHostProfile::instance().clear();
        ZoHostProfile::instance().setValue(
            QStringLiteral("credentials/aes_key"), QString::fromLatin1(kFixedKey));
        ZoHostProfile::instance().setValue(
            QStringLiteral("credentials/aes_iv"), QString::fromLatin1(kFixedIv));
        v5.enableV5 = true;
        v5.aesKey = QString::fromLatin1(QByteArray(32, 'K').toBase64());
        v5.aesNonce = QString::fromLatin1(QByteArray(16, 'N').toBase64());
    }
    void TearDown() override { ZoHostProfile::instance().clear(); }

    // The answer unit {"code":0,"data":"<Base64 of the sealed plain>"} for the record's scheme.
    QByteArray sealedUnit(const ZoAiChat::StreamInfo& record, const QByteArray& plain) const
    {
        // Stands in for the service. It must seal exactly as decryptResponse opens, or the rows
        // that expect success fail.
        QByteArray cipher;
        if (record.enableV5) {
            // The key is decoded from Base64, but the nonce goes in as its text: the 16 bytes of
            // v5 become 24 Base64 characters, and those 24 characters are the GCM nonce. Decoding
            // it here would make the answer undecryptable.
            cipher = aesGcmEncrypt(QByteArray::fromBase64(record.aesKey.toLatin1()),
                record.aesNonce.toLatin1(), plain, nullptr);
        } else {
            cipher = aesCbcEncrypt(QByteArray::fromBase64(kFixedKey), kFixedIv, plain, nullptr);
        }
        return R"({"code":0,"data":")" + cipher.toBase64() + R"("})";
    }

    ZoAiChat::StreamInfo v5;
    ZoAiChat::StreamInfo fixed;
};

TEST_F(DecryptResponse, FixedKeyMaterialComesFromTheDeployment)
{
    const AesKeyMaterial material = fixedAesKeyMaterial();
    EXPECT_EQ(material.key, QByteArray("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(material.iv, QByteArray(kFixedIv));
}

TEST_F(DecryptResponse, DecryptsDataWithEitherScheme)
{
    const QByteArray inner = R"({"content_seq":2,"text":"h\u00e9llo"})";
    for (const ZoAiChat::StreamInfo* record : { &v5, &fixed }) {
        QJsonObject error;
        const QJsonObject answer
            = decryptResponse(sealedUnit(*record, inner), &error, *record, true);
        EXPECT_TRUE(error.isEmpty()) << record->enableV5;
        // The default of -1 tells a missing code from a real 0, so this also shows that the outer
        // fields survive when data is replaced.
        EXPECT_EQ(answer.value(QStringLiteral("code")).toInt(-1), 0);
        EXPECT_EQ(answer.value(QStringLiteral("data")).toObject(),
            QJsonDocument::fromJson(inner).object())
            << record->enableV5;
    }
}

// A request sent again after a key refresh has a new key and nonce: its answers decrypt with the
// new pair only.
TEST_F(DecryptResponse, TheNewestKeyAndNonceDecrypt)
{
    // The copy keeps the first key and nonce, while renewed gets its own pair. The same unit is
    // then opened with each.
    ZoAiChat::StreamInfo old = v5;
    ZoAiChat::StreamInfo renewed = v5;
    renewed.aesKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    renewed.aesNonce = QString::fromLatin1(QByteArray(16, 'n').toBase64());
    const QByteArray unit = sealedUnit(renewed, R"({"a":1})");
    QJsonObject error;
    EXPECT_EQ(decryptResponse(unit, &error, renewed, true)
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("a"))
                  .toInt(),
        1);
    EXPECT_TRUE(error.isEmpty());
    // GCM authenticates what it decrypts, so the wrong pair gives a failure and not garbled text.
    // It is reported as 60004.
    decryptResponse(unit, &error, old, true);
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60004);
}

struct Row
{
    const char* name;
    // Chooses the fixture's record, and with it the scheme for sealing as well as opening.
    bool v5;
    QByteArray unit; ///< "@sealed:<plain>" seals plain for the record's scheme
    bool decrypt;
    int errorCode; ///< 0: no error
    const char* errorMsg; ///< null: any non-empty parser text
    const char* answer; ///< the JSON text of the returned object; "=unit": the unit's object
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class DecryptRows : public DecryptResponse, public ::testing::WithParamInterface<Row>
{
};

TEST_P(DecryptRows, Answer)
{
    const Row& row = GetParam();
    const ZoAiChat::StreamInfo& record = row.v5 ? v5 : fixed;
    // The table is built before any fixture exists, so sealing waits until here. The prefix has 8
    // characters: "@sealed:not json" seals "not json".
    const QByteArray unit
        = row.unit.startsWith("@sealed:") ? sealedUnit(record, row.unit.mid(8)) : row.unit;
    QJsonObject error;
    const QJsonObject answer = decryptResponse(unit, &error, record, row.decrypt);
    if (row.errorCode == 0) {
        EXPECT_TRUE(error.isEmpty()) << QJsonDocument(error).toJson().constData();
    } else {
        EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), row.errorCode);
        const QString msg = error.value(QStringLiteral("msg")).toString();
        if (row.errorMsg) {
            EXPECT_EQ(msg, QString::fromUtf8(row.errorMsg));
        } else {
            EXPECT_FALSE(msg.isEmpty());
        }
    }
    // For "=unit" the input itself is the expected result: after a failed decryption the caller
    // still gets the outer object with its data unchanged.
    const QJsonObject expected = QByteArray(row.answer) == "=unit"
        ? QJsonDocument::fromJson(unit).object()
        : QJsonDocument::fromJson(row.answer).object();
    EXPECT_EQ(answer, expected);
    // Without an error slot nothing breaks.
    EXPECT_EQ(decryptResponse(unit, nullptr, record, row.decrypt), expected);
}

// Code 60003 stands for text that is not JSON, outside or after decryption, and 60004 for data
// that cannot be decrypted. Valid JSON that is not an object is no error: a top-level array gives
// an empty object, and a decrypted array gives an empty data object.
const Row kRows[] = {
    { "not_json", true, "{broken", true, 60003, nullptr, "{}" },
    { "not_json_without_decryption", false, "<html>", false, 60003, nullptr, "{}" },
    { "top_level_array", true, "[1,2]", true, 0, nullptr, "{}" },
    { "no_data_passes_through", true, R"({"code":401426002,"msg":"key"})", true, 0, nullptr,
        "=unit" },
    { "decryption_off", true, R"({"code":0,"data":{"a":1}})", false, 0, nullptr, "=unit" },
    { "data_an_object", true, R"({"code":0,"data":{"a":1}})", true, 60004, "decrypt failure",
        "=unit" },
    { "data_a_number_fixed_key", false, R"({"code":0,"data":5})", true, 60004, "decrypt failure",
        "=unit" },
    { "data_not_ciphertext", true,
        R"({"code":0,"data":"aGVsbG8gd29ybGQsIG5vdCBhIGNpcGhlcnRleHQ="})", true, 60004,
        "decrypt failure", "=unit" },
    { "data_empty_text", false, R"({"code":0,"data":""})", true, 60004, "decrypt failure",
        "=unit" },
    { "decrypted_not_json", true, "@sealed:not json", true, 60003, nullptr, "=unit" },
    { "decrypted_not_json_fixed_key", false, "@sealed:{\"a\":", true, 60003, nullptr, "=unit" },
    { "decrypted_array", true, "@sealed:[1,2]", true, 0, nullptr, R"({"code":0,"data":{}})" },
};

// The names become part of the test names, so each must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Units, DecryptRows, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

} // namespace
