#include "platform/crypto/Base64.h"

#include <climits>
#include <new>

#include <openssl/evp.h>

namespace ardvex::platform {

std::string base64Encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > static_cast<size_t>(INT_MAX) / 4 * 3 - 3) throw std::bad_alloc();
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a terminator
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace ardvex::platform
