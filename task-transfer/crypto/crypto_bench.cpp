// Sealed envelopes and artifact streams beside raw XChaCha20-Poly1305 on the
// same bytes: the stream's framing (nonce, associated data, sequence) should
// cost little next to the cipher itself.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include "task-transfer/crypto/sealed.h"
#include "task-transfer/crypto/stream.h"

namespace {

using namespace orvel::transfer_crypto;
namespace json = orvel::json;

constexpr std::size_t kArtifactBytes = 128u << 20;

// A JSON string value of about `bytes` bytes of text.
json::Value value_of_size(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'x')); }

const Bytes& artifact() {
  static const Bytes bytes = [] {
    Bytes b(kArtifactBytes);
    randombytes_buf(b.data(), b.size());
    return b;
  }();
  return bytes;
}

void BM_Seal(benchmark::State& state) {
  const NodeKeyPair a = random_key_pair(), b = random_key_pair();
  const json::Value v = value_of_size(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(seal_json(a, b.public_key, v).value());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
  const NodeKeyPair a = random_key_pair(), b = random_key_pair();
  const std::string sealed = seal_json(a, b.public_key, value_of_size(std::size_t(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(open_sealed_json_envelope(b, a.public_key, sealed).value());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same value opened and read back as a JSON value.
void BM_OpenJson(benchmark::State& state) {
  const NodeKeyPair a = random_key_pair(), b = random_key_pair();
  const std::string sealed = seal_json(a, b.public_key, value_of_size(std::size_t(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(open_sealed_json(b, a.public_key, sealed).value());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenJson)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Raw AEAD over the artifact in 64 KiB pieces: the ceiling for the stream.
void BM_RawAeadEncrypt(benchmark::State& state) {
  const Bytes& data = artifact();
  unsigned char key[32], nonce[24] = {};
  randombytes_buf(key, sizeof key);
  Bytes out(kArtifactChunkBytes + 16);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kArtifactChunkBytes) {
      nonce[23]++;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, data.data() + at, kArtifactChunkBytes,
                                                 nullptr, 0, nullptr, nonce, key);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kArtifactBytes));
}
BENCHMARK(BM_RawAeadEncrypt)->Unit(benchmark::kMillisecond);

void BM_StreamEncrypt(benchmark::State& state) {
  const Bytes& data = artifact();
  const NodeKeyPair a = random_key_pair(), b = random_key_pair();
  const Bytes binding = artifact_stream_binding("request", "transfer", "artifact", data.size());
  Bytes out;
  for (auto _ : state) {
    auto enc = encrypt_artifact_stream(a, b.public_key, binding).value();
    for (std::size_t at = 0; at < data.size(); at += kArtifactChunkBytes) {
      (void)enc.encrypt_chunk({data.data() + at, kArtifactChunkBytes}, false, out);
    }
    (void)enc.encrypt_chunk({}, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kArtifactBytes));
}
BENCHMARK(BM_StreamEncrypt)->Unit(benchmark::kMillisecond);

void BM_RawAeadDecrypt(benchmark::State& state) {
  const Bytes& data = artifact();
  unsigned char key[32], nonce[24] = {};
  randombytes_buf(key, sizeof key);
  Bytes sealed(kArtifactChunkBytes + 16), out(kArtifactChunkBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, data.data(), kArtifactChunkBytes, nullptr, 0,
                                             nullptr, nonce, key);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kArtifactChunkBytes) {
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                     nullptr, 0, nonce, key) != 0) {
        state.SkipWithError("decrypt failed");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kArtifactBytes));
}
BENCHMARK(BM_RawAeadDecrypt)->Unit(benchmark::kMillisecond);

void BM_StreamDecrypt(benchmark::State& state) {
  const Bytes& data = artifact();
  const NodeKeyPair a = random_key_pair(), b = random_key_pair();
  const Bytes binding = artifact_stream_binding("request", "transfer", "artifact", data.size());
  auto enc = encrypt_artifact_stream(a, b.public_key, binding).value();
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < data.size(); at += kArtifactChunkBytes) {
    chunks.push_back(enc.encrypt_chunk({data.data() + at, kArtifactChunkBytes}, false).value());
  }
  chunks.push_back(enc.encrypt_chunk({}, true).value());
  Bytes out;
  for (auto _ : state) {
    auto dec = decrypt_artifact_stream(b, a.public_key, enc.header(), binding).value();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (!dec.decrypt_chunk(i, chunks[i], i + 1 == chunks.size(), out)) state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kArtifactBytes));
}
BENCHMARK(BM_StreamDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
