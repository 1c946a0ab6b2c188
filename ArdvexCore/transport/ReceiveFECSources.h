#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ardvex::transport {

// The endpoint keys behind the receive FEC's sources. The receive FEC files
// every piece under a number that names one endpoint (its serial, never
// reused) and whether the piece arrived sealed; a rebuilt datagram is
// dispatched as that endpoint's, so the receive thread needs the key back
// from the serial, even when the datagram that found the group due came
// from another endpoint.
//
// At most `capacity` endpoints, the one used longest ago making room; a
// rebuilt datagram whose endpoint is no longer here is dropped. Each key
// string keeps the storage reserved at construction (or grown once), so
// remembering an endpoint allocates nothing in steady state, and a key
// handed out stays put until a later remember() makes room.
//
// Not synchronised: the receive thread owns it.
class ReceiveFECSources {
 public:
  ReceiveFECSources(size_t capacity, size_t reservedKeyBytes);

  void remember(uint64_t serial, const std::string& endpointKey);
  // The key remembered for the serial, or null.
  const std::string* keyOf(uint64_t serial) const;

 private:
  struct Source {
    uint64_t serial = 0;  // 0: unused
    uint64_t lastUse = 0;
    std::string key;
  };
  Source* find(uint64_t serial);

  std::vector<Source> sources_;
  uint64_t clock_ = 0;
};

}  // namespace ardvex::transport
