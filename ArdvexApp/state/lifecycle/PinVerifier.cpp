/*
 * Turns a PIN into a self-describing text and later checks a typed PIN against it. make derives
 * the hash and writes it out with its parameters; matches reads them back through parse and
 * derives again with that salt and iteration count, so texts made at different costs keep working.
 * The format lives in both make and parse, which have to change together. The scheduled restart
 * also relies on parse to decide whether a handed-over lock is readable.
 */
#include "ArdvexApp/state/lifecycle/PinVerifier.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/crypto/Base64.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Pbkdf2Sha256.h"
#include "platform/crypto/SecureRandom.h"

namespace ardvex::app::PinVerifier {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";

std::array<uint8_t, 32> derive(std::string_view pin, uint32_t iterations, std::span<const uint8_t> salt) {
  std::array<uint8_t, 32> hash{};
  platform::pbkdf2Sha256(std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()), salt, iterations, hash);
  return hash;
}

// Base64 that does not decode and a result of any other length both give nothing, so the copy
// below always fills the array exactly.
template <size_t N>
std::optional<std::array<uint8_t, N>> fixedBytes(std::string_view text) {
  auto bytes = platform::base64Decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// The iteration count is not checked here, but parse accepts only 1 to kMaxIterations; a text made
// outside that range would match no PIN.
std::string make(std::string_view pin, uint32_t iterations, std::span<const uint8_t, 16> salt) {
  auto hash = derive(pin, iterations, salt);
  std::string text = std::string(kScheme) + "$" + std::to_string(iterations) + "$" + platform::base64Encode(salt) +
                     "$" + platform::base64Encode(hash);
  platform::secureWipe(hash);
  return text;
}

std::optional<std::string> make(std::string_view pin, uint32_t iterations) {
  std::array<uint8_t, 16> salt{};
  if (!platform::fillSecureRandom(salt)) return std::nullopt;
  return make(pin, iterations, salt);
}

std::optional<Parts> parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields are kept, so a doubled or trailing '$' raises the count and fails the test for
  // four. Base64 never contains '$', so the cuts cannot fall inside the salt or hash.
  while (true) {
    auto end = text.find('$', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 4 || fields[0] != kScheme) return std::nullopt;
  // Plain decimal: no sign, no blank, no leading zero.
  const auto count = fields[1];
  // Eight digits are enough for kMaxIterations, and even 99999999 fits in 32 bits, so from_chars
  // cannot overflow and the range check below settles the rest.
  if (count.empty() || count.size() > 8 || count[0] == '0' ||
      !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Parts parts;
  std::from_chars(count.data(), count.data() + count.size(), parts.iterations);
  if (parts.iterations < 1 || parts.iterations > kMaxIterations) return std::nullopt;
  auto salt = fixedBytes<16>(fields[2]);
  auto hash = fixedBytes<32>(fields[3]);
  if (!salt || !hash) return std::nullopt;
  parts.salt = *salt;
  parts.hash = *hash;
  return parts;
}

// The full derivation runs on the calling thread, for unlockInterface the GUI thread. The count in
// the text decides how long that takes, and the cap in parse bounds it.
bool matches(std::string_view verifier, std::string_view pin) {
  auto parts = parse(verifier);
  if (!parts) return false;
  auto hash = derive(pin, parts->iterations, parts->salt);
  bool same = platform::constantTimeEqual32(hash, parts->hash);
  platform::secureWipe(hash);
  return same;
}

}  // namespace ardvex::app::PinVerifier
