/*
 * Decides whether one more reply may go out by counting replies in fixed one-second windows. A
 * claim finds the source's window, then on request its host's, through one shared lookup, and
 * counts only once both have room. Time comes from the caller, so windows expire lazily, when a
 * later lookup scans them.
 */
#include "ArdvexCore/transport/ReplyBudget.h"

#include <functional>

namespace ardvex::transport {
namespace {

constexpr double kWindowSeconds = 1.0;

// "10.0.0.2:5000" → "10.0.0.2", "[::1]:5000" → "[::1]".
std::string_view hostOf(std::string_view endpointKey) {
  const size_t colon = endpointKey.rfind(':');
  return colon == std::string_view::npos ? endpointKey : endpointKey.substr(0, colon);
}

}  // namespace

ReplyBudget::ReplyBudget(int perSource, int perAddress, size_t sourceWindows, size_t addressWindows)
    : perSource_(perSource), perAddress_(perAddress), sources_(sourceWindows), addresses_(addressWindows) {}

ReplyBudget::Window* ReplyBudget::window(std::vector<Window>& table, std::string_view key, double nowSeconds) {
  const uint64_t hash = std::hash<std::string_view>{}(key);
  Window* free = nullptr;
  for (Window& candidate : table) {
    // A window opened at 10.2 can be reused from 11.2, however late its last reply was.
    const bool expired = !candidate.used || nowSeconds - candidate.startedAt >= kWindowSeconds;
    if (candidate.used && candidate.hash == hash) {
      if (expired) candidate = Window{true, hash, nowSeconds, 0};
      return &candidate;
    }
    // The scan goes on after a free place is found, since the key's own window may come later and
    // a second one would restart its count.
    if (expired && free == nullptr) free = &candidate;
  }
  if (free != nullptr) *free = Window{true, hash, nowSeconds, 0};
  return free;
}

bool ReplyBudget::claim(std::string_view sourceKey, bool perAddressToo, double nowSeconds) {
  Window* source = window(sources_, sourceKey, nowSeconds);
  if (source == nullptr || source->count >= perSource_) return false;
  Window* address = nullptr;
  if (perAddressToo) {
    address = window(addresses_, hostOf(sourceKey), nowSeconds);
    // Refusing here leaves the source's count unspent, though its window stays open.
    if (address == nullptr || address->count >= perAddress_) return false;
    ++address->count;
  }
  ++source->count;
  return true;
}

void ReplyBudget::clear() {
  for (Window& w : sources_) w = Window{};
  for (Window& w : addresses_) w = Window{};
}

}  // namespace ardvex::transport
