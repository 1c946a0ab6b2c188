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
// Each thread keeps up to kEntries keyed contexts. A key is named either by
// a serial (an installed key's own number, never reused: newSerial) or,
// for keys without one, by a public hint (a session identifier, or 0)
// confirmed by a constant-time comparison of the key. A serial is found
// without touching the key at all, so a caller that holds the key under a
// lock need not copy it out for every datagram (find, then keyed only on a
// miss). A miss re-keys the least recently used context, which costs the
// key schedule but allocates nothing. The first call on a thread creates
// its contexts (allocation); realtime threads call warmUp() before they run.
//
// retire(serial) wipes that key's context on every thread: each thread
// re-keys its own contexts with zeros on its next call (a context is never
// touched by another thread). Retirements are kept in a ring of
// kRetiredRing; a thread that missed more than that wipes every context
// named by a serial, which costs only a re-key on the next use.
class ThreadCipherCache {
 public:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kRetiredRing = 64;

  // Creates every context of the calling thread now. False if OpenSSL could
  // not allocate them (later calls then try again and fail the same way).
  static bool warmUp();

  // A process-wide number for a newly made key, never 0, never repeated.
  static uint64_t newSerial();
  // That key is retired: its contexts are wiped on every thread before the
  // thread's next seal or open. Any thread; no allocation.
  static void retire(uint64_t serial);

  // The calling thread's context keyed for `serial`, or null when it has
  // none (then use keyed()). Valid until this thread's next call here.
  static Aes256Gcm* find(uint64_t serial);
  // The calling thread's context keyed with `key` under `serial`, keying
  // one when needed; null only if a context could not be made.
  static Aes256Gcm* keyed(const SymmetricKey& key, uint64_t serial);

  // As Aes256Gcm::seal and Aes256Gcm::open, under `key`, named by `hint`
  // and compared (keys without a serial).
  [[nodiscard]] static bool seal(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                                 std::span<uint8_t> ciphertextOut, std::span<uint8_t, kAesGcmTagBytes> tagOut);
  [[nodiscard]] static bool open(const SymmetricKey& key, uint64_t hint, std::span<const uint8_t, kAesGcmNonceBytes> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                                 std::span<const uint8_t, kAesGcmTagBytes> tag, std::span<uint8_t> plaintextOut);
};

}  // namespace ardvex::platform
