/*
 * Derives a pair of session keys from a key agreement, both sides' announced values and a
 * password, and makes and checks password proofs. deriveSessionPair is the main path: it hashes
 * the two transcript blocks, mixes that hash and the password into a master key, and has
 * directionSession expand the master once per public key. Proofs take a separate path, from the
 * password through proofKey to an HMAC over the message. All password inputs pass through
 * normalizedPassword first, so a change there alters session keys, credentials and proofs alike,
 * and both peers must make it together.
 */
#include "ArdvexCore/wire/NativeHandshakeV2.h"

#include <algorithm>
#include <cassert>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"
#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/HmacSha256.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::wire::NativeHandshakeV2 {
namespace {

namespace labels = SecurityLabels;

std::span<const uint8_t> utf8Bytes(std::string_view text) { return labels::bytes(text); }

// Best effort: the normalised password's own buffer; copies ICU made are
// already gone.
void wipe(std::string& secret) { platform::secureWipe({reinterpret_cast<uint8_t*>(secret.data()), secret.size()}); }

// The proof key of a non-empty normalised password.
platform::SymmetricKey proofKey(std::string_view normalized) {
  // Nothing specific to a session goes in, so equal passwords give equal keys on both sides. What
  // ties a proof to one message is the HMAC input.
  return platform::hkdfSha256Key(utf8Bytes(normalized), labels::bytes(labels::kProofSalt),
                                 labels::bytes(labels::kProofInfo));
}

// Length of the block header before the name: key, nonce, stream ID, length.
constexpr size_t kBlockFixedBytes = kPublicKeyBytes + kNonceBytes + 4 + 2;

}  // namespace

std::optional<Nonce> makeNonce() {
  Nonce nonce{};
  if (!platform::fillSecureRandom(nonce)) return std::nullopt;
  return nonce;
}

bool isIssuedAtFresh(uint64_t issuedAtMillis, std::chrono::system_clock::time_point now) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A negative count cast straight to unsigned would become a huge time.
  uint64_t nowMillis = sinceEpoch < 0 ? 0 : static_cast<uint64_t>(sinceEpoch);
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With now at
  // 1000000, an issue time of 1300000 is 300000 away and still fresh; 1300001 is not.
  uint64_t difference = issuedAtMillis > nowMillis ? issuedAtMillis - nowMillis : nowMillis - issuedAtMillis;
  return difference <= kFreshnessWindowMillis;
}

std::string normalizedPassword(std::string_view password) {
  // " Abc" with a trailing newline becomes "abc". An accented letter typed as one code point or as
  // letter plus accent stays two different passwords here, while normalizedName makes the two
  // forms equal.
  return platform::lowercasedPerCharacter(platform::trimmingWhitespaceAndNewlines(password));
}

std::string normalizedName(std::string_view name) {
  return platform::lowercased(platform::nfcComposed(platform::trimmingWhitespaceAndNewlines(name)));
}

std::vector<uint8_t> transcriptBlock(std::span<const uint8_t> publicKey, std::span<const uint8_t> nonce,
                                     uint32_t streamID, std::string_view name) {
  assert(publicKey.size() == kPublicKeyBytes && nonce.size() == kNonceBytes);
  std::string normalized = normalizedName(name);
  // The cap makes the length fit the 16-bit field below. A 10-byte name gives an 80-byte block; a
  // 70000-byte name is cut to 65535 and gives 65605.
  size_t nameBytes = std::min(normalized.size(), kMaxNameBytes);
  std::vector<uint8_t> block(kBlockFixedBytes + nameBytes);
  ByteWriter writer(block);
  writer.bytes(publicKey);
  writer.bytes(nonce);
  writer.u32le(streamID);
  // With the length written ahead of the name, two joined blocks can be split in just one way, so
  // bytes cannot shift between a name and the block after it unnoticed.
  writer.u16le(static_cast<uint16_t>(nameBytes));
  writer.bytes(utf8Bytes(normalized).first(nameBytes));
  assert(writer.ok() && writer.size() == block.size());
  return block;
}

TranscriptHash transcriptHash(std::span<const uint8_t> localPublicKey, std::span<const uint8_t> localNonce,
                              std::string_view localName, uint32_t localStreamID,
                              std::span<const uint8_t> peerPublicKey, std::span<const uint8_t> peerNonce,
                              std::string_view peerName, uint32_t peerStreamID) {
  std::vector<uint8_t> local = transcriptBlock(localPublicKey, localNonce, localStreamID, localName);
  std::vector<uint8_t> peer = transcriptBlock(peerPublicKey, peerNonce, peerStreamID, peerName);
  // Public keys are public: an ordinary comparison is fine here.
  bool localFirst = std::lexicographical_compare(localPublicKey.begin(), localPublicKey.end(), peerPublicKey.begin(),
                                                 peerPublicKey.end());
  // The peers see local and peer swapped, so ordering by key instead of by role gives both the
  // same hash. If A's key starts with 0x10 and B's with 0x20, localFirst is true at A and false at
  // B, and both put A's block first.
  const std::vector<uint8_t>& first = localFirst ? local : peer;
  const std::vector<uint8_t>& second = localFirst ? peer : local;
  return platform::sha256({labels::bytes(labels::kTranscript), first, second});
}

uint64_t sessionIDFromTag(std::span<const uint8_t> tag) {
  ByteReader reader(tag);
  uint64_t id = reader.u64le();
  assert(reader.ok());
  return id;
}

NativeSecureSession directionSession(const platform::SymmetricKey& master, std::span<const uint8_t> transcriptHash,
                                     std::span<const uint8_t> directionPublicKey) {
  // The public key in info is what separates the two directions, since master and salt are the
  // same for both.
  std::array<uint8_t, 20 + kPublicKeyBytes> info{};
  static_assert(labels::kDirection.size() == 20);
  ByteWriter writer(info);
  writer.bytes(labels::bytes(labels::kDirection));
  writer.bytes(directionPublicKey);
  assert(writer.ok() && writer.size() == info.size());
  platform::SymmetricKey key = platform::hkdfSha256Key(master.bytes(), transcriptHash, info);
  // The identifier comes from the direction's own key, so both peers compute the same one without
  // sending it. This must precede the move of key below.
  platform::HmacSha256Tag tag = platform::hmacSha256(key.bytes(), labels::bytes(labels::kSessionIdentifier));
  uint64_t id = sessionIDFromTag(tag);
  platform::secureWipe(tag);
  return NativeSecureSession(std::move(key), id);
}

std::optional<NativeSecureSessionPair> deriveSessionPair(const platform::X25519PrivateKey& localPrivateKey,
                                                         std::span<const uint8_t> localNonce, std::string_view localName,
                                                         uint32_t localStreamID, std::span<const uint8_t> peerPublicKey,
                                                         std::span<const uint8_t> peerNonce, std::string_view peerName,
                                                         uint32_t peerStreamID, std::string_view password) {
  // The lengths are tested here because transcriptBlock checks them by assertion alone.
  if (localNonce.size() != kNonceBytes || peerNonce.size() != kNonceBytes || peerPublicKey.size() != kPublicKeyBytes) {
    return std::nullopt;
  }
  std::optional<platform::SharedSecret> shared = localPrivateKey.sharedSecret(peerPublicKey);
  if (!shared) return std::nullopt;
  const platform::X25519PublicKey& localPublicKey = localPrivateKey.publicKey();

  TranscriptHash hash = transcriptHash(localPublicKey, localNonce, localName, localStreamID, peerPublicKey, peerNonce,
                                       peerName, peerStreamID);
  std::string pw = normalizedPassword(password);
  // A wrong password is not detected here: derivation succeeds and the two sides end up with
  // different keys. An empty password is accepted and adds no bytes.
  platform::Sha256Digest salt = platform::sha256({labels::bytes(labels::kSessionSalt), utf8Bytes(pw), hash});
  wipe(pw);

  std::array<uint8_t, 18 + 32> info{};
  static_assert(labels::kSessionInfo.size() == 18);
  ByteWriter writer(info);
  writer.bytes(labels::bytes(labels::kSessionInfo));
  writer.bytes(hash);
  assert(writer.ok() && writer.size() == info.size());

  platform::SymmetricKey master = platform::hkdfSha256Key(shared->bytes(), salt, info);
  // The salt depends on the password, so it is wiped once the master key exists.
  platform::secureWipe(salt);
  // The session for the local key goes first. The peer passes the same two keys in the opposite
  // roles, which makes its pair the mirror image.
  return NativeSecureSessionPair(directionSession(master, hash, localPublicKey),
                                 directionSession(master, hash, peerPublicKey));
}

Credential credential(std::string_view password, bool encryption) {
  std::string pw = normalizedPassword(password);
  const uint8_t flag = encryption ? 1 : 0;
  // The flag sits at a fixed place before the password, so changing either the setting or the
  // password changes the credential.
  Credential result = platform::sha256({labels::bytes(labels::kCredential), {&flag, 1}, utf8Bytes(pw)});
  wipe(pw);
  return result;
}

bool credentialsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return platform::constantTimeEqual(a, b);
}

std::optional<PasswordProof> passwordProof(std::string_view password, std::span<const uint8_t> message) {
  std::string pw = normalizedPassword(password);
  // A password of white space alone is empty after trimming and counts as none.
  if (pw.empty()) return std::nullopt;
  platform::SymmetricKey key = proofKey(pw);
  wipe(pw);
  return platform::hmacSha256(key.bytes(), message);
}

bool verifyPasswordProof(std::string_view expectedPassword, std::optional<std::span<const uint8_t>> message,
                         std::optional<std::span<const uint8_t>> proof) {
  std::string pw = normalizedPassword(expectedPassword);
  if (pw.empty()) return !proof.has_value();
  // The password is not empty from here on, so both remaining exits wipe it.
  if (!message || !proof || proof->size() != kProofBytes) {
    wipe(pw);
    return false;
  }
  platform::SymmetricKey key = proofKey(pw);
  wipe(pw);
  return platform::verifyHmacSha256(key.bytes(), *message, *proof);
}

}  // namespace ardvex::wire::NativeHandshakeV2
