/*
 * Gives receive crosspoints a sort order and a hash, both built from the same four fields that ==
 * compares.
 */
#include "ArdvexCore/engine/PCMReceiveRoute.h"

#include <bit>
#include <tuple>

namespace ardvex::engine {
namespace {

// FNV-1a over the fed bytes: stable across runs and platforms.
struct Fnv1a {
  uint64_t state = 0xcbf29ce484222325ull;
  template <class T>
  void feed(T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
      // Shifting takes the low byte first, so the machine's byte order has no effect.
      state ^= static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
      state *= 0x100000001b3ull;
    }
  }
};

}  // namespace

bool PCMReceiveRoute::canonicalOrder(const PCMReceiveRoute& a, const PCMReceiveRoute& b) {
  return std::make_tuple(a.streamID.value_or(0), a.receiveChannel, a.gain, a.syncEnabled) <
         std::make_tuple(b.streamID.value_or(0), b.receiveChannel, b.gain, b.syncEnabled);
}

size_t PCMReceiveRouteHash::operator()(const PCMReceiveRoute& route) const noexcept {
  Fnv1a h;
  if (route.streamID) {
    // Keeps an absent stream ID apart from ID 0, as == does.
    h.feed(uint8_t{1});
    h.feed(*route.streamID);
  } else {
    h.feed(uint8_t{0});
  }
  h.feed(static_cast<uint64_t>(route.receiveChannel));
  // The two zeros compare equal but differ in bits; without this, equal routes could hash
  // differently.
  h.feed(route.gain == 0.0f ? uint32_t{0} : std::bit_cast<uint32_t>(route.gain));
  h.feed(static_cast<uint8_t>(route.syncEnabled ? 1 : 0));
  return static_cast<size_t>(h.state);
}

}  // namespace ardvex::engine
