/*
 * Gives each newly built session its cipher serial and compares sessions and raw key bytes.
 */
#include "ArdvexCore/wire/NativeSecureSession.h"

#include "platform/crypto/ThreadCipherCache.h"

namespace ardvex::wire {

NativeSecureSession::NativeSecureSession(platform::SymmetricKey key, uint64_t id)
    : key_(std::move(key)), id_(id), cipherSerial_(platform::ThreadCipherCache::newSerial()) {}

// The cipher serial takes no part: sessions built separately from one key and id count as the
// same, though each has its own serial.
bool NativeSecureSession::isSameSession(const std::optional<NativeSecureSession>& a,
                                        const std::optional<NativeSecureSession>& b) {
  if (!a || !b) return !a && !b;
  // Both comparisons always run, so the time says nothing about the key.
  bool sameID = a->id() == b->id();
  bool sameKey = a->key().constantTimeEquals(b->key().bytes());
  return sameID & sameKey;
}

bool NativeSecureSession::keyBytesEqual(const platform::SymmetricKey& key, std::span<const uint8_t> raw) {
  return key.constantTimeEquals(raw);
}

}  // namespace ardvex::wire
