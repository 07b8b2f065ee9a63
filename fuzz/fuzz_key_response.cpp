// The key service's answer as the key manager reads it, and the PEM document its public key
// carries, as publicKeyBody turns it into the key text of the host's RSA operation.
//
// Input: byte 0 chooses the PEM label (bit 0: RSA PUBLIC KEY rather than PUBLIC KEY); the rest is
// taken twice: as the key service's answer body, and as the DER bytes of a key wrapped in a PEM
// document.
//
// Checked: the answer holds a key to use exactly when it has a zero (or no) code, a data object
// with a lifetime of at least 1 ms, an id and a key, and otherwise says why not; the key text of
// any answer is made without harm; a well-formed PEM document gives back exactly its Base64 body.
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "security/keyserviceanswer.h"
#include "security/zoairsamanager.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_key_response: %s\n", what);
    std::abort();
}

// What a valid answer is, read independently of the manager.
bool isValidAnswer(const QByteArray& body)
{
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonValue code = root.value(QLatin1String("code"));
    if (code.isDouble() && code.toDouble() != 0.0)
        return false;
    const QJsonObject data = root.value(QLatin1String("data")).toObject();
    if (data.isEmpty())
        return false;
    // A number or a decimal text; beyond the 64-bit range a number counts as the longest life.
    const QJsonValue ttlValue = data.value(QLatin1String("ttl"));
    const bool huge = ttlValue.isDouble() && ttlValue.toDouble() >= 9.2e18;
    const bool negative = ttlValue.isDouble() && ttlValue.toDouble() <= -9.2e18;
    const qint64 ttl = huge ? 1 : negative ? 0 : ttlValue.toVariant().toLongLong();
    return ttl >= 1 && !data.value(QLatin1String("id")).toString().isEmpty()
        && !data.value(QLatin1String("public_key")).toString().isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    ZoHostProfile::instance().clear();
    static int appArgc = 1;
    static char appName[] = "fuzz_key_response";
    static char* appArgv[] = { appName, nullptr };
    static ZoCoreApplication app(appArgc, appArgv);
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool pkcs1 = (data[0] & 1) != 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    const KeyServiceAnswer answer = readKeyServiceAnswer(rest);
    const bool valid = isValidAnswer(rest);
    if (answer.isValid() != valid)
        fail("the key is taken as valid exactly when the answer is not");
    if (answer.isValid() && !answer.hasData)
        fail("a key to use without the answer's data");
    (void)publicKeyBody(answer.publicKey);
    (void)publicKeyBody(QString::fromLatin1(rest));

    // The same bytes as a key in a PEM document: its Base64 body comes back, line breaks and all.
    const QByteArray label
        = pkcs1 ? QByteArrayLiteral("RSA PUBLIC KEY") : QByteArrayLiteral("PUBLIC KEY");
    const QByteArray base64 = rest.toBase64();
    QByteArray body;
    for (int at = 0; at < base64.size(); at += 64)
        body += base64.mid(at, 64) + '\n';
    const QByteArray pem
        = "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
    const QString text = publicKeyBody(QString::fromLatin1(pem.toBase64()));
    if (text != QStringLiteral("\n") + QString::fromLatin1(body) + QStringLiteral("\n"))
        fail("the key text is not the PEM document's body");
    if (QByteArray::fromBase64(text.toLatin1()) != rest)
        fail("the key text does not decode to the key");
    return 0;
}
