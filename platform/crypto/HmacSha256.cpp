/*
 * Computes HMAC-SHA256 with OpenSSL's one-shot call, and verifies a tag by recomputing it and
 * comparing in constant time.
 */
#include "platform/crypto/HmacSha256.h"

#include <climits>
#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/ConstantTime.h"

namespace ardvex::platform {

HmacSha256Tag hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  // HMAC() wants non-null pointers even for empty inputs.
  static constexpr uint8_t kEmpty = 0;
  HmacSha256Tag tag{};
  unsigned int length = 0;
  // The key length is passed as int, so this test must come before the cast; the message length is
  // a size_t and needs none.
  if (key.size() > static_cast<size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           message.empty() ? &kEmpty : message.data(), message.size(), tag.data(), &length) == nullptr ||
      length != tag.size()) {
    throw std::bad_alloc();
  }
  return tag;
}

bool verifyHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> tag) {
  if (tag.size() != kHmacSha256Bytes) return false;
  HmacSha256Tag expected = hmacSha256(key, message);
  bool equal = constantTimeEqual(expected, tag);
  // The expected tag would authenticate this message, so it does not stay on the stack, even after
  // a mismatch.
  secureWipe(expected);
  return equal;
}

}  // namespace ardvex::platform
