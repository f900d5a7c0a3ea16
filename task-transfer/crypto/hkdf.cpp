#include "task-transfer/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace orvel::transfer_crypto {

namespace {

// Fetched once: a fetch looks the algorithm up in the provider tables.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct CtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
  bool ok = ctx != nullptr;
  if (ok) {
    // OpenSSL takes the buffers as non-const void* but only reads them; an
    // empty one must still point somewhere.
    static std::uint8_t none = 0;
    auto bytes = [](std::span<const std::uint8_t> s) {
      return s.empty() ? &none : const_cast<std::uint8_t*>(s.data());
    };
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  }
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace orvel::transfer_crypto
