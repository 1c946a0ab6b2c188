#include "ArdvexCore/wire/NativeSecureSession.h"

namespace ardvex::wire {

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
