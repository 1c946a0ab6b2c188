/*
 * Derives bytes from a password with OpenSSL's PBKDF2, in one blocking call on the caller's
 * thread.
 */
#include "platform/crypto/Pbkdf2Sha256.h"

#include <cassert>
#include <climits>
#include <new>

#include <openssl/evp.h>

namespace ardvex::platform {

void pbkdf2Sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                  std::span<uint8_t> out) {
  // Argument limits are the caller's duty: these asserts vanish when NDEBUG is defined, and only
  // OpenSSL's own result is tested after that.
  assert(iterations >= 1 && !out.empty() && out.size() <= 64);
  // OpenSSL takes these lengths and the iteration count as int; within these bounds the casts
  // below keep their values.
  assert(password.size() <= size_t(INT_MAX) && salt.size() <= size_t(INT_MAX) && iterations <= uint32_t(INT_MAX));
  // An empty password is still a valid input; OpenSSL wants a non-null
  // pointer for it.
  static const char empty = 0;
  const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace ardvex::platform
