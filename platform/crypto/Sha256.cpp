/*
 * Hashes several spans as one message by feeding them in order to a single OpenSSL digest context,
 * which is freed on every exit, exceptions included.
 */
#include "platform/crypto/Sha256.h"

#include <memory>
#include <new>

#include <openssl/evp.h>

namespace ardvex::platform {

Sha256Digest sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  for (std::span<const uint8_t> part : parts) {
    // Boundaries between parts leave no trace: "ab", "c" and "a", "bc" give the same digest, and
    // an empty part changes nothing.
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw std::bad_alloc();
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) throw std::bad_alloc();
  return digest;
}

}  // namespace ardvex::platform
