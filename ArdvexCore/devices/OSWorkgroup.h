#pragma once

#include <atomic>
#include <cstdint>

namespace ardvex::devices {

// A group of threads the system schedules together with a device's I/O
// (a device's I/O workgroup). Linux has no such thing: no device hands one
// out, so copyDeviceIOWorkgroup answers null and I/O threads never join.
// The type stays so that the engine's slots, counters and join path are
// real, and tests drive them with a workgroup of their own.
//
// Reference counted by hand: the slots are plain atomic pointers, because
// the I/O threads load them on every callback and an atomic shared_ptr
// would take a lock there.
class OSWorkgroup {
 public:
  OSWorkgroup() = default;
  virtual ~OSWorkgroup() = default;
  OSWorkgroup(const OSWorkgroup&) = delete;
  OSWorkgroup& operator=(const OSWorkgroup&) = delete;

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  // Frees the workgroup when this was the last reference.
  void release();

  // Adds the calling thread. On failure *error says why (an errno-style
  // code; 0 for a passing refusal worth another try).
  virtual bool join(int32_t* error) = 0;

 private:
  std::atomic<int64_t> references_{1};
};

// What a join hands back: proof that the calling thread joined.
struct OSWorkgroupJoinToken {
  OSWorkgroup* workgroup = nullptr;
};

// The device's I/O workgroup with one reference owned by the caller, or
// null: always null here (no device layer offers one).
OSWorkgroup* copyDeviceIOWorkgroup(uint32_t deviceID);
void releaseWorkgroup(OSWorkgroup* workgroup);
// Joins the calling thread. The token (allocated) on success with *error =
// 0; null with *error set on failure (-1 when the token cannot be made).
OSWorkgroupJoinToken* joinWorkgroup(OSWorkgroup* workgroup, int32_t* error);

}  // namespace ardvex::devices
