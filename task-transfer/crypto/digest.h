#pragma once

// SHA-256 of a byte string (file names of records, name suffixes, the pairing
// code, companion assets) and of a sequence of pieces fed one after another
// (the companion's fingerprints). OpenSSL's: it uses the CPU's SHA instructions
// where there are some, about four times libsodium's speed on large inputs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace orvel::transfer_crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view text);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The digest of everything fed to it, in order. Throws std::bad_alloc when
// OpenSSL cannot make its context.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  // The digest; the hasher then starts again from nothing.
  Sha256 finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace orvel::transfer_crypto
