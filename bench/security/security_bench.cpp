// Cost of payload encryption per request body: the AES ciphers by body size, the whole enable_v5
// body encryption (fresh key and nonce included) and the decryption of an answer unit.
#include "engine/zoaistreaminfo.h"
#include "security/aescipher.h"
#include "security/decryptresponse.h"
#include "security/zoaihttpapi.h"

#include <benchmark/benchmark.h>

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

void BM_GcmEncrypt(benchmark::State& state)
{
    const QByteArray plain = body(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(aesGcmEncrypt(kKey, kIv24, plain, nullptr));
    setBytes(state);
}

void BM_GcmDecrypt(benchmark::State& state)
{
    const QByteArray sealed = aesGcmEncrypt(kKey, kIv24, body(state), nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(aesGcmDecrypt(kKey, kIv24, sealed, nullptr));
    setBytes(state);
}

void BM_CbcEncrypt(benchmark::State& state)
{
    const QByteArray plain = body(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(aesCbcEncrypt(kKey, kIv16, plain, nullptr));
    setBytes(state);
}

void BM_CbcDecrypt(benchmark::State& state)
{
    const QByteArray cipher = aesCbcEncrypt(kKey, kIv16, body(state), nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(aesCbcDecrypt(kKey, kIv16, cipher, nullptr));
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

BENCHMARK(BM_GcmEncrypt)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_GcmDecrypt)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_CbcEncrypt)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_CbcDecrypt)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_EncodeV5)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_DecryptResponseV5)->Arg(256)->Arg(16 << 10);
