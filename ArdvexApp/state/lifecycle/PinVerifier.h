#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardvex::app {

// What the interface lock keeps of a PIN: never the PIN, only a verifier,
// PBKDF2-HMAC-SHA256 over 16 random salt bytes, as the text
// "pbkdf2-sha256$<iterations>$<salt Base64>$<hash Base64>". The same text
// crosses a scheduled restart, so a store that keeps it holds nothing a
// reader could type in.
namespace PinVerifier {

inline constexpr uint32_t kDefaultIterations = 600000;
inline constexpr uint32_t kMaxIterations = 10000000;

struct Parts {
  uint32_t iterations = 0;
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> hash{};
};

// A verifier of `pin` under fresh random salt; nothing when the system's
// generator fails.
std::optional<std::string> make(std::string_view pin, uint32_t iterations);
// The same under a given salt (known answers, benchmarks).
std::string make(std::string_view pin, uint32_t iterations, std::span<const uint8_t, 16> salt);

// Exactly the form above: iterations 1 ... 10^7 in plain decimal, the salt
// 16 bytes and the hash 32, both in canonical Base64. Nothing otherwise.
std::optional<Parts> parse(std::string_view text);

// Whether `pin` gives the verifier's hash, compared in constant time. An
// unreadable verifier matches nothing.
bool matches(std::string_view verifier, std::string_view pin);

}  // namespace PinVerifier
}  // namespace ardvex::app
