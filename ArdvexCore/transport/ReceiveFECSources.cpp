/*
 * Maps serials to endpoint keys in a vector whose size is fixed at construction, searched
 * linearly. A counter stands in for time: remember advances it and stamps the slot, while keyOf
 * leaves the order of eviction alone.
 */
#include "ArdvexCore/transport/ReceiveFECSources.h"

#include <algorithm>

namespace ardvex::transport {

// At least one slot, so that min_element in remember has an element to return.
ReceiveFECSources::ReceiveFECSources(size_t capacity, size_t reservedKeyBytes) : sources_(capacity > 0 ? capacity : 1) {
  for (Source& source : sources_) source.key.reserve(reservedKeyBytes);
}

ReceiveFECSources::Source* ReceiveFECSources::find(uint64_t serial) {
  for (Source& source : sources_) {
    if (source.serial == serial) return &source;
  }
  return nullptr;
}

void ReceiveFECSources::remember(uint64_t serial, const std::string& endpointKey) {
  Source* source = find(serial);
  if (source == nullptr) {
    // An unused slot has lastUse 0, so it is taken before any in use.
    source = &*std::min_element(sources_.begin(), sources_.end(),
                                [](const Source& a, const Source& b) { return a.lastUse < b.lastUse; });
    source->serial = serial;
    source->key.assign(endpointKey);
  }
  source->lastUse = ++clock_;
}

const std::string* ReceiveFECSources::keyOf(uint64_t serial) const {
  for (const Source& source : sources_) {
    // Unused slots carry serial 0, so a lookup of 0 must not match them.
    if (source.serial == serial && serial != 0) return &source.key;
  }
  return nullptr;
}

}  // namespace ardvex::transport
