#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ardvex::transport {

// The endpoint that each stream's audio last came from (the transport's
// currentAudioEndpointByStream), kept for endpoints the owner added or
// confirmed only.
//
// Fixed storage, made once: at most kCapacity streams, each key copied
// into an inline buffer, so noting a source never allocates on the receive
// thread. Past the capacity, the stream noted longest ago is forgotten (its
// source, should it speak again, counts as a change). A key longer than
// kMaxKeyBytes, which no numeric host and port reaches, is never noted.
//
// Not synchronised: the transport keeps it under its receive-state lock.
class AudioStreamSources {
 public:
  static constexpr size_t kCapacity = 256;
  // "[" + 45 characters of IPv6 text + "%" + a 15-character interface name
  // + "]:65535" is 69.
  static constexpr size_t kMaxKeyBytes = 95;

  AudioStreamSources();

  // The stream's recorded source; valid until the next change to this table.
  std::optional<std::string_view> current(uint32_t streamID) const;
  // Records `endpointKey` as the stream's source. True when that changed
  // it (including a stream that had none).
  bool note(uint32_t streamID, std::string_view endpointKey);
  void clear();
  size_t size() const { return count_; }

 private:
  struct Entry {
    uint32_t streamID = 0;
    uint8_t keyBytes = 0;
    uint64_t lastNoted = 0;
    std::array<char, kMaxKeyBytes> key{};
    std::string_view view() const { return {key.data(), keyBytes}; }
  };
  std::optional<size_t> find(uint32_t streamID) const;

  // The first count_ entries are in use. Most links carry one or a few
  // streams, so the entry hit last is tried first, then the rest in turn.
  std::vector<Entry> entries_;
  size_t count_ = 0;
  mutable size_t lastHit_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace ardvex::transport
