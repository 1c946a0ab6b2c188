#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ardvex::engine {

// Who a cached converter belongs to: one channel of a received stream, or
// one channel of a transmit session.
class ResamplerOwner {
 public:
  enum class Kind : uint8_t { rx = 0, tx = 1 };

  static ResamplerOwner rx(uint32_t streamID, int64_t channel) { return {Kind::rx, streamID, {}, channel}; }
  static ResamplerOwner tx(std::string sessionID, int64_t channel) {
    return {Kind::tx, 0, std::move(sessionID), channel};
  }

  Kind kind() const { return kind_; }
  uint32_t streamID() const { return streamID_; }              // rx only
  const std::string& sessionID() const { return sessionID_; }  // tx only
  int64_t channel() const { return channel_; }

  // Equal when the kind and every field the kind carries are equal.
  friend bool operator==(const ResamplerOwner& a, const ResamplerOwner& b);

 private:
  ResamplerOwner(Kind kind, uint32_t streamID, std::string sessionID, int64_t channel)
      : kind_(kind), streamID_(streamID), sessionID_(std::move(sessionID)), channel_(channel) {}

  Kind kind_;
  uint32_t streamID_;
  std::string sessionID_;
  int64_t channel_;
};

// A key that borrows its session ID, so that a realtime path can look an
// entry up without building a std::string (which allocates for IDs longer
// than the small-string buffer). Valid while the borrowed ID lives.
struct ResamplerKeyRef {
  ResamplerOwner::Kind kind = ResamplerOwner::Kind::rx;
  uint32_t streamID = 0;
  std::string_view sessionID;
  int64_t channel = 0;
  int64_t sourceRate = 0;
  int64_t targetRate = 0;
  int64_t channelCount = 0;

  static ResamplerKeyRef rx(uint32_t streamID, int64_t channel, int64_t sourceRate, int64_t targetRate,
                            int64_t channelCount) {
    return {ResamplerOwner::Kind::rx, streamID, {}, channel, sourceRate, targetRate, channelCount};
  }
  static ResamplerKeyRef tx(std::string_view sessionID, int64_t channel, int64_t sourceRate, int64_t targetRate,
                            int64_t channelCount) {
    return {ResamplerOwner::Kind::tx, 0, sessionID, channel, sourceRate, targetRate, channelCount};
  }
};

// The cache key: owner, source and target rate, channel count. Two keys are
// equal when the owner's kind and every field that kind carries are equal,
// and the three numbers are.
struct ResamplerKey {
  ResamplerOwner owner;
  int64_t sourceRate = 0;
  int64_t targetRate = 0;
  int64_t channelCount = 0;

  ResamplerKeyRef ref() const;
  // An owning copy of a borrowed key (allocates for long session IDs).
  static ResamplerKey from(const ResamplerKeyRef& ref);

  friend bool operator==(const ResamplerKey& a, const ResamplerKey& b);
};

bool operator==(const ResamplerKeyRef& a, const ResamplerKeyRef& b);

// Hash and equality over both forms, so that maps keyed by ResamplerKey take
// a ResamplerKeyRef in find(). The hash feeds the kind (0 rx, 1 tx), then the
// kind's fields in order, then the rates and the channel count.
struct ResamplerKeyHash {
  using is_transparent = void;
  size_t operator()(const ResamplerKeyRef& key) const;
  size_t operator()(const ResamplerKey& key) const { return (*this)(key.ref()); }
};

struct ResamplerKeyEqual {
  using is_transparent = void;
  bool operator()(const ResamplerKeyRef& a, const ResamplerKeyRef& b) const { return a == b; }
  bool operator()(const ResamplerKey& a, const ResamplerKey& b) const { return a.ref() == b.ref(); }
  bool operator()(const ResamplerKey& a, const ResamplerKeyRef& b) const { return a.ref() == b; }
  bool operator()(const ResamplerKeyRef& a, const ResamplerKey& b) const { return a == b.ref(); }
};

// A dictionary keyed by ResamplerKey (the converters, and the per-stream
// carried remainders of the receive side).
template <class Value>
using ResamplerKeyMap = std::unordered_map<ResamplerKey, Value, ResamplerKeyHash, ResamplerKeyEqual>;

}  // namespace ardvex::engine
