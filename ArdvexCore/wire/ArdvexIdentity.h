#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/SymmetricKey.h"
#include "platform/crypto/X25519.h"
#include "platform/host/HardwareIdentity.h"

namespace ardvex::wire {

// This machine's long-lived X25519 device identity. It is created on first
// use and kept in "identity.bin" in the application's folder, sealed with
// AES-256-GCM under a key derived from the machine's identity, so only this
// machine can read it back. A file that does not open (of another size,
// unreadable, or failing to decrypt) is set aside as
// identity-unreadable-<yyyyMMdd-HHmmss>.bin, said in an error line naming
// why and where it went, and a new identity replaces it; one that cannot be
// set aside stays in place and the new identity is not stored. (The
// handshake does not use this key; it makes its own ephemeral keys.)
//
// identity.bin, exactly 60 bytes:
//   0   12  random GCM nonce, new at every write
//   12  32  ciphertext of the raw 32-byte private key
//   44  16  GCM tag                                   (no AAD)
// The file is written atomically (temporary file created with mode 0600,
// written, flushed to disk, renamed over the old one).
//
// Any thread may call any operation; one lock serialises each whole
// load-or-create, file access included, so concurrent first callers get the
// same key and it is generated and written once.
class ArdvexIdentity final {
 public:
  enum class LogLevel { info, error };
  // Takes the identity's log lines (category "Identity"). They never carry
  // secrets: at most the first 8 characters of the public key.
  using LogSink = std::function<void(LogLevel level, const std::string& message)>;
  // The folder that holds identity.bin; nothing when there is none.
  using FolderProvider = std::function<std::optional<std::filesystem::path>()>;

  static constexpr std::string_view kFileName = "identity.bin";
  static constexpr size_t kFileBytes = 60;

  ArdvexIdentity(FolderProvider folder, std::shared_ptr<const platform::HardwareIdentitySource> hardware, LogSink log);

  // The process-wide instance: the ArdvexAppSupport folder, the systemd
  // machine ID, and the sink set with setSharedLogSink (standard error until
  // then). Created once, on first use.
  static ArdvexIdentity& shared();
  // Where the shared instance's lines go from now on.
  static void setSharedLogSink(LogSink sink);

  // The identity: cached, else loaded from the file, else generated and
  // stored (whether or not storing succeeds). Only when the secure random
  // generator itself fails does this throw std::runtime_error: there is no
  // key to give without it.
  platform::X25519PrivateKey loadOrCreatePrivateKey();
  // The raw 32-byte public key (creating the identity if needed).
  platform::X25519PublicKey publicKeyData();
  // Standard Base64 of publicKeyData(), 44 characters.
  std::string publicKeyBase64();

  // HKDF-SHA256 over the password's exact UTF-8 bytes (32 zero bytes when
  // empty) with the pairing salt, and info = pairing prefix ‖ lower(a) and
  // lower(b) sorted, joined by "|" ‖ "::" ‖ c and d sorted, joined by "|".
  // Independent of the order of a and b, and of c and d.
  static std::array<uint8_t, 32> derivePairingKey(std::string_view a, std::string_view b, std::string_view c,
                                                  std::string_view d, std::string_view password);

  // The first 8 Base64 characters followed by "…" (the form logged).
  static std::string shortPublicKeyText(const platform::X25519PublicKey& publicKey);

 private:
  std::optional<platform::X25519PrivateKey> load();
  // Moves a file that gave no key out of the way, logging `why` and where
  // it went. With lock_ held.
  void setAside(const std::filesystem::path& path, const std::string& why);
  void store(const platform::X25519PrivateKey& key);
  std::optional<platform::SymmetricKey> wrapKey();
  void log(LogLevel level, const std::string& message);

  const FolderProvider folder_;
  const std::shared_ptr<const platform::HardwareIdentitySource> hardware_;
  const LogSink log_;
  std::mutex lock_;
  std::optional<platform::X25519PrivateKey> cached_;
  // A file that gave no key could not be set aside: nothing overwrites it.
  bool damagedFileInPlace_ = false;
};

}  // namespace ardvex::wire
