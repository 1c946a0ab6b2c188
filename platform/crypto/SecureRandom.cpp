/*
 * Fills a buffer with OpenSSL's RAND_bytes, or zeroes it and reports failure.
 */
#include "platform/crypto/SecureRandom.h"

#include <climits>
#include <cstring>

#include <openssl/rand.h>

namespace ardvex::platform {

bool fillSecureRandom(std::span<uint8_t> out) {
  if (out.empty()) return true;
  // The size is tested first, so the cast to int cannot overflow.
  if (out.size() > static_cast<size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::memset(out.data(), 0, out.size());
    return false;
  }
  return true;
}

}  // namespace ardvex::platform
