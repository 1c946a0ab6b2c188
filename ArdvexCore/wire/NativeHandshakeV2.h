#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexCore/wire/NativeSecureSession.h"
#include "platform/crypto/SymmetricKey.h"
#include "platform/crypto/X25519.h"

namespace ardvex::wire {

// The cryptographic core of the version-2 handshake: nonces, the freshness
// rule, the session pair derived from an X25519 agreement bound to both
// sides' announced parameters and the shared password, the password
// credential, and the password proof a control message carries.
//
// Primitives: X25519 (RFC 7748), SHA-256 (FIPS 180-4), HMAC-SHA256
// (RFC 2104), HKDF-SHA256 (RFC 5869). The labels are in SecurityLabels.h.
//
// Every function is pure apart from the secure random source, keeps no
// state, logs nothing and may run on any thread at the same time. Failures
// are absent results or false; only an allocation failure throws.
namespace NativeHandshakeV2 {

inline constexpr uint8_t kProtocolVersion = 2;
inline constexpr size_t kNonceBytes = 32;
inline constexpr size_t kPublicKeyBytes = platform::kX25519KeyBytes;
inline constexpr uint64_t kFreshnessWindowMillis = 300000;
inline constexpr size_t kProofBytes = 32;
inline constexpr size_t kCredentialBytes = 32;
inline constexpr size_t kMaxNameBytes = 65535;

using Nonce = std::array<uint8_t, kNonceBytes>;
using PasswordProof = std::array<uint8_t, kProofBytes>;
// The password credential: tells under which password and encryption
// setting a session pair was derived. Secret-derived: compare it only with
// credentialsEqual.
using Credential = std::array<uint8_t, kCredentialBytes>;
using TranscriptHash = std::array<uint8_t, 32>;

// 32 bytes from the secure random generator. Nothing when the generator
// fails: there is no fallback, and no handshake may go out without a nonce.
std::optional<Nonce> makeNonce();

// Whether an issue time (milliseconds since 1970) lies within 300000 ms of
// `now`, before or after. A `now` before 1970 counts as 0.
bool isIssuedAtFresh(uint64_t issuedAtMillis, std::chrono::system_clock::time_point now);

// The session pair of one handshake. Each side passes its own values as
// local and the peer's announced values as peer; the local private key is
// the one whose public half this side announced. Both peers get mirror-image
// pairs. Nothing when a nonce or the peer key is not 32 bytes long, or the
// key agreement fails (a low-order peer point).
std::optional<NativeSecureSessionPair> deriveSessionPair(const platform::X25519PrivateKey& localPrivateKey,
                                                         std::span<const uint8_t> localNonce, std::string_view localName,
                                                         uint32_t localStreamID, std::span<const uint8_t> peerPublicKey,
                                                         std::span<const uint8_t> peerNonce, std::string_view peerName,
                                                         uint32_t peerStreamID, std::string_view password);

// SHA-256(credential label ‖ 1 or 0 for `encryption` ‖ normalised password).
Credential credential(std::string_view password, bool encryption);
// Constant-time comparison of two credentials (or any secret-derived tags).
bool credentialsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// HMAC-SHA256 over `message` under a key derived from the normalised
// password. Nothing when that password is empty: no proof is then sent.
std::optional<PasswordProof> passwordProof(std::string_view password, std::span<const uint8_t> message);

// An empty normalised expected password accepts exactly a message without a
// proof. Otherwise the message and a 32-byte proof must be present and the
// proof must match, checked in constant time.
bool verifyPasswordProof(std::string_view expectedPassword, std::optional<std::span<const uint8_t>> message,
                         std::optional<std::span<const uint8_t>> proof);

// --- The steps, for the control message and for tests. ---

// Trimmed of white space and newlines at both ends and lower-cased character
// by character (a capital sigma is always σ, so that peers lowering with any
// library agree); no Unicode composition. May be empty.
std::string normalizedPassword(std::string_view password);
// Trimmed, composed (NFC) and lower-cased.
std::string normalizedName(std::string_view name);

// One side's transcript block: public key (32) ‖ nonce (32) ‖ stream ID
// (u32 LE) ‖ n (u16 LE) ‖ the first n bytes of the normalised name, where n
// is its length capped at 65535 (a longer name is cut, even inside a
// character). Requires 32-byte key and nonce.
std::vector<uint8_t> transcriptBlock(std::span<const uint8_t> publicKey, std::span<const uint8_t> nonce,
                                     uint32_t streamID, std::string_view name);

// SHA-256(transcript label ‖ first block ‖ second block), the block with the
// bytewise smaller public key first; the peer block first when both keys
// are equal. Requires 32-byte keys and nonces.
TranscriptHash transcriptHash(std::span<const uint8_t> localPublicKey, std::span<const uint8_t> localNonce,
                              std::string_view localName, uint32_t localStreamID,
                              std::span<const uint8_t> peerPublicKey, std::span<const uint8_t> peerNonce,
                              std::string_view peerName, uint32_t peerStreamID);

// One direction's session: key = HKDF(master, salt transcriptHash, info
// direction label ‖ direction public key); id = the first 8 bytes of
// HMAC(key, session-identifier label), little-endian.
NativeSecureSession directionSession(const platform::SymmetricKey& master, std::span<const uint8_t> transcriptHash,
                                     std::span<const uint8_t> directionPublicKey);

// The first 8 bytes of an HMAC tag as an unsigned 64-bit little-endian
// integer. Requires at least 8 bytes.
uint64_t sessionIDFromTag(std::span<const uint8_t> tag);

}  // namespace NativeHandshakeV2
}  // namespace ardvex::wire
