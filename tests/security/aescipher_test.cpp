// The AES ciphers of HTTP bodies, checked against OpenSSL as an independent implementation, and
// the fresh-key encryption of enable_v5 bodies.
#include "host/zoaesencrypt.h"
#include "security/aescipher.h"
#include "security/zoaihttpapi.h"

#include <QtCore/QList>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <thread>
#include <vector>

namespace {

// The generator is asked for 16, 24 or 32 bytes; any other n takes 32 and cuts them down, so n
// must not exceed 32.
QByteArray randomBytes(int n)
{
    QByteArray out;
    EXPECT_TRUE(ZoAesEncrypt::generateAesKey(out, n == 16 || n == 24 || n == 32 ? n : 32));
    return out.left(n);
}

// Deterministic bytes 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats after 256
// bytes, so neighbouring cipher blocks differ and swapped blocks would show.
QByteArray pattern(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(i * 7 + 3);
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is valid as long as the array lives unchanged. constData() does not detach, so
// nothing is copied.
const unsigned char* u(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// AES-256-GCM by OpenSSL with an IV of any length; ciphertext followed by the 16-byte tag.
QByteArray opensslGcm(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int tail = 0;
    // The IV length has to be set after the cipher is chosen and before the IV is passed, hence
    // two init calls. GCM adds no padding, so the ciphertext is as long as the plaintext and the
    // tag goes right behind it. On failure a marker text is returned, which makes the caller's
    // comparison fail.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(iv)) != 1
        || (!plain.isEmpty() && EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), plain.size()) != 1)
        || EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
        return QByteArrayLiteral("<openssl failed>");
    return out;
}

// AES-256-CBC with PKCS#7 padding by OpenSSL.
QByteArray opensslCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u(key), u(iv)) != 1
        || (!plain.isEmpty() && EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), plain.size()) != 1)
        || EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1)
        return QByteArrayLiteral("<openssl failed>");
    // The buffer has room for a full block of padding and is cut to what was written: 17 bytes of
    // plaintext reserve 33 and yield 16 from the update plus 16 from the final call, so 32.
    out.truncate(len + tail);
    return out;
}

// The parameter is the plaintext length in bytes.
class CipherSizes : public ::testing::TestWithParam<int>
{
};

// The 24-byte IV is the Base64 text of a 16-byte nonce, as enable_v5 requests use it: GCM derives
// its counter block through GHASH, which OpenSSL must agree with byte for byte.
TEST_P(CipherSizes, GcmMatchesOpenSslAndRoundTrips)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16).toBase64();
    ASSERT_EQ(iv.size(), 24);
    const QByteArray plain = pattern(GetParam());
    bool ok = false;
    const QByteArray sealed = aesGcmEncrypt(key, iv, plain, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(sealed, opensslGcm(key, iv, plain));
    // Reset before decrypting, so that the check below proves this call reported success and not
    // the one before.
    ok = false;
    EXPECT_EQ(aesGcmDecrypt(key, iv, sealed, &ok), plain);
    EXPECT_TRUE(ok);
}

TEST_P(CipherSizes, CbcMatchesOpenSslAndRoundTrips)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16);
    const QByteArray plain = pattern(GetParam());
    bool ok = false;
    const QByteArray cipher = aesCbcEncrypt(key, iv, plain, &ok);
    ASSERT_TRUE(ok);
    // A whole block of padding when the plaintext fills its last block: 0 -> 16, 16 -> 32.
    EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(cipher, opensslCbc(key, iv, plain));
    ok = false;
    EXPECT_EQ(aesCbcDecrypt(key, iv, cipher, &ok), plain);
    EXPECT_TRUE(ok);
}

// The lengths sit on both sides of the 16-byte block boundary, with the empty body and two longer
// ones of which 1000 does not fill its last block. The tests are named after them, such as
// bytes17.
INSTANTIATE_TEST_SUITE_P(PlainLengths, CipherSizes,
    ::testing::Values(0, 1, 15, 16, 17, 1000, 65536),
    [](const ::testing::TestParamInfo<int>& p) { return "bytes" + std::to_string(p.param); });

TEST(AesGcm, AnyChangedByteOrWrongIvFails)
{
    const QByteArray key = randomBytes(32);
    const QByteArray nonce = randomBytes(16);
    const QByteArray iv = nonce.toBase64();
    const QByteArray sealed = aesGcmEncrypt(key, iv, "{\"content\":\"hello\"}", nullptr);
    // The text has 19 bytes and the tag 16. The index arithmetic below depends on this layout:
    // byte 0 is ciphertext, the last byte is tag.
    ASSERT_EQ(sealed.size(), 19 + 16);

    struct Case
    {
        const char* name;
        QByteArray key;
        QByteArray iv;
        QByteArray data;
    };
    QByteArray tagChanged = sealed;
    tagChanged[tagChanged.size() - 1]
        = static_cast<char>(tagChanged.at(tagChanged.size() - 1) ^ 0x01);
    QByteArray cipherChanged = sealed;
    cipherChanged[0] = static_cast<char>(cipherChanged.at(0) ^ 0x80);
    QByteArray otherKey = key;
    otherKey[5] = static_cast<char>(otherKey.at(5) ^ 0x01);
    // Each row departs from the valid call in one argument, so a failure points at that argument.
    // The raw nonce row uses the 16 bytes themselves where encryption used their 24-character
    // Base64 text.
    const Case cases[] = {
        { "tag byte changed", key, iv, tagChanged },
        { "ciphertext byte changed", key, iv, cipherChanged },
        { "tag cut off", key, iv, sealed.left(sealed.size() - 1) },
        { "shorter than a tag", key, iv, sealed.left(15) },
        { "empty", key, iv, QByteArray() },
        { "raw nonce bytes as IV", key, nonce, sealed },
        { "other key", otherKey, iv, sealed },
        { "16-byte key", key.left(16), iv, sealed },
        { "empty IV", key, QByteArray(), sealed },
    };
    for (const Case& c : cases) {
        // Starts as true, so the check below also fails if the call leaves the flag untouched.
        bool ok = true;
        EXPECT_TRUE(aesGcmDecrypt(c.key, c.iv, c.data, &ok).isEmpty()) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
    // The tag alone is the encryption of an empty body.
    bool ok = false;
    // Here an empty result is the right answer, so ok is the one thing that tells it from a
    // failure.
    EXPECT_TRUE(
        aesGcmDecrypt(key, iv, aesGcmEncrypt(key, iv, QByteArray(), nullptr), &ok).isEmpty());
    EXPECT_TRUE(ok);
}

TEST(AesCbc, BadPaddingLengthAndSizesFail)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16);
    // 16 bytes of plaintext fill one block, so (16 / 16 + 1) * 16 gives 32: block 0 carries the
    // pattern, block 1 nothing but padding. Changing block 0 also garbles its own plaintext, but
    // the rejection expected here comes from the padding in block 1.
    const QByteArray cipher = aesCbcEncrypt(key, iv, pattern(16), nullptr);
    ASSERT_EQ(cipher.size(), 32);
    // In CBC a byte of the block before flips the same byte of the plaintext: the last block is a
    // whole block of padding (16 times 0x10).
    QByteArray lastPadByte = cipher;
    lastPadByte[15] = static_cast<char>(lastPadByte.at(15) ^ 0x01); // 0x11: longer than a block
    // The first padding byte turns from 0x10 into 0x11 while the last still says 16. A check of
    // the last byte alone would accept this, so all padding bytes have to be compared.
    QByteArray innerPadByte = cipher;
    innerPadByte[0]
        = static_cast<char>(innerPadByte.at(0) ^ 0x01); // last byte right, another wrong

    struct Case
    {
        const char* name;
        QByteArray key;
        QByteArray iv;
        QByteArray data;
    };
    // The key and IV rows keep the valid ciphertext, so their sizes are the sole reason to fail.
    // The 31-byte row ends in the middle of a block.
    const Case cases[] = {
        { "last padding byte wrong", key, iv, lastPadByte },
        { "inner padding byte wrong", key, iv, innerPadByte },
        { "not a multiple of 16", key, iv, cipher.left(31) },
        { "empty", key, iv, QByteArray() },
        { "15-byte IV", key, iv.left(15), cipher },
        { "17-byte IV", key, QByteArray(iv).append('x'), cipher },
        { "24-byte key", key.left(24), iv, cipher },
    };
    for (const Case& c : cases) {
        bool ok = true;
        EXPECT_TRUE(aesCbcDecrypt(c.key, c.iv, c.data, &ok).isEmpty()) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST(AesCiphers, OnlyAes256KeysAreTaken)
{
    const QByteArray iv16 = randomBytes(16);
    const QByteArray iv24 = iv16.toBase64();
    // The sizes include the valid AES-128 and AES-192 lengths and both neighbours of 32. The IVs
    // fit their modes, so the key length alone causes the refusal.
    for (int size : { 0, 16, 24, 31, 33, 64 }) {
        const QByteArray key(size, 'k');
        bool ok = true;
        EXPECT_TRUE(aesGcmEncrypt(key, iv24, "x", &ok).isEmpty()) << size;
        EXPECT_FALSE(ok) << size;
        ok = true;
        EXPECT_TRUE(aesCbcEncrypt(key, iv16, "x", &ok).isEmpty()) << size;
        EXPECT_FALSE(ok) << size;
        // A null ok is allowed.
        EXPECT_TRUE(aesCbcDecrypt(key, iv16, QByteArray(16, 'c'), nullptr).isEmpty()) << size;
    }
    // The reverse case: a proper key, but the 24-byte IV that GCM takes is refused by CBC, whose
    // IV must be one block.
    bool ok = true;
    EXPECT_TRUE(aesCbcEncrypt(QByteArray(32, 'k'), iv24, "x", &ok).isEmpty());
    EXPECT_FALSE(ok);
}

// Key schedules are kept for the last few keys: hits, evictions and keys coming back must give
// what a cipher keyed afresh gives, with each call's own IV.
TEST(AesCiphers, KeysComingBackAndMoreKeysThanAreKept)
{
    QList<QByteArray> keys;
    for (int i = 0; i < 7; ++i)
        keys.append(randomBytes(32));
    // Mixes near and far returns: 6 is used twice in a row, 0 comes back after one other key and
    // later after three (2, 3, 4), and 1 comes back after five (0, 2, 3, 4, 5).
    const int order[] = { 0, 1, 0, 2, 3, 4, 0, 5, 1, 6, 6, 2, 0, 3, 5, 4, 1, 0 };
    int step = 0;
    for (const int k : order) {
        const QByteArray& key = keys[k];
        const QByteArray nonce = randomBytes(16);
        // The length grows from 100 to 729 bytes over the 18 steps, so output left over from an
        // earlier call could not match. step is already advanced here, so failure messages count
        // from 1.
        const QByteArray plain = pattern(100 + 37 * step++);
        bool ok = false;
        const QByteArray sealed = aesGcmEncrypt(key, nonce.toBase64(), plain, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(sealed, opensslGcm(key, nonce.toBase64(), plain)) << "step " << step;
        EXPECT_EQ(aesGcmDecrypt(key, nonce.toBase64(), sealed, nullptr), plain) << "step " << step;
        // The same key serves both modes in each step: GCM takes the Base64 text of the nonce, CBC
        // its 16 raw bytes. State kept for one mode must not leak into the other.
        const QByteArray cipher = aesCbcEncrypt(key, nonce, plain, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(cipher, opensslCbc(key, nonce, plain)) << "step " << step;
        EXPECT_EQ(aesCbcDecrypt(key, nonce, cipher, nullptr), plain) << "step " << step;
    }
}

TEST(AesCiphers, FailedDecryptionLeavesTheKeyUsable)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv16 = randomBytes(16);
    const QByteArray iv24 = iv16.toBase64();
    const QByteArray plain = pattern(40);
    QByteArray sealed = aesGcmEncrypt(key, iv24, plain, nullptr);
    QByteArray forged = sealed;
    // Byte 3 lies in the ciphertext, so the tag no longer fits.
    forged[3] = static_cast<char>(forged.at(3) ^ 0x04);
    const QByteArray cipher = aesCbcEncrypt(key, iv16, plain, nullptr);
    QByteArray badPadding = cipher;
    // 40 bytes become 48 with eight padding bytes of 8. Index 31 is the last byte of the middle
    // block, so its flip turns the final padding byte from 0x08 into 0x28, which is longer than a
    // block.
    badPadding[cipher.size() - 17] = static_cast<char>(badPadding.at(cipher.size() - 17) ^ 0x20);
    // Each refusal is followed by a good decryption with the same key. The second round repeats
    // this after successes, so a refusal must also work on a key that has just been used.
    for (int round = 0; round < 2; ++round) {
        bool ok = true;
        EXPECT_TRUE(aesGcmDecrypt(key, iv24, forged, &ok).isEmpty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(aesGcmDecrypt(key, iv24, sealed, &ok), plain);
        EXPECT_TRUE(ok);
        ok = true;
        EXPECT_TRUE(aesCbcDecrypt(key, iv16, badPadding, &ok).isEmpty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(aesCbcDecrypt(key, iv16, cipher, &ok), plain);
        EXPECT_TRUE(ok);
    }
}

TEST(AesCiphers, ThreadsEncryptAtTheSameTime)
{
    QList<QByteArray> keys;
    for (int i = 0; i < 6; ++i)
        keys.append(randomBytes(32));
    const QByteArray iv16 = randomBytes(16);
    const QByteArray plain = pattern(3000);
    // Computed by OpenSSL before the threads start and just read by them afterwards.
    QList<QByteArray> expectedGcm;
    QList<QByteArray> expectedCbc;
    for (const QByteArray& key : keys) {
        expectedGcm.append(opensslGcm(key, iv16.toBase64(), plain));
        expectedCbc.append(opensslCbc(key, iv16, plain));
    }
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each thread walks the six keys in its own stride: 0, 1, 2, 3, 4, 5 for the
                // first, then 0, 2, 4, then 0, 3, and 0, 4, 2 for the last. They therefore meet on
                // some keys and differ on others at the same time.
                const int k = (i * (t + 1)) % keys.size();
                const QByteArray sealed = aesGcmEncrypt(keys[k], iv16.toBase64(), plain, nullptr);
                const QByteArray cipher = aesCbcEncrypt(keys[k], iv16, plain, nullptr);
                // An iteration with several mismatches counts once. The counter is atomic because
                // all four threads raise it, and it is checked after they have been joined.
                if (sealed != expectedGcm[k] || cipher != expectedCbc[k]
                    || aesGcmDecrypt(keys[k], iv16.toBase64(), sealed, nullptr) != plain
                    || aesCbcDecrypt(keys[k], iv16, cipher, nullptr) != plain)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(EncodeV5, FreshKeyAndNonceAndTheNonceTextAsIv)
{
    const QByteArray plain = R"({"content":"hello"})";
    QByteArray key, nonce, out;
    ASSERT_TRUE(ZoAiChat::HttpApi::encodeV5(plain, key, nonce, out));
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(nonce.size(), 16);
    EXPECT_EQ(out.size(), plain.size() + 16);
    // Repeating the encryption with the returned key and the Base64 text of the returned nonce
    // proves which IV was used; the raw nonce would give other bytes.
    EXPECT_EQ(out, opensslGcm(key, nonce.toBase64(), plain));
    EXPECT_EQ(aesGcmDecrypt(key, nonce.toBase64(), out, nullptr), plain);

    QByteArray key2, nonce2, out2;
    ASSERT_TRUE(ZoAiChat::HttpApi::encodeV5(plain, key2, nonce2, out2));
    // The same plaintext must not meet the same key and nonce again, since GCM loses its
    // protection when such a pair is reused.
    EXPECT_NE(key2, key);
    EXPECT_NE(nonce2, nonce);
    EXPECT_NE(out2, out);
}

} // namespace
