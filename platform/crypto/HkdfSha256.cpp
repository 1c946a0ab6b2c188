#include "platform/crypto/HkdfSha256.h"

#include <array>
#include <cassert>
#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/crypto/ConstantTime.h"

namespace ardvex::platform {
namespace {

// Fetched once and kept for the life of the process; fetching per call
// would take the provider's lock on every derivation.
EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

void* mutableBytes(std::span<const uint8_t> bytes) {
  // OSSL_PARAM takes void*, but the KDF only reads these inputs.
  static uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<uint8_t*>(bytes.data());
}

}  // namespace

void hkdfSha256(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out) {
  assert(!out.empty() && out.size() <= kHkdfSha256MaxOutputBytes);
  if (hkdf() == nullptr) throw std::bad_alloc();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf()), &EVP_KDF_CTX_free);
  if (!ctx) throw std::bad_alloc();

  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(inputKeyMaterial),
                                                  inputKeyMaterial.size());
  // An absent salt and an empty one are the same in RFC 5869 (HashLen zeros);
  // leaving the parameter out makes OpenSSL take that path explicitly.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    secureWipe(out);
    throw std::bad_alloc();
  }
}

SymmetricKey hkdfSha256Key(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                           std::span<const uint8_t> info) {
  std::array<uint8_t, kSymmetricKeyBytes> bytes{};
  hkdfSha256(inputKeyMaterial, salt, info, bytes);
  SymmetricKey key(bytes);
  secureWipe(bytes);
  return key;
}

}  // namespace ardvex::platform
