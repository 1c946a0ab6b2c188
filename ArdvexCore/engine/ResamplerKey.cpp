/*
 * Compares and hashes cache keys through their borrowed form, so an owning key and a borrowed one
 * with equal contents match in a map. ref() borrows from an owning key, and from() copies a
 * borrowed one into a key that can be stored. Hash and equality must branch on the kind alike,
 * since equal keys have to hash equally.
 */
#include "ArdvexCore/engine/ResamplerKey.h"

#include <functional>

namespace ardvex::engine {
namespace {

// Boost's hash_combine step, widened to 64 bits.
void combine(size_t& seed, size_t value) {
  seed ^= value + size_t{0x9e3779b97f4a7c15ull} + (seed << 6) + (seed >> 2);
}

}  // namespace

// The session ID in the result points into this key's string, so the key must outlive it
// unchanged.
ResamplerKeyRef ResamplerKey::ref() const {
  return {owner.kind(), owner.streamID(), owner.sessionID(), owner.channel(), sourceRate, targetRate, channelCount};
}

ResamplerKey ResamplerKey::from(const ResamplerKeyRef& ref) {
  ResamplerOwner owner = ref.kind == ResamplerOwner::Kind::rx ? ResamplerOwner::rx(ref.streamID, ref.channel)
                                                              : ResamplerOwner::tx(std::string(ref.sessionID), ref.channel);
  return {std::move(owner), ref.sourceRate, ref.targetRate, ref.channelCount};
}

bool operator==(const ResamplerKeyRef& a, const ResamplerKeyRef& b) {
  if (a.kind != b.kind || a.channel != b.channel) return false;
  // The other kind's ID is ignored: two rx keys for stream 7 match even if their session IDs
  // differ.
  if (a.kind == ResamplerOwner::Kind::rx ? a.streamID != b.streamID : a.sessionID != b.sessionID) return false;
  return a.sourceRate == b.sourceRate && a.targetRate == b.targetRate && a.channelCount == b.channelCount;
}

bool operator==(const ResamplerOwner& a, const ResamplerOwner& b) {
  if (a.kind_ != b.kind_ || a.channel_ != b.channel_) return false;
  return a.kind_ == ResamplerOwner::Kind::rx ? a.streamID_ == b.streamID_ : a.sessionID_ == b.sessionID_;
}

bool operator==(const ResamplerKey& a, const ResamplerKey& b) { return a.ref() == b.ref(); }

size_t ResamplerKeyHash::operator()(const ResamplerKeyRef& key) const {
  size_t seed = 0;
  combine(seed, static_cast<size_t>(key.kind));
  if (key.kind == ResamplerOwner::Kind::rx) {
    combine(seed, std::hash<uint32_t>{}(key.streamID));
  } else {
    combine(seed, std::hash<std::string_view>{}(key.sessionID));
  }
  combine(seed, std::hash<int64_t>{}(key.channel));
  combine(seed, std::hash<int64_t>{}(key.sourceRate));
  combine(seed, std::hash<int64_t>{}(key.targetRate));
  combine(seed, std::hash<int64_t>{}(key.channelCount));
  return seed;
}

}  // namespace ardvex::engine
