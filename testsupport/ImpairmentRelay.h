#pragma once

// A UDP relay between two peers A and B that impairs what it carries as a
// real link would (ImpairmentModel: delay, delay variation, reordering,
// random and bursty loss, duplication), both directions with the same
// impairments and independent draws. It holds one socket facing each peer:
// what A sends to the A-facing socket leaves the B-facing one for B, and
// the other way round, so each peer sees the relay as the other. Datagrams
// from anyone but the facing peer are counted and dropped.
//
// One thread of its own (SCHED_FIFO where the system allows it) polls both
// sockets and sends each held datagram when its hold ends, on
// CLOCK_MONOTONIC. Counts are atomics, read from any thread.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/ImpairmentModel.h"

namespace ardvex::test {

// A numeric IPv4 address and a port (0: any port, for a listening side).
struct RelayEndpoint {
  std::string host;
  uint16_t port = 0;
};

// What one direction of the relay did.
struct RelayCounts {
  uint64_t received = 0;      // datagrams from the facing peer
  uint64_t forwarded = 0;     // copies sent on (duplicates included)
  uint64_t lostAtRandom = 0;
  uint64_t lostInBurst = 0;
  uint64_t reordered = 0;     // held longer on purpose
  uint64_t duplicated = 0;
  uint64_t deliveredOutOfOrder = 0;  // sent after a later datagram was
  uint64_t overflowed = 0;    // dropped: the relay held too many already
  uint64_t kernelDropped = 0;  // dropped by the kernel before the relay read them
  uint64_t sendFailed = 0;
  uint64_t foreign = 0;       // from someone else than the facing peer, dropped
};

enum class RelayDirection { aToB = 0, bToA = 1 };

struct ImpairmentRelayOptions {
  RelayEndpoint aListen;  // the socket A sends to
  RelayEndpoint aPeer;    // A itself
  RelayEndpoint bListen;
  RelayEndpoint bPeer;
  LinkImpairment impairment;
  uint64_t seed = 1;
  // Datagrams held at once, both directions together; past it a datagram
  // is dropped and counted.
  size_t maxHeld = 16384;
  // SCHED_FIFO for the relay's thread, where permitted.
  bool realtime = true;
};

class ImpairmentRelay {
 public:
  // Binds both sockets and starts the thread; null with `error` set when
  // an option is out of bounds or a socket cannot be made.
  static std::unique_ptr<ImpairmentRelay> start(const ImpairmentRelayOptions& options, std::string* error);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  // The bound ports of the two listening sockets.
  uint16_t aPort() const { return aPort_; }
  uint16_t bPort() const { return bPort_; }
  // Whether the relay's thread runs under SCHED_FIFO.
  bool realtime() const { return realtime_.load(std::memory_order_acquire); }
  RelayCounts counts(RelayDirection direction) const;
  // Both directions as one JSON object: {"aToB": {...}, "bToA": {...}}.
  std::string countsJSON() const;

 private:
  struct Counters;
  struct Held;
  explicit ImpairmentRelay(const ImpairmentRelayOptions& options);
  void run(std::promise<void>& started);

  ImpairmentRelayOptions options_;
  int aSocket_ = -1;
  int bSocket_ = -1;
  int stopEvent_ = -1;
  uint16_t aPort_ = 0;
  uint16_t bPort_ = 0;
  std::unique_ptr<Counters[]> counters_;
  std::atomic<bool> realtime_{false};
  std::thread thread_;
};

}  // namespace ardvex::test
