#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ardvex::transport {

// The path probes this side sent and awaits the echo of: for each, the
// endpoint it went to, its token (32 hexadecimal digits of secure random)
// and when it went. An echo counts only with the token of a probe sent to
// that very endpoint less than kLifetimeSeconds before, and only once: a
// source that spoofs an address cannot answer for it, as the probe never
// reaches it.
//
// A fixed table made once (kCapacity entries, the oldest replaced when
// full), so that matching an echo on the receive thread allocates nothing.
// Not synchronised: the transport guards it with its receive-state lock.
class PathProbes {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr double kLifetimeSeconds = 10.0;
  static constexpr size_t kTokenDigits = 32;
  using Token = std::array<char, kTokenDigits>;

  // A fresh token from the secure random generator; nothing when it fails.
  static std::optional<Token> makeToken();

  // Remembers a probe with `token` sent to `endpointKey` at `nowSeconds`.
  void remember(std::string_view endpointKey, const Token& token, double nowSeconds);
  // True, and the probe forgotten, when `token` is that of a probe sent to
  // `endpointKey` less than kLifetimeSeconds before `nowSeconds`.
  bool answer(std::string_view endpointKey, std::string_view token, double nowSeconds);
  void clear();

 private:
  struct Entry {
    bool used = false;
    std::string endpointKey;  // capacity kept when the entry is reused
    Token token{};
    double sentAt = 0;
  };
  std::array<Entry, kCapacity> entries_;
};

}  // namespace ardvex::transport
