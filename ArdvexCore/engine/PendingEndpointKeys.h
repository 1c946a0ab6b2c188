#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ardvex::engine {

// Endpoint keys the receive thread learnt for streams that have no entry in
// the bridge's key map yet (a stream not routed, say): copied into fixed
// slots, so that the binding allocates nothing, and moved into the map by
// the next tick. The bridge lock guards both sides.
class PendingEndpointKeys {
 public:
  static constexpr size_t kCapacity = 32;
  // Keys are numeric "host:port" texts: an IPv6 address with a scope and a
  // port stays well below this.
  static constexpr size_t kKeyBytes = 128;

  // The newest key of a stream replaces its older one. False (nothing kept)
  // when the key is longer than kKeyBytes or kCapacity other streams wait.
  bool record(uint32_t streamID, std::string_view key) {
    if (key.size() > kKeyBytes) return false;
    size_t i = 0;
    while (i < count_ && entries_[i].streamID != streamID) ++i;
    if (i == kCapacity) return false;
    if (i == count_) ++count_;
    Entry& e = entries_[i];
    e.streamID = streamID;
    e.length = key.size();
    key.copy(e.key.data(), key.size());
    return true;
  }

  // Hands every waiting (stream, key) to `take`, oldest first, and empties.
  template <typename Take>
  void drain(Take&& take) {
    for (size_t i = 0; i < count_; ++i) take(entries_[i].streamID, std::string_view(entries_[i].key.data(), entries_[i].length));
    count_ = 0;
  }

  bool empty() const { return count_ == 0; }

 private:
  struct Entry {
    uint32_t streamID = 0;
    size_t length = 0;
    std::array<char, kKeyBytes> key{};
  };
  std::array<Entry, kCapacity> entries_{};
  size_t count_ = 0;
};

}  // namespace ardvex::engine
