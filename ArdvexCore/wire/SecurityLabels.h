#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace ardvex::wire {

// Every fixed label, salt and info string of the link security, in one
// place. Every peer must use exactly these bytes: changing any of them
// changes every key, identifier and proof, and two builds that differ here
// can no longer talk to each other or read each other's identity files. They
// are used as their bytes, with no length prefix and no terminator.
//
// Each has a fixed length and alphabet (checked at compile time below), and
// no two of them are equal.
namespace SecurityLabels {

// Handshake v2.
inline constexpr std::string_view kTranscript = "ARDVEX-V2-TRANSCRIPT";             // 20, A-Z 0-9 -
inline constexpr std::string_view kSessionSalt = "ARDVEX-HS2-SESSION-SALT";          // 23, A-Z 0-9 -
inline constexpr std::string_view kSessionInfo = "ardvex.hs2.session";               // 18, a-z 0-9 - .
inline constexpr std::string_view kDirection = "ARDVEX-HS2-DIRECTION";               // 20, A-Z 0-9 -
inline constexpr std::string_view kSessionIdentifier = "ARDVEX-HS2-SESSION-ID";      // 21, A-Z 0-9 -
inline constexpr std::string_view kCredential = "ARDVEX-HS2-CREDENTIAL";             // 21, A-Z 0-9 -
inline constexpr std::string_view kProofSalt = "ARDVEX-HS2-PASSWORD-PROOF-KEY";      // 29, A-Z 0-9 -
inline constexpr std::string_view kProofInfo = "ardvex.v2.password-proof";           // 24, a-z 0-9 - .

// Device identity.
inline constexpr std::string_view kIdentitySalt = "ARDVEX-IDENTITY-SALT-V01";        // 24, A-Z 0-9 -
inline constexpr std::string_view kIdentityWrap = "ARDVEX-IDENTITY-WRAP-V01";        // 24, A-Z 0-9 -
inline constexpr std::string_view kPairingPrefix = "ARDVEX-PAIRING-V01::";           // 18 of A-Z 0-9 -, then "::"
inline constexpr std::string_view kPairingSalt = "ARDVEX-PAIRING-SALT-V01";          // 23, A-Z 0-9 -

// Passphrase key.
inline constexpr std::string_view kPassphraseSalt = "ARDVEX-PASSPHRASE-V01";         // 21, A-Z 0-9 -
inline constexpr std::string_view kPassphraseInfo = "ardvex.connection.aeskey";      // 24, a-z - .

// A label's bytes, for the crypto calls.
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

namespace detail {
constexpr bool upperForm(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}
constexpr bool lowerForm(std::string_view s, bool digits) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (digits && c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}
}  // namespace detail

static_assert(kTranscript.size() == 20 && detail::upperForm(kTranscript));
static_assert(kSessionSalt.size() == 23 && detail::upperForm(kSessionSalt));
static_assert(kSessionInfo.size() == 18 && detail::lowerForm(kSessionInfo, true));
static_assert(kDirection.size() == 20 && detail::upperForm(kDirection));
static_assert(kSessionIdentifier.size() == 21 && detail::upperForm(kSessionIdentifier));
static_assert(kCredential.size() == 21 && detail::upperForm(kCredential));
static_assert(kProofSalt.size() == 29 && detail::upperForm(kProofSalt));
static_assert(kProofInfo.size() == 24 && detail::lowerForm(kProofInfo, true));
static_assert(kIdentitySalt.size() == 24 && detail::upperForm(kIdentitySalt));
static_assert(kIdentityWrap.size() == 24 && detail::upperForm(kIdentityWrap));
static_assert(kPairingPrefix.size() == 20 && detail::upperForm(kPairingPrefix.substr(0, 18)) &&
              kPairingPrefix.substr(18) == "::");
static_assert(kPairingSalt.size() == 23 && detail::upperForm(kPairingSalt));
static_assert(kPassphraseSalt.size() == 21 && detail::upperForm(kPassphraseSalt));
static_assert(kPassphraseInfo.size() == 24 && detail::lowerForm(kPassphraseInfo, false));

inline constexpr std::string_view kAll[] = {kTranscript,   kSessionSalt,  kSessionInfo,   kDirection,   kSessionIdentifier,
                                            kCredential,   kProofSalt,    kProofInfo,     kIdentitySalt, kIdentityWrap,
                                            kPairingPrefix, kPairingSalt, kPassphraseSalt, kPassphraseInfo};
constexpr bool allDistinct() {
  for (size_t i = 0; i < std::size(kAll); ++i) {
    for (size_t j = i + 1; j < std::size(kAll); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(allDistinct());

}  // namespace SecurityLabels
}  // namespace ardvex::wire
