#pragma once

#include <cstdint>
#include <optional>

namespace ardvex::engine {

// The variation a network adds to one received stream: interarrival jitter
// over the one-way transit, arrival minus departure (RFC 3550 §6.4.1: the
// mean of |D| with gain 1/16, D the difference of two packets' transits).
//
// The audio timestamp a datagram carries is when its packet time was built.
// The sender then paces its datagrams out, one packet time apart, so a
// datagram can wait several packet times before it leaves; a transit
// counted from the build time takes that wait for network delay (a plain
// local link read 25 ms). Our senders write, just before a datagram
// leaves, when it left into the outer header's millisecond clock; the
// departure read here is the build time when the datagram left within its
// build's millisecond (the timestamp's microseconds are better than the
// header's whole milliseconds), else the middle of the header's
// millisecond, never before the build. A sender that stamps its header
// with the build's millisecond is read as one that never waits, as the
// build time was read before.
//
// One sample per packet time: further fragments of the packet time last
// seen add none (their transit is the same datagram burst's).
//
// A plain value without locking; its owner serialises access. No
// allocation: it may run on the receive thread.
class TransitJitterTracker {
 public:
  // A header more than this after the build is no departure of ours: the
  // build time stands in for it.
  static constexpr double kLongestWaitSeconds = 10.0;

  // When the datagram of a packet time built at `builtSeconds` (its audio
  // timestamp) left, from its header's `headerMillis` (the sender's clock
  // in whole milliseconds; 0: none).
  static double departureSeconds(double builtSeconds, uint64_t headerMillis);
  // The earliest the datagram can have left: the later of its build and the
  // start of its header's millisecond. Never after the departure, so a
  // clock read from it has an envelope to rest on.
  static double earliestDepartureSeconds(double builtSeconds, uint64_t headerMillis);

  // Called on the receive thread for each admitted datagram.
  void observe(uint32_t sequence, double builtSeconds, uint64_t headerMillis, double arrivalSeconds);

  // The smoothed jitter, seconds (0 before two packet times).
  double jitterSeconds() const { return emaSeconds_; }
  // The largest smoothed jitter since the last call (at least the current
  // one), and restarts that interval. Called by the diagnostics tick.
  double takeIntervalPeakSeconds();
  void reset();

 private:
  struct Sample {
    uint32_t sequence = 0;
    double departure = 0;
    double arrival = 0;
  };
  std::optional<Sample> last_;
  double emaSeconds_ = 0;
  double intervalMaxSeconds_ = 0;
};

}  // namespace ardvex::engine
