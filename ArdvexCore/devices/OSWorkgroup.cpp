/*
 * Implements the reference counting and the join step. A join token points at its workgroup
 * without retaining it.
 */
#include "ArdvexCore/devices/OSWorkgroup.h"

#include <new>

namespace ardvex::devices {

void OSWorkgroup::release() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

OSWorkgroup* copyDeviceIOWorkgroup(uint32_t) { return nullptr; }

void releaseWorkgroup(OSWorkgroup* workgroup) {
  if (workgroup != nullptr) workgroup->release();
}

OSWorkgroupJoinToken* joinWorkgroup(OSWorkgroup* workgroup, int32_t* error) {
  // Allocated before joining, so a failed allocation leaves the thread outside the group.
  auto* token = new (std::nothrow) OSWorkgroupJoinToken{workgroup};
  if (token == nullptr) {
    if (error != nullptr) *error = -1;
    return nullptr;
  }
  if (int32_t result = 0; !workgroup->join(&result)) {
    if (error != nullptr) *error = result;
    delete token;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return token;
}

}  // namespace ardvex::devices
