#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/SymmetricKey.h"

namespace ardvex::platform {

// AES-256-GCM seal and open under a key given per call, backed by keyed
// contexts that belong to the calling thread. The receive thread, the
// engine's sending thread and the transport queue seal and open at the same
// time; with contexts per thread none of them ever waits for another, and
// no lock is taken. A context per session was rejected: a session value is
// shared by every thread that uses it, so its context would need a lock.
//
// Each thread keeps up to kEntries keyed contexts, found by a public hint
// (a session identifier, or 0) and confirmed by a constant-time comparison
// of the key. A miss re-keys the least recently used context, which costs
// the key schedule but allocates nothing. The first call on a thread creates
// its contexts (allocation); realtime threads call warmUp() before they run.
class ThreadCipherCache {
 public:
  static constexpr size_t kEntries = 16;

  // Creates every context of the calling thread now. False if OpenSSL could
  // not allocate them (later calls then try again and fail the same way).
  static bool warmUp();

  // As Aes256Gcm::seal and Aes256Gcm::open, under `key`.
  [[nodiscard]] static bool seal(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                                 std::span<uint8_t> ciphertextOut, std::span<uint8_t, kAesGcmTagBytes> tagOut);
  [[nodiscard]] static bool open(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                                 std::span<const uint8_t, kAesGcmTagBytes> tag, std::span<uint8_t> plaintextOut);
};

}  // namespace ardvex::platform
