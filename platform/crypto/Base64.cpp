/*
 * Converts between bytes and padded Base64 with OpenSSL's block functions, adding the size and
 * spelling checks around them. Decoding encodes its result again, so a change to the encoder's
 * output also changes what the decoder accepts.
 */
#include "platform/crypto/Base64.h"

#include <climits>
#include <new>

#include <openssl/evp.h>

namespace ardvex::platform {

std::string base64Encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock counts in int. The largest size let through, 1610612730 bytes, gives
  // 2147483640 characters, which still fits.
  if (bytes.size() > static_cast<size_t>(INT_MAX) / 4 * 3 - 3) throw std::bad_alloc();
  // Five bytes need 4 * ((5 + 2) / 3) = 8 characters, plus one for the terminator that the resize
  // below cuts off.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a terminator
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>{};
  if (text.size() % 4 != 0 || text.size() > size_t(INT_MAX)) return std::nullopt;
  // EVP_DecodeBlock skips blanks at the ends, so they are refused beforehand.
  for (char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=';
    if (!alphabet) return std::nullopt;
  }
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the padding's zero bytes in its count.
  size_t padding = 0;
  // "TQ==" decodes to three bytes, of which two are padding, leaving one.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.resize(static_cast<size_t>(length) - padding);
  // Misplaced '=' and stray low bits decode too; the round trip refuses them.
  if (base64Encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace ardvex::platform
