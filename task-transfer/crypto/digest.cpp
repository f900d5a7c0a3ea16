#include "task-transfer/crypto/digest.h"

#include <openssl/evp.h>

#include <new>

#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_crypto {

namespace {

// Fetched once: an implicit fetch on every digest looks the algorithm up in
// the provider tables under a lock.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out;
  static const std::uint8_t none = 0;
  if (EVP_Digest(bytes.empty() ? &none : bytes.data(), bytes.size(), out.data(), nullptr, sha256_algorithm(),
                 nullptr) != 1) {
    throw std::bad_alloc();  // SHA-256 itself cannot fail: only OpenSSL's allocations can
  }
  return out;
}

Sha256 sha256(std::string_view text) {
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string sha256_hex(std::string_view text) { return transfer_protocol::hex_encode_lower(sha256(text)); }

void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) (void)EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256 Sha256Hasher::finish() {
  Sha256 out;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace orvel::transfer_crypto
