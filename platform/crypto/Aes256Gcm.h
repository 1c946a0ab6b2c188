#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/SymmetricKey.h"

// OpenSSL's context type, declared so that this header does not pull in
// OpenSSL for everyone who includes it.
struct evp_cipher_ctx_st;

namespace ardvex::platform {

inline constexpr size_t kAesGcmNonceBytes = 12;  // 96-bit IV, the GCM fast path (SP 800-38D §8.2.1)
inline constexpr size_t kAesGcmTagBytes = 16;    // full 128-bit tag

// One AES-256-GCM cipher context, keyed once and reused for many seals and
// opens: re-keying costs the AES key schedule and the GHASH table, which is
// more than sealing a short datagram. After construction and setKey, seal
// and open allocate nothing.
//
// Not thread-safe: one context serves one thread at a time. Threads that
// seal at once each use their own (see ThreadCipherCache).
class Aes256Gcm {
 public:
  // Allocates the OpenSSL context; valid() is false if that failed.
  Aes256Gcm();
  ~Aes256Gcm();
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;
  Aes256Gcm(Aes256Gcm&& other) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;

  bool valid() const { return ctx_ != nullptr; }
  bool isKeyed() const { return keyed_; }

  [[nodiscard]] bool setKey(const SymmetricKey& key);
  // Marks the context unkeyed; seal and open fail until the next setKey.
  // The caller overwrites the key schedule first (setKey with zeros).
  void forgetKey() { keyed_ = false; }

  // Encrypts `plaintext` into `ciphertextOut` (same size; it may be the very
  // same bytes, never a partial overlap) and writes the tag. `aad` is
  // authenticated, not encrypted; it may be empty.
  [[nodiscard]] bool seal(std::span<const uint8_t, kAesGcmNonceBytes> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertextOut,
                          std::span<uint8_t, kAesGcmTagBytes> tagOut);

  // Decrypts and checks the tag. On any failure `plaintextOut` is zeroed,
  // so no unauthenticated plaintext is ever left behind.
  [[nodiscard]] bool open(std::span<const uint8_t, kAesGcmNonceBytes> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t, kAesGcmTagBytes> tag,
                          std::span<uint8_t> plaintextOut);

 private:
  enum class Direction : uint8_t { none, sealing, opening };

  // Readies the context for one seal or open under `nonce`.
  bool startMessage(std::span<const uint8_t, kAesGcmNonceBytes> nonce, Direction direction);

  evp_cipher_ctx_st* ctx_ = nullptr;
  bool keyed_ = false;
  // What the last init set the context up for; a nonce for the same
  // direction needs no init.
  Direction direction_ = Direction::none;
  // Cleared for good once the provider refuses a nonce as a parameter.
  bool nonceByParameter_ = true;
};

}  // namespace ardvex::platform
