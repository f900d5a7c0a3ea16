// Stream chunk decryption. The input is a list of chunks (sequence byte, final
// byte, length byte, then that many ciphertext bytes) fed to one decryptor;
// chunks may also flip bytes of a valid chunk (a length byte of 255). No crash,
// no chunk accepted but the valid one unchanged at its own sequence and flag.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "task-transfer/crypto/stream.h"

namespace {

using namespace orvel::transfer_crypto;

struct Fixture {
  NodeKeyPair server = random_key_pair();
  NodeKeyPair fetcher = random_key_pair();
  Bytes binding = artifact_stream_binding("r", "t", "a", 5);
  SealedStreamHeader header;
  Bytes valid;  // chunk 0, not final
  Fixture() {
    auto enc = encrypt_artifact_stream(server, fetcher.public_key, binding).value();
    header = enc.header();
    valid = enc.encrypt_chunk(Bytes{1, 2, 3, 4, 5}, false).value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  auto dec = decrypt_artifact_stream(f.fetcher, f.server.public_key, f.header, f.binding).value();
  std::size_t i = 0;
  Bytes plain;
  while (i + 3 <= size) {
    const std::uint64_t seq = data[i] % 4;
    const bool final = data[i + 1] % 2 == 1;
    std::size_t len = data[i + 2];
    i += 3;
    Bytes chunk;
    if (len == 255) {
      chunk = f.valid;
      for (; i + 1 < size && data[i] != 0xff; i += 2) chunk[data[i] % chunk.size()] ^= data[i + 1];
      ++i;
    } else {
      len = std::min(len, size - i);
      chunk.assign(data + i, data + i + len);
      i += len;
    }
    const std::uint64_t expected = dec.next_sequence();
    auto r = dec.decrypt_chunk(seq, chunk, final, plain);
    if (r.has_value() && !(seq == 0 && expected == 0 && !final && chunk == f.valid)) std::abort();
    if (!r.has_value() && dec.next_sequence() != expected) std::abort();
  }
  return 0;
}
