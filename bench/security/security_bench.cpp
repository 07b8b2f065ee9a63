// Cost of payload encryption per request body: the AES ciphers by body size beside OpenSSL's EVP
// interface with its key set once (the limit), the whole enable_v5 body encryption (fresh key and
// nonce included) and the decryption of an answer unit.
//
// The *VsOpenSsl benchmarks run both in turn inside one measurement, so that a loaded machine
// slows both alike; their counters give each side's time per call and "of_openssl", OpenSSL's
// time over ours (1.0: as fast as OpenSSL; the target is at least 0.9).
#include "common/zoaistreaminfo.h"
#include "security/aescipher.h"
#include "security/decryptresponse.h"
#include "security/zoaihttpapi.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <memory>
#include <openssl/evp.h>

namespace {

const QByteArray kKey(32, 'k');
const QByteArray kIv16(16, 'i');
const QByteArray kIv24 = kIv16.toBase64();

QByteArray body(benchmark::State& state)
{
    return QByteArray(static_cast<int>(state.range(0)), 'a');
}

void setBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

const unsigned char* u(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

unsigned char* u(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

/// OpenSSL's EVP cipher context with the key set once; each call sets only its IV and, like the
/// functions measured beside it, writes a new output array.
class Evp
{
public:
    Evp(const EVP_CIPHER* cipher, bool encrypt, int ivLength)
        : ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free)
        , encrypting(encrypt)
    {
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
        if (EVP_CIPHER_CTX_mode(ctx.get()) == EVP_CIPH_GCM_MODE)
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u(kKey), nullptr, -1);
    }

    QByteArray gcm(const QByteArray& iv, const QByteArray& in)
    {
        int n = 0;
        if (encrypting) {
            QByteArray out(in.size() + 16, Qt::Uninitialized);
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, u(iv), -1);
            EVP_CipherUpdate(ctx.get(), u(out), &n, u(in), in.size());
            EVP_CipherFinal_ex(ctx.get(), u(out) + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, u(out) + in.size());
            return out;
        }
        const int length = in.size() - 16;
        QByteArray out(length, Qt::Uninitialized);
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, u(iv), -1);
        EVP_CipherUpdate(ctx.get(), u(out), &n, u(in), length);
        EVP_CIPHER_CTX_ctrl(
            ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(u(in)) + length);
        if (EVP_CipherFinal_ex(ctx.get(), u(out) + n, &n) != 1)
            return {};
        return out;
    }

    QByteArray cbc(const QByteArray& iv, const QByteArray& in)
    {
        QByteArray out(in.size() + 16, Qt::Uninitialized);
        int n = 0;
        int tail = 0;
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, u(iv), -1);
        EVP_CipherUpdate(ctx.get(), u(out), &n, u(in), in.size());
        EVP_CipherFinal_ex(ctx.get(), u(out) + n, &tail);
        out.truncate(n + tail);
        return out;
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx;
    bool encrypting;
};

/// Runs ours and OpenSSL's in turn, a batch each per iteration, and reports both.
template<typename Ours, typename Theirs>
void inTurn(benchmark::State& state, Ours ours, Theirs theirs)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 8;
    Clock::duration oursTime {};
    Clock::duration theirsTime {};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(ours());
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(theirs());
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        theirsTime += t2 - t1;
    }
    const double calls = double(state.iterations()) * kBatch;
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / calls;
    const double theirsNs = std::chrono::duration<double, std::nano>(theirsTime).count() / calls;
    state.counters["ours_ns"] = oursNs;
    state.counters["openssl_ns"] = theirsNs;
    state.counters["of_openssl"] = theirsNs / oursNs;
    state.SetBytesProcessed(int64_t(calls * 2) * state.range(0));
}

void GcmEncryptVsOpenSsl(benchmark::State& state)
{
    const QByteArray plain = body(state);
    Evp evp(EVP_aes_256_gcm(), true, kIv24.size());
    inTurn(
        state, [&] { return aesGcmEncrypt(kKey, kIv24, plain, nullptr); },
        [&] { return evp.gcm(kIv24, plain); });
}

void GcmDecryptVsOpenSsl(benchmark::State& state)
{
    const QByteArray sealed = aesGcmEncrypt(kKey, kIv24, body(state), nullptr);
    Evp evp(EVP_aes_256_gcm(), false, kIv24.size());
    if (evp.gcm(kIv24, sealed) != body(state))
        state.SkipWithError("OpenSSL disagrees");
    inTurn(
        state, [&] { return aesGcmDecrypt(kKey, kIv24, sealed, nullptr); },
        [&] { return evp.gcm(kIv24, sealed); });
}

void CbcEncryptVsOpenSsl(benchmark::State& state)
{
    const QByteArray plain = body(state);
    Evp evp(EVP_aes_256_cbc(), true, 16);
    inTurn(
        state, [&] { return aesCbcEncrypt(kKey, kIv16, plain, nullptr); },
        [&] { return evp.cbc(kIv16, plain); });
}

void CbcDecryptVsOpenSsl(benchmark::State& state)
{
    const QByteArray cipher = aesCbcEncrypt(kKey, kIv16, body(state), nullptr);
    Evp evp(EVP_aes_256_cbc(), false, 16);
    if (evp.cbc(kIv16, cipher) != body(state))
        state.SkipWithError("OpenSSL disagrees");
    inTurn(
        state, [&] { return aesCbcDecrypt(kKey, kIv16, cipher, nullptr); },
        [&] { return evp.cbc(kIv16, cipher); });
}

// Crypto++'s two GHASH table sizes beside OpenSSL, the three in turn, with Crypto++'s objects
// keyed once as the module keeps them: which one the ciphers should use. A processor with
// carry-less multiplication (PCLMULQDQ) uses neither table, and both sizes read alike there; on
// one without, GCM_64K_Tables is the faster, at 64 KiB for every keyed object.
void GcmTableSizes(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 8;
    const QByteArray plain = body(state);
    const int size = plain.size();
    QByteArray out(size + 16, Qt::Uninitialized);
    CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption small;
    CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_64K_Tables>::Encryption large;
    small.SetKeyWithIV(u(kKey), 32, u(kIv24), kIv24.size());
    large.SetKeyWithIV(u(kKey), 32, u(kIv24), kIv24.size());
    Evp evp(EVP_aes_256_gcm(), true, kIv24.size());
    auto seal = [&](CryptoPP::AuthenticatedSymmetricCipher& gcm) {
        gcm.EncryptAndAuthenticate(
            u(out), u(out) + size, 16, u(kIv24), kIv24.size(), nullptr, 0, u(plain), size_t(size));
        benchmark::DoNotOptimize(out.data());
    };
    Clock::duration spent[3] {};
    for (auto _ : state) {
        for (int which = 0; which < 3; ++which) {
            const auto t0 = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                if (which == 0)
                    seal(small);
                else if (which == 1)
                    seal(large);
                else
                    benchmark::DoNotOptimize(evp.gcm(kIv24, plain));
            }
            spent[which] += Clock::now() - t0;
        }
    }
    const double calls = double(state.iterations()) * kBatch;
    auto ns = [&](int which) {
        return std::chrono::duration<double, std::nano>(spent[which]).count() / calls;
    };
    state.counters["tables_2k_ns"] = ns(0);
    state.counters["tables_64k_ns"] = ns(1);
    state.counters["openssl_ns"] = ns(2);
    state.counters["tables_2k_of_openssl"] = ns(2) / ns(0);
    state.counters["tables_64k_of_openssl"] = ns(2) / ns(1);
}

// A fresh key for every call, as the body of each enable_v5 request has: the key schedule is
// always made anew, however many schedules are kept.
void GcmEncryptFreshKey(benchmark::State& state)
{
    const QByteArray plain = body(state);
    QList<QByteArray> keys;
    for (int i = 0; i < 64; ++i)
        keys.append(QByteArray(32, char(i)));
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(aesGcmEncrypt(keys[n++ % keys.size()], kIv24, plain, nullptr));
    setBytes(state);
}

// Fresh random key and nonce from the system, then GCM.
void BM_EncodeV5(benchmark::State& state)
{
    const QByteArray plain = body(state);
    QByteArray key, nonce, out;
    for (auto _ : state) {
        ZoAiChat::HttpApi::encodeV5(plain, key, nonce, out);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state);
}

// One answer unit of an enable_v5 request: JSON parse, Base64, GCM, JSON parse of the data.
void BM_DecryptResponseV5(benchmark::State& state)
{
    ZoAiChat::StreamInfo record;
    record.enableV5 = true;
    record.aesKey = QString::fromLatin1(kKey.toBase64());
    record.aesNonce = QString::fromLatin1(kIv24);
    const QByteArray inner = R"({"content_seq":1,"text":")"
        + QByteArray(static_cast<int>(state.range(0)), 'a') + R"("})";
    const QByteArray unit
        = R"({"code":0,"data":")" + aesGcmEncrypt(kKey, kIv24, inner, nullptr).toBase64() + R"("})";
    QJsonObject error;
    for (auto _ : state)
        benchmark::DoNotOptimize(decryptResponse(unit, &error, record, true));
    setBytes(state);
}

} // namespace

BENCHMARK(GcmEncryptVsOpenSsl)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(GcmDecryptVsOpenSsl)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(CbcEncryptVsOpenSsl)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(CbcDecryptVsOpenSsl)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(GcmTableSizes)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(GcmEncryptFreshKey)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_EncodeV5)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_DecryptResponseV5)->Arg(256)->Arg(16 << 10);
