#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ArdvexCore/native/SharedAudioRing.h"

namespace ardvex::vdriver {

// The application's ring as the device maps it: read and write, shared,
// unmapped on destruction. Made only from a memfd that passed the sealed-
// memory checks (at least 32 MiB, sealed against shrink, grow and
// resealing), so that the application can never shrink it under our
// realtime callbacks and turn their accesses into SIGBUS.
class MappedRing {
 public:
  // The mapping of `fd`, or null with `why` set. The descriptor may be
  // closed afterwards.
  static std::unique_ptr<MappedRing> map(int fd, std::string* why);
  ~MappedRing();
  MappedRing(const MappedRing&) = delete;
  MappedRing& operator=(const MappedRing&) = delete;

  native::SharedAudioRingView view() const noexcept { return native::SharedAudioRingView(base_); }

 private:
  explicit MappedRing(std::byte* base) : base_(base) {}
  std::byte* base_;
};

}  // namespace ardvex::vdriver
