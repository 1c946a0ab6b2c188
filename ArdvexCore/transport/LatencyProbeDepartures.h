#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ardvex::transport {

// When each of the latest latency probe requests left this side, by the
// endpoint it went to and the send time its owner stamped on it (which the
// peer echoes). The owner stamps a request before it waits its turn on the
// transport's queue; a round trip measured from that stamp counts the wait
// as network. The departure is read on the real monotonic clock, as the
// owner reads a response's arrival (a clock a test steps for the
// transport's schedules is no part of a round trip).
//
// A fixed table made once (kCapacity entries, the oldest replaced when
// full: a request is answered within seconds, and one whose departure was
// forgotten falls back to its stamp). Not synchronised: the transport
// guards it with its receive-state lock.
class LatencyProbeDepartures {
 public:
  static constexpr size_t kCapacity = 256;

  void remember(std::string_view endpointKey, double stampedAt, double departedAt);
  // The departure of the request to `endpointKey` stamped `stampedAt` (bit
  // for bit: the echo is peer input), if it is still held.
  std::optional<double> departure(std::string_view endpointKey, double stampedAt) const;
  void clear();

 private:
  struct Entry {
    bool used = false;
    std::string endpointKey;  // capacity kept when the entry is reused
    double stampedAt = 0;
    double departedAt = 0;
  };
  std::array<Entry, kCapacity> entries_;
  size_t next_ = 0;  // the oldest entry once all are used
};

}  // namespace ardvex::transport
