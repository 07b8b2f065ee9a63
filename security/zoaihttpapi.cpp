#include "security/zoaihttpapi.h"

#include "common/zoailog.h"
#include "host/zoaesencrypt.h"
#include "security/aescipher.h"

#include <QtCore/QString>

namespace ZoAiChat {
namespace HttpApi {

bool encodeV5(const QByteArray& plain, QByteArray& key, QByteArray& nonce, QByteArray& out)
{
    constexpr int kKeyBytes = 32;
    constexpr int kNonceBytes = 16;
    if (!ZoAesEncrypt::generateAesKey(key, kKeyBytes)
        || !ZoAesEncrypt::generateAesKey(nonce, kNonceBytes)) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChat::HttpApi::encodeV5 empty aes key or nonce"));
        return false;
    }
    // The service takes the nonce's Base64 text, not its raw bytes, as the GCM IV.
    bool ok = false;
    out = aesGcmEncrypt(key, nonce.toBase64(), plain, &ok);
    return ok;
}

} // namespace HttpApi
} // namespace ZoAiChat
