// One answer unit of an HTTP request as decryptResponse parses and decrypts it, with random units
// and random per-request keys.
//
// Input: byte 0 holds the flags (bit 0: the request is an enable_v5 one, bit 1: decryption
// applies), bytes 1-32 the AES key and bytes 33-48 the nonce of the request, the rest the unit.
//
// Checked for the unit as it is: an error is one of the documented two (60003, 60004), a unit
// that is not JSON gives an empty answer, and without decryption the answer is the unit's own
// object. Checked for the same bytes sealed under the request's key (or the fixed key): the
// answer's "data" comes back exactly, and a flipped bit in a GCM ciphertext is always 60004.
#include "common/zoaistreaminfo.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "security/aescipher.h"
#include "security/decryptresponse.h"
#include "security/fixedaeskeymaterial.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_decrypt_response: %s\n", what);
    std::abort();
}

void checkError(const QJsonObject& error)
{
    if (error.isEmpty())
        return;
    const int code = error.value(QLatin1String("code")).toInt();
    if (code != 60003 && code != 60004)
        fail("an error code other than 60003 and 60004");
    if (!error.value(QLatin1String("msg")).isString())
        fail("an error without its text");
}

QByteArray sealed(const ZoAiChat::StreamInfo& record, const QByteArray& plain)
{
    bool ok = false;
    QByteArray cipher;
    if (record.enableV5) {
        cipher = aesGcmEncrypt(QByteArray::fromBase64(record.aesKey.toLatin1()),
            record.aesNonce.toLatin1(), plain, &ok);
    } else {
        const AesKeyMaterial material = fixedAesKeyMaterial();
        cipher = aesCbcEncrypt(material.key, material.iv, plain, &ok);
    }
    if (!ok)
        fail("a well-formed key does not encrypt");
    return cipher;
}

QByteArray unitWith(const QByteArray& cipher)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("code"), 0 },
                             { QStringLiteral("data"), QString::fromLatin1(cipher.toBase64()) } })
        .toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    ZoHostProfile::instance().clear();
    static int appArgc = 1;
    static char appName[] = "fuzz_decrypt_response";
    static char* appArgv[] = { appName, nullptr };
    static ZoCoreApplication app(appArgc, appArgv);
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    // The deployment's fixed key material (32 bytes in Base64, and a 16-character IV).
    profile.setValue(QStringLiteral("credentials/aes_key"),
        QStringLiteral("ZnV6ei1maXhlZC1rZXktMDEyMzQ1Njc4OWFiY2RlZmc="));
    profile.setValue(QStringLiteral("credentials/aes_iv"), QStringLiteral("fuzz-iv-01234567"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 49)
        return 0;
    ZoAiChat::StreamInfo record;
    record.enableV5 = (data[0] & 1) != 0;
    const bool decrypt = (data[0] & 2) != 0;
    const QByteArray key(reinterpret_cast<const char*>(data + 1), 32);
    const QByteArray nonce(reinterpret_cast<const char*>(data + 33), 16);
    record.aesKey = QString::fromLatin1(key.toBase64());
    record.aesNonce = QString::fromLatin1(nonce.toBase64());
    const QByteArray unit(reinterpret_cast<const char*>(data + 49), static_cast<int>(size - 49));

    // The unit as it came.
    QJsonObject error;
    const QJsonObject answer = decryptResponse(unit, &error, record, decrypt);
    checkError(error);
    (void)decryptResponse(unit, nullptr, record, decrypt);
    QJsonParseError parse {};
    const QJsonDocument document = QJsonDocument::fromJson(unit, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error.value(QLatin1String("code")).toInt() != 60003 || !answer.isEmpty())
            fail("a unit that is not JSON did not give 60003 and an empty answer");
    } else if (!decrypt || !document.object().contains(QLatin1String("data"))) {
        if (!error.isEmpty() || answer != document.object())
            fail("a unit without decryption did not come back as it was");
    }

    // The same bytes as the data of a sealed answer: they come back exactly.
    const QJsonObject inner { { QStringLiteral("content"), QString::fromLatin1(unit) } };
    const QByteArray plain = QJsonDocument(inner).toJson(QJsonDocument::Compact);
    const QByteArray cipher = sealed(record, plain);
    QJsonObject sealedError;
    const QJsonObject opened = decryptResponse(unitWith(cipher), &sealedError, record, true);
    if (!sealedError.isEmpty())
        fail("a sealed answer did not decrypt");
    if (opened.value(QLatin1String("data")).toObject() != inner)
        fail("a sealed answer came back changed");

    // Any flipped bit of a GCM ciphertext or tag fails the tag check.
    if (record.enableV5) {
        QByteArray damaged = cipher;
        const int at = int(std::uint32_t(data[0]) * 131u % std::uint32_t(damaged.size()));
        damaged[at] = char(damaged[at] ^ (1 << (data[size - 1] % 8)));
        QJsonObject damagedError;
        (void)decryptResponse(unitWith(damaged), &damagedError, record, true);
        if (damagedError.value(QLatin1String("code")).toInt() != 60004)
            fail("a damaged GCM answer was not refused with 60004");
    }
    return 0;
}
