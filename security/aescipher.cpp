#include "security/aescipher.h"

#include <array>
#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cstring>
#include <exception>
#if defined(__MINGW32__)
#include <QtCore/QThreadStorage>
#endif

namespace {

constexpr int kKeyBytes = 32;
constexpr int kTagBytes = 16;
constexpr int kBlockBytes = 16;
// Keys whose schedules a thread keeps. The fixed key of the deployment stays in; the fresh key of
// an enable_v5 request stays while its answers are decrypted, then gives way to the next ones.
constexpr int kCachedKeys = 4;

using CryptoPP::byte;

const byte* bytes(const QByteArray& a)
{
    return reinterpret_cast<const byte*>(a.constData());
}

byte* bytes(QByteArray& a)
{
    return reinterpret_cast<byte*>(a.data());
}

QByteArray result(QByteArray value, bool success, bool* ok)
{
    if (ok)
        *ok = success;
    return success ? value : QByteArray();
}

/// Cipher objects of one kind with their key schedules set up, for the last few keys a thread
/// used. A key that is not there takes the slot used longest ago, whose object is keyed afresh:
/// a key used only once costs what a new object would, without the allocation.
template<typename Cipher> class KeyedCiphers
{
public:
    Cipher& keyedWith(const QByteArray& key)
    {
        Slot* oldest = &slots[0];
        for (Slot& slot : slots) {
            if (slot.used && CryptoPP::VerifyBufsEqual(slot.key.data(), bytes(key), kKeyBytes)) {
                slot.stamp = ++clock;
                return slot.cipher;
            }
            if (!slot.used || (oldest->used && slot.stamp < oldest->stamp))
                oldest = &slot;
        }
        // Marked unused until the key is set, so that a failure leaves no half-keyed slot behind.
        // Every operation sets its own IV; the one given here only completes the keying.
        oldest->used = false;
        static const byte keyingIv[kBlockBytes] = {};
        oldest->cipher.SetKeyWithIV(bytes(key), kKeyBytes, keyingIv, kBlockBytes);
        std::memcpy(oldest->key.data(), key.constData(), kKeyBytes);
        oldest->used = true;
        oldest->stamp = ++clock;
        return oldest->cipher;
    }

private:
    struct Slot
    {
        Cipher cipher;
        CryptoPP::FixedSizeSecBlock<byte, kKeyBytes> key;
        bool used = false;
        unsigned stamp = 0;
    };
    std::array<Slot, kCachedKeys> slots;
    unsigned clock = 0;
};

// One set per thread: cipher objects keep state between the calls of one operation, and nothing
// here is shared, so nothing is locked.
template<typename Cipher> Cipher& cipherFor(const QByteArray& key)
{
#if defined(__MINGW32__)
    // MinGW runs the destructors of thread_local objects after it has freed the thread's storage
    // for them (both are destructors of thread-specific keys, in no given order): the key
    // schedules would be wiped in freed memory. Qt's per-thread storage deletes them while the
    // thread still owns its memory.
    static QThreadStorage<KeyedCiphers<Cipher>*> perThread;
    if (!perThread.hasLocalData())
        perThread.setLocalData(new KeyedCiphers<Cipher>);
    return perThread.localData()->keyedWith(key);
#else
    thread_local KeyedCiphers<Cipher> ciphers;
    return ciphers.keyedWith(key);
#endif
}

// Runs one cipher pass; every Crypto++ failure (and an allocation failure) becomes false, so that
// no exception leaves this file.
template<typename Pass> bool guarded(Pass pass)
{
    try {
        return pass();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

QByteArray aesGcmEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok)
{
    if (key.size() != kKeyBytes || iv.isEmpty())
        return result({}, false, ok);
    QByteArray out;
    const bool success = guarded([&] {
        out = QByteArray(plain.size() + kTagBytes, Qt::Uninitialized);
        auto& gcm = cipherFor<CryptoPP::GCM<CryptoPP::AES>::Encryption>(key);
        gcm.EncryptAndAuthenticate(bytes(out), bytes(out) + plain.size(), kTagBytes, bytes(iv),
            iv.size(), nullptr, 0, bytes(plain), size_t(plain.size()));
        return true;
    });
    return result(std::move(out), success, ok);
}

QByteArray aesGcmDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok)
{
    if (key.size() != kKeyBytes || iv.isEmpty() || data.size() < kTagBytes)
        return result({}, false, ok);
    const int length = data.size() - kTagBytes;
    QByteArray out;
    const bool success = guarded([&] {
        out = QByteArray(length, Qt::Uninitialized);
        auto& gcm = cipherFor<CryptoPP::GCM<CryptoPP::AES>::Decryption>(key);
        const bool verified = gcm.DecryptAndVerify(bytes(out), bytes(data) + length, kTagBytes,
            bytes(iv), iv.size(), nullptr, 0, bytes(data), size_t(length));
        // Text that failed its tag is never handed out, nor left behind in memory.
        if (!verified)
            CryptoPP::SecureWipeBuffer(bytes(out), size_t(out.size()));
        return verified;
    });
    return result(std::move(out), success, ok);
}

QByteArray aesCbcEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok)
{
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes)
        return result({}, false, ok);
    QByteArray out;
    const bool success = guarded([&] {
        // PKCS#7: 1 to 16 bytes of padding, each holding the padding's length.
        const int whole = plain.size() - plain.size() % kBlockBytes;
        const int pad = kBlockBytes - plain.size() % kBlockBytes;
        out = QByteArray(whole + kBlockBytes, Qt::Uninitialized);
        auto& cbc = cipherFor<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(key);
        cbc.Resynchronize(bytes(iv), kBlockBytes);
        cbc.ProcessData(bytes(out), bytes(plain), size_t(whole));
        byte last[kBlockBytes];
        std::memcpy(last, plain.constData() + whole, size_t(kBlockBytes - pad));
        std::memset(last + kBlockBytes - pad, pad, size_t(pad));
        cbc.ProcessData(bytes(out) + whole, last, kBlockBytes);
        CryptoPP::SecureWipeBuffer(last, kBlockBytes);
        return true;
    });
    return result(std::move(out), success, ok);
}

QByteArray aesCbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok)
{
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes || data.isEmpty()
        || data.size() % kBlockBytes != 0)
        return result({}, false, ok);
    QByteArray out;
    const bool success = guarded([&] {
        out = QByteArray(data.size(), Qt::Uninitialized);
        auto& cbc = cipherFor<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(key);
        cbc.Resynchronize(bytes(iv), kBlockBytes);
        cbc.ProcessData(bytes(out), bytes(data), size_t(data.size()));
        const int pad = static_cast<unsigned char>(out.at(out.size() - 1));
        bool padded = pad >= 1 && pad <= kBlockBytes;
        for (int i = out.size() - pad; padded && i < out.size(); ++i)
            padded = static_cast<unsigned char>(out.at(i)) == pad;
        if (!padded) {
            CryptoPP::SecureWipeBuffer(bytes(out), size_t(out.size()));
            return false;
        }
        out.truncate(out.size() - pad);
        return true;
    });
    return result(std::move(out), success, ok);
}
