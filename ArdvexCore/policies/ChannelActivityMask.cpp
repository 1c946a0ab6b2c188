#include "ArdvexCore/policies/ChannelActivityMask.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace ardvex {

ChannelActivityMask ChannelActivityMask::fromLevels(std::span<const float> levels, float threshold) {
  ChannelActivityMask mask;
  const size_t n = std::min<size_t>(levels.size(), 128);
  for (size_t i = 0; i < n; ++i) {
    if (levels[i] > threshold) mask.setActive(static_cast<int64_t>(i) + 1, true);
  }
  return mask;
}

void ChannelActivityMask::setActive(int64_t channel, bool active) {
  if (channel < 1 || channel > 128) return;
  uint64_t& word = channel <= 64 ? channels1_64 : channels65_128;
  const uint64_t bit = uint64_t{1} << ((channel - 1) % 64);
  word = active ? (word | bit) : (word & ~bit);
}

bool ChannelActivityMask::contains(int64_t channel) const {
  if (channel < 1 || channel > 128) return false;
  const uint64_t word = channel <= 64 ? channels1_64 : channels65_128;
  return (word >> ((channel - 1) % 64)) & 1u;
}

std::vector<int> ChannelActivityMask::activeChannels() const {
  std::vector<int> channels;
  for (int c = 1; c <= 128; ++c) {
    if (contains(c)) channels.push_back(c);
  }
  return channels;
}

void to_json(nlohmann::json& j, const ChannelActivityMask& mask) {
  // ordered_json would keep the order by itself; with the default sorted
  // object these two keys happen to sort in their encoding order as well.
  j = nlohmann::json::object();
  j["channels1_64"] = mask.channels1_64;
  j["channels65_128"] = mask.channels65_128;
}

namespace {

uint64_t requiredWord(const nlohmann::json& j, const char* key) {
  // at() throws out_of_range for a missing key. The value must be an integer
  // number of 0 or more: a float (including one that overflowed 64 bits while
  // parsing) or a negative integer would lose bits or meaning, so it fails.
  // The parser stores every non-negative integer as unsigned, but a document
  // built in code holds a literal such as 5 as a signed integer, which is the
  // same unsigned value and must decode too.
  const nlohmann::json& value = j.at(key);
  const bool nonNegativeInteger =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (!nonNegativeInteger) {
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an unsigned 64-bit integer",
                                             &value);
  }
  return value.get<uint64_t>();
}

}  // namespace

void from_json(const nlohmann::json& j, ChannelActivityMask& mask) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "channel activity mask is not an object", &j);
  ChannelActivityMask decoded;
  decoded.channels1_64 = requiredWord(j, "channels1_64");
  decoded.channels65_128 = requiredWord(j, "channels65_128");
  mask = decoded;
}

}  // namespace ardvex
