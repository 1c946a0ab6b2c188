#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ardvex {

// A set of channel numbers 1 ... 128 in two 64-bit words: channel n is bit
// n - 1 of channels1_64 for n <= 64, else bit n - 65 of channels65_128.
// Numbers outside 1 ... 128 are never members. A plain value; no allocation
// except activeChannels(), so the realtime paths may build and test masks.
struct ChannelActivityMask {
  uint64_t channels1_64 = 0;
  uint64_t channels65_128 = 0;

  // The level threshold above which a channel counts as active.
  static constexpr float kDefaultLevelThreshold = 0.0001f;

  constexpr ChannelActivityMask() = default;

  // Every number in 1 ... 128 sets its bit; others are ignored.
  template <typename Channels>
  static ChannelActivityMask fromChannels(const Channels& channels) {
    ChannelActivityMask mask;
    for (auto c : channels) mask.setActive(static_cast<int64_t>(c), true);
    return mask;
  }
  static ChannelActivityMask fromChannels(std::initializer_list<int64_t> channels) {
    return fromChannels<std::initializer_list<int64_t>>(channels);
  }

  // levels[i] is the level of channel i + 1; a channel is a member when its
  // level is strictly above the threshold (NaN never is). Entries past index
  // 127 are ignored.
  static ChannelActivityMask fromLevels(std::span<const float> levels, float threshold);

  void setActive(int64_t channel, bool active);
  bool contains(int64_t channel) const;
  // Members in ascending order.
  std::vector<int> activeChannels() const;
  constexpr bool isEmpty() const { return channels1_64 == 0 && channels65_128 == 0; }

  bool operator==(const ChannelActivityMask&) const = default;
};

// JSON form {"channels1_64": n, "channels65_128": n}, both unsigned 64-bit
// integers in full decimal digits. Both keys are required; a missing key or a
// value that is not an unsigned 64-bit integer throws nlohmann::json::exception.
void to_json(nlohmann::json& j, const ChannelActivityMask& mask);
void from_json(const nlohmann::json& j, ChannelActivityMask& mask);

}  // namespace ardvex
