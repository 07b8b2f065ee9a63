/*
 * Wraps OpenSSL's AES-256 and RSA-OAEP operations and Qt's Base64 decoder behind functions that
 * take byte arrays and return a bool. The functions with an out parameter empty it first and fill
 * it only after the last step has succeeded, so a failure leaves it empty and never half written.
 * For the same reason the output must be a different object from the inputs. OpenSSL contexts are
 * made per call and freed by smart pointers; the RSA key object owns its EVP_PKEY for life.
 */
#include "zorefcrypto.h"

#include <climits>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zoai::refservice {

namespace {

// Encryption appends this many tag bytes and decryption cuts the same number off the end, so both
// sides depend on it.
constexpr int kTagBytes = 16;

// One deleter serves the three OpenSSL handle types; the pointer type picks the overload.
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// data() detaches a shared array, so OpenSSL's writes cannot reach another copy of it.
unsigned char* bytes(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}
const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// Both CBC directions run through here; only the flag and the length check on the input differ.
bool cbc(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in,
    QByteArray& out)
{
    out.clear();
    if (key.size() != 32 || iv.size() != 16)
        return false;
    if (!encrypt && (in.isEmpty() || in.size() % 16 != 0))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_CipherInit_ex(
               ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0)
            != 1)
        return false;
    // Padding adds 1 to 16 bytes, so one spare block is enough: 5 bytes of input become 16, and 16
    // become 32. The final call writes directly behind the n bytes of the update, and the array is
    // then cut to what was really written.
    QByteArray result(in.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes(result), &n, bytes(in), in.size()) != 1
        || EVP_CipherFinal_ex(ctx.get(), bytes(result) + n, &tail) != 1)
        return false;
    result.resize(n + tail);
    out = result;
    return true;
}

} // namespace

bool aesCbcEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& out)
{
    return cbc(true, key, iv, plain, out);
}

bool aesCbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, QByteArray& out)
{
    return cbc(false, key, iv, data, out);
}

bool aesGcmEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& out)
{
    out.clear();
    if (key.size() != 32 || iv.isEmpty())
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // The order matters: the cipher is chosen first, then the IV length is set, and only then are
    // key and IV loaded. Without the middle step GCM would read its default of 12 IV bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return false;
    QByteArray result(plain.size() + kTagBytes, '\0');
    int n = 0;
    int tail = 0;
    // Empty plaintext skips the update and leaves n at 0, so the result is the tag alone. The tag
    // can be fetched only after the final call. Five bytes of plaintext give 5 + 16 = 21 bytes.
    if ((!plain.isEmpty()
            && EVP_EncryptUpdate(ctx.get(), bytes(result), &n, bytes(plain), plain.size()) != 1)
        || EVP_EncryptFinal_ex(ctx.get(), bytes(result) + n, &tail) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes(result) + n + tail)
            != 1)
        return false;
    result.resize(n + tail + kTagBytes);
    out = result;
    return true;
}

bool aesGcmDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, QByteArray& out)
{
    out.clear();
    if (key.size() != 32 || iv.isEmpty() || data.size() < kTagBytes)
        return false;
    // 21 bytes of data split into 5 of ciphertext and 16 of tag; exactly 16 bytes mean an empty
    // plaintext whose tag is still checked.
    const int cipherBytes = data.size() - kTagBytes;
    QByteArray tag = data.right(kTagBytes);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return false;
    QByteArray result(cipherBytes + kTagBytes, '\0');
    int n = 0;
    int tail = 0;
    // The update already yields plaintext, but it is unverified until the final call has compared
    // the tag. It therefore stays in the local buffer, and the tag must be set before that call.
    if ((cipherBytes > 0
            && EVP_DecryptUpdate(ctx.get(), bytes(result), &n, bytes(data), cipherBytes) != 1)
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), bytes(result) + n, &tail) != 1)
        return false;
    result.resize(n + tail);
    out = result;
    return true;
}

bool base64Decode(const QByteArray& text, QByteArray& out)
{
    // The length check refuses text with its padding left off, such as "QQ" for "QQ==". Empty text
    // passes and decodes to an empty array, so callers that need a certain size check it
    // themselves.
    if (text.size() % 4 != 0) {
        out.clear();
        return false;
    }
    const auto result
        = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    out = result ? *result : QByteArray();
    return static_cast<bool>(result);
}

std::shared_ptr<ZoRefRsaKey> ZoRefRsaKey::generate(int bits)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1
        || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    // The constructor is private, so make_shared cannot be used; the new object takes over the
    // EVP_PKEY.
    return std::shared_ptr<ZoRefRsaKey>(new ZoRefRsaKey(key));
}

std::shared_ptr<ZoRefRsaKey> ZoRefRsaKey::load(const std::string& pemFile, std::string& error)
{
    std::unique_ptr<BIO, CtxFree> bio(BIO_new_file(pemFile.c_str(), "r"));
    if (!bio) {
        error = "cannot read RSA key file " + pemFile;
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // A PEM file may hold another kind of private key, which is refused here. EVP_PKEY_free
    // accepts null, so one path covers both cases.
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        error = "no RSA private key in " + pemFile;
        return nullptr;
    }
    return std::shared_ptr<ZoRefRsaKey>(new ZoRefRsaKey(key));
}

ZoRefRsaKey::~ZoRefRsaKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

QByteArray ZoRefRsaKey::publicKeyPem() const
{
    std::unique_ptr<BIO, CtxFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), static_cast<EVP_PKEY*>(key)) != 1)
        return {};
    char* data = nullptr;
    // data points into the BIO's own memory, so the bytes are copied into the returned array
    // before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 && size < INT_MAX ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

namespace {

// Encryption and decryption share these settings, since differing hashes would make every
// decryption fail. The context must already be initialised for its operation.
bool setOaep(EVP_PKEY_CTX* ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1
        && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1
        && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}

} // namespace

bool ZoRefRsaKey::decrypt(const QByteArray& cipher, QByteArray& plain) const
{
    plain.clear();
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(
        EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key), nullptr));
    std::size_t size = 0;
    // The first decrypt call has no output buffer and only reports an upper bound, 256 bytes for a
    // 2048-bit key. The second call writes the plaintext and sets size to its real length, hence
    // the later resize.
    if (!ctx || cipher.isEmpty() || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !setOaep(ctx.get())
        || EVP_PKEY_decrypt(
               ctx.get(), nullptr, &size, bytes(cipher), static_cast<std::size_t>(cipher.size()))
            != 1
        || size > static_cast<std::size_t>(INT_MAX))
        return false;
    QByteArray result(static_cast<int>(size), '\0');
    if (EVP_PKEY_decrypt(
            ctx.get(), bytes(result), &size, bytes(cipher), static_cast<std::size_t>(cipher.size()))
        != 1)
        return false;
    result.resize(static_cast<int>(size));
    plain = result;
    return true;
}

bool rsaOaepEncrypt(const QByteArray& publicKeyPem, const QByteArray& plain, QByteArray& out)
{
    out.clear();
    // This BIO reads the caller's bytes in place, so publicKeyPem must stay unchanged while the
    // BIO is in use.
    std::unique_ptr<BIO, CtxFree> bio(
        BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size()));
    EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!raw)
        return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t size = 0;
    // OAEP with SHA-256 uses up 66 bytes of the modulus, so a 2048-bit key takes at most 256 - 66
    // = 190 bytes of plaintext; longer input fails.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setOaep(ctx.get())
        || EVP_PKEY_encrypt(
               ctx.get(), nullptr, &size, bytes(plain), static_cast<std::size_t>(plain.size()))
            != 1
        || size > static_cast<std::size_t>(INT_MAX))
        return false;
    QByteArray result(static_cast<int>(size), '\0');
    if (EVP_PKEY_encrypt(
            ctx.get(), bytes(result), &size, bytes(plain), static_cast<std::size_t>(plain.size()))
        != 1)
        return false;
    result.resize(static_cast<int>(size));
    out = result;
    return true;
}

} // namespace zoai::refservice
