/*
 * Keeps one X25519 private key per identity object, cached in memory and stored on disk encrypted
 * under a key derived from the hardware UUID. loadOrCreatePrivateKey drives it all under lock_: it
 * returns the cached key, else the one load decrypts, else a generated one that it passes to
 * store. A file of the wrong size or one that does not decrypt goes through setAside before a new
 * key is made. The public key accessors take the same path, so asking for a public key can create
 * the identity. derivePairingKey is separate and uses none of this state.
 */
#include "ArdvexCore/wire/ArdvexIdentity.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ArdvexCore/wire/SecurityLabels.h"
#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/HkdfSha256.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/host/ArdvexAppSupport.h"
#include "platform/host/PrivateFile.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::wire {
namespace {

namespace labels = SecurityLabels;

// File layout: 12-byte nonce, 32-byte encrypted key, 16-byte tag, so the tag starts at 44 and the
// file has 60 bytes. The static_assert ties these sizes to kFileBytes; changing one makes existing
// files fail the size check in load.
constexpr size_t kNonceBytes = platform::kAesGcmNonceBytes;
constexpr size_t kKeyBytes = platform::kX25519KeyBytes;
constexpr size_t kTagOffset = kNonceBytes + kKeyBytes;
static_assert(kTagOffset + platform::kAesGcmTagBytes == ArdvexIdentity::kFileBytes);

std::span<const uint8_t> utf8(std::string_view text) { return labels::bytes(text); }

// The shared instance's sink, replaceable at any time.
std::mutex sharedSinkMutex;
ArdvexIdentity::LogSink sharedSink;

// Copies the sink under the lock and calls it after release, so a sink may itself call
// setSharedLogSink without deadlock and a slow one does not block other threads here.
void logToSharedSink(ArdvexIdentity::LogLevel level, const std::string& message) {
  ArdvexIdentity::LogSink sink;
  {
    std::lock_guard lock(sharedSinkMutex);
    sink = sharedSink;
  }
  if (sink) {
    sink(level, message);
  } else {
    std::fprintf(stderr, "[Identity] %s%s\n", level == ArdvexIdentity::LogLevel::error ? "error: " : "",
                 message.c_str());
  }
}

}  // namespace

ArdvexIdentity::ArdvexIdentity(FolderProvider folder, std::shared_ptr<const platform::HardwareIdentitySource> hardware,
                               LogSink log)
    : folder_(std::move(folder)), hardware_(std::move(hardware)), log_(std::move(log)) {}

ArdvexIdentity& ArdvexIdentity::shared() {
  // Never destroyed: other objects may still ask for the key during exit.
  static ArdvexIdentity* const instance =
      new ArdvexIdentity([] { return platform::ArdvexAppSupport::directoryURL(); },
                         std::make_shared<platform::MachineIdFile>(), logToSharedSink);
  return *instance;
}

// An empty sink brings back the stderr output. A message whose sink was copied before the swap can
// still reach the old sink after this returns.
void ArdvexIdentity::setSharedLogSink(LogSink sink) {
  std::lock_guard lock(sharedSinkMutex);
  sharedSink = std::move(sink);
}

void ArdvexIdentity::log(LogLevel level, const std::string& message) {
  if (log_) log_(level, message);
}

// The base64 form of a 32-byte key has 44 characters; the log lines get the first 8 and an
// ellipsis.
std::string ArdvexIdentity::shortPublicKeyText(const platform::X25519PublicKey& publicKey) {
  std::string text = platform::base64Encode(publicKey);
  if (text.size() > 8) text = text.substr(0, 8) + "\u2026";
  return text;
}

// Derived anew on each call and never stored. The same UUID gives the same key, which is what lets
// a later process open the file; a null hardware source counts as no UUID.
std::optional<platform::SymmetricKey> ArdvexIdentity::wrapKey() {
  std::optional<std::string> uuid = hardware_ ? hardware_->hardwareUUID() : std::nullopt;
  if (!uuid) {
    log(LogLevel::error, "could not read hardware UUID \u2014 identity wrap unavailable");
    return std::nullopt;
  }
  return platform::hkdfSha256Key(utf8(*uuid), labels::bytes(labels::kIdentitySalt),
                                 labels::bytes(labels::kIdentityWrap));
}

// Expects lock_ to be held by the caller. Failures are reported as an empty result, on which the
// caller generates a key; damagedFileInPlace_ additionally tells it that the path must not be
// written.
std::optional<platform::X25519PrivateKey> ArdvexIdentity::load() {
  std::optional<std::filesystem::path> folder = folder_();
  if (!folder) return std::nullopt;
  const std::filesystem::path path = *folder / kFileName;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return std::nullopt;
  std::optional<std::vector<uint8_t>> file = platform::PrivateFile::read(path, kFileBytes);
  if (!file || file->size() != kFileBytes) {
    std::error_code statError;
    // When read returns nothing, the size on disk selects the message: 200 bytes is reported as a
    // wrong length, 60 as unreadable. statError is tested before size because a failed file_size
    // returns the largest uintmax_t, which would look like an oversized file.
    const uintmax_t size = file ? file->size() : std::filesystem::file_size(path, statError);
    const bool unreadable = !file && (statError || size <= kFileBytes);
    setAside(path, "identity file " + path.string() +
                       (unreadable ? " could not be read" : " is " + std::to_string(size) + " bytes, not 60") +
                       " \u2014 rotating identity");
    return std::nullopt;
  }
  std::optional<platform::SymmetricKey> wrap = wrapKey();
  if (!wrap) return std::nullopt;  // left in place: this machine may read it again later

  std::span<const uint8_t> bytes(*file);
  std::array<uint8_t, kKeyBytes> raw{};
  platform::Aes256Gcm gcm;
  std::optional<platform::X25519PrivateKey> key;
  // open verifies the tag, so a changed byte or a wrap key from another UUID fails here and leaves
  // key empty.
  if (gcm.setKey(*wrap) && gcm.open(bytes.first<kNonceBytes>(), {}, bytes.subspan(kNonceBytes, kKeyBytes),
                                    bytes.subspan(kTagOffset).first<platform::kAesGcmTagBytes>(), raw)) {
    key = platform::X25519PrivateKey::fromRawBytes(raw);
  }
  // The decrypted bytes are cleared on success and failure alike, before either outcome is
  // handled.
  platform::secureWipe(raw);
  if (!key) setAside(path, "identity file failed to decrypt \u2014 rotating identity");
  return key;
}

void ArdvexIdentity::setAside(const std::filesystem::path& path, const std::string& why) {
  // Kept, not deleted or overwritten: a file copied from another machine,
  // or one the machine's identity no longer opens, may be wanted back.
  const platform::PrivateFile::SetAside aside = platform::PrivateFile::setAside(path);
  if (aside.path) {
    log(LogLevel::error, why + "; kept as " + aside.path->string());
  } else {
    // It cannot be moved out of the way, so it must not be overwritten.
    damagedFileInPlace_ = true;
    log(LogLevel::error, why + "; it could not be set aside (" + aside.error + "), so the new identity is not stored");
  }
}

// Failures are logged and not returned: the caller caches the key either way, so the identity
// still holds for the life of this object.
void ArdvexIdentity::store(const platform::X25519PrivateKey& key) {
  std::optional<std::filesystem::path> folder = folder_();
  std::optional<platform::SymmetricKey> wrap = wrapKey();
  if (!folder || !wrap) {
    log(LogLevel::error, "could not derive master key \u2014 identity will regenerate next launch");
    return;
  }
  std::array<uint8_t, kFileBytes> file{};
  std::span<uint8_t> bytes(file);
  platform::Aes256Gcm gcm;
  // The wrap key is the same for every write on a machine, and AES-GCM must never repeat a nonce
  // under one key, hence a fresh random nonce each time. Short-circuiting keeps seal from running
  // with an unfilled nonce or an unset key.
  if (!platform::fillSecureRandom(bytes.first<kNonceBytes>()) || !gcm.setKey(*wrap) ||
      !gcm.seal(bytes.first<kNonceBytes>(), {}, key.rawBytes(), bytes.subspan(kNonceBytes, kKeyBytes),
                bytes.subspan(kTagOffset).first<platform::kAesGcmTagBytes>())) {
    log(LogLevel::error, "AES-GCM seal failed \u2014 identity not persisted");
    return;
  }
  // The optional carries the error text; empty means the write succeeded.
  if (std::optional<std::string> error = platform::PrivateFile::writeAtomically(*folder / kFileName, file)) {
    log(LogLevel::error, "identity write failed: " + *error);
  }
}

// The lock is held across disk access and generation, so two threads arriving first cannot end up
// with different keys. The log sink is also called while it is held.
platform::X25519PrivateKey ArdvexIdentity::loadOrCreatePrivateKey() {
  std::lock_guard lock(lock_);
  if (cached_) return *cached_;
  if (std::optional<platform::X25519PrivateKey> loaded = load()) {
    cached_ = std::move(loaded);
    log(LogLevel::info, "loaded identity from disk (pubkey=" + shortPublicKeyText(cached_->publicKey()) + ")");
    return *cached_;
  }
  std::optional<platform::X25519PrivateKey> created = platform::X25519PrivateKey::generate();
  // Nothing has been cached at this point, so a later call starts over.
  if (!created) throw std::runtime_error("secure random generator failed; no device identity can be made");
  // With a damaged file still at the path, storing would overwrite it; the new key then lives in
  // memory only.
  if (!damagedFileInPlace_) store(*created);
  // Must follow store, which reads the key that is moved away here.
  cached_ = std::move(created);
  log(LogLevel::info, "generated new identity, pubkey=" + shortPublicKeyText(cached_->publicKey()));
  return *cached_;
}

platform::X25519PublicKey ArdvexIdentity::publicKeyData() { return loadOrCreatePrivateKey().publicKey(); }

std::string ArdvexIdentity::publicKeyBase64() { return platform::base64Encode(publicKeyData()); }

// Swapping a with b, or c with d, leaves the key unchanged, so two peers may pass either pair in
// opposite order. Only a and b are lowercased; c and d keep their case. For "Beta", "alpha", "2",
// "1" the text after the prefix is "alpha|beta::1|2".
std::array<uint8_t, 32> ArdvexIdentity::derivePairingKey(std::string_view a, std::string_view b, std::string_view c,
                                                         std::string_view d, std::string_view password) {
  // Sorted by Unicode scalar values after canonical composition: for UTF-8
  // that is the byte order of the composed forms. Canonically equal texts
  // fall back to their own bytes, so the order never depends on the input
  // order.
  auto sortedPair = [](std::string x, std::string y) {
    std::string composedX = platform::nfcComposed(x), composedY = platform::nfcComposed(y);
    // An accented letter given as one code point and as letter plus combining mark composes to the
    // same bytes, so the second test decides, the same way for either argument order. The composed
    // forms serve only for comparing; the joined text uses x and y as passed in.
    bool swap = composedY < composedX || (composedY == composedX && y < x);
    return swap ? y + "|" + x : x + "|" + y;
  };
  const std::string info = std::string(labels::kPairingPrefix) +
                           sortedPair(platform::lowercased(a), platform::lowercased(b)) + "::" +
                           sortedPair(std::string(c), std::string(d));
  static constexpr std::array<uint8_t, 32> kEmptyPasswordKeyMaterial{};
  std::array<uint8_t, 32> key{};
  platform::hkdfSha256(password.empty() ? std::span<const uint8_t>(kEmptyPasswordKeyMaterial) : utf8(password),
                       labels::bytes(labels::kPairingSalt), utf8(info), key);
  return key;
}

}  // namespace ardvex::wire
