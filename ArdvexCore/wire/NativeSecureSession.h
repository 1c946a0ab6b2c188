#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/crypto/SymmetricKey.h"

namespace ardvex::wire {

// One direction of one encrypted connection: the AES-256-GCM key and the
// 64-bit session identifier that every v2 frame of that direction carries
// (derived from the key, so it names the key without revealing it). An
// immutable value; any thread.
class NativeSecureSession {
 public:
  // Gives the key a cipher serial of its own; copies share it.
  NativeSecureSession(platform::SymmetricKey key, uint64_t id);

  const platform::SymmetricKey& key() const { return key_; }
  uint64_t id() const { return id_; }
  // Names this key to the per-thread cipher contexts
  // (platform::ThreadCipherCache), so that sealing and opening find them
  // without copying or comparing the key. Public: it says nothing of the key.
  uint64_t cipherSerial() const { return cipherSerial_; }

  // Two absent sessions are the same; absent and present are not; two present
  // ones are the same when their ids and their key bytes are equal (the key
  // compared in constant time).
  static bool isSameSession(const std::optional<NativeSecureSession>& a, const std::optional<NativeSecureSession>& b);
  // Whether `key` holds exactly the bytes `raw`, in constant time.
  static bool keyBytesEqual(const platform::SymmetricKey& key, std::span<const uint8_t> raw);

 private:
  platform::SymmetricKey key_;
  uint64_t id_;
  uint64_t cipherSerial_;
};

// The two sessions of one connection as this side sees them. The peer of
// the same handshake holds the mirror image: its `receive` is our `send`.
class NativeSecureSessionPair {
 public:
  NativeSecureSessionPair(NativeSecureSession send, NativeSecureSession receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // Seals what this side sends.
  const NativeSecureSession& send() const { return send_; }
  // Opens what the peer sends.
  const NativeSecureSession& receive() const { return receive_; }

 private:
  NativeSecureSession send_;
  NativeSecureSession receive_;
};

}  // namespace ardvex::wire
