// Envelope opening. The first byte chooses: an even byte opens the rest as an
// envelope text (no crash, every failure has a text); an odd byte mutates a
// valid envelope with the rest, read as (offset, xor) pairs, and the mutated
// envelope must never open unless it is the original.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "task-transfer/crypto/sealed.h"

namespace {

using namespace orvel::transfer_crypto;

struct Fixture {
  NodeKeyPair sender = random_key_pair();
  NodeKeyPair recipient = random_key_pair();
  std::string sealed;
  Fixture() {
    sealed = seal_json(sender, recipient.public_key, orvel::json::Value::parse(R"({"a":[1,"x",null],"b":true})").value())
                 .value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto opened = open_sealed_json(f.recipient, f.sender.public_key, text);
    if (!opened && opened.error().message().empty()) std::abort();
    const OpenBounds bounds{.max_ciphertext_b64_len = 4096, .max_plaintext_len = 4096, .memory_budget = 8192};
    auto bounded = open_sealed_json_bounded(f.recipient, f.sender.public_key, text, bounds);
    if (!bounded && bounded.error().message().empty()) std::abort();
    if (opened.has_value() || bounded.has_value()) std::abort();  // nobody else can seal with these keys
    return 0;
  }
  std::string mutated = f.sealed;
  for (std::size_t i = 1; i + 1 < size; i += 2) mutated[data[i] % mutated.size()] ^= char(data[i + 1]);
  auto opened = open_sealed_json_envelope(f.recipient, f.sender.public_key, mutated);
  if (opened.has_value() != (mutated == f.sealed)) std::abort();
  return 0;
}
