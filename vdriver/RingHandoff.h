#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "vdriver/DriverRingReader.h"
#include "vdriver/MappedRing.h"

namespace ardvex::vdriver {

// One ring as the realtime callbacks use it: the mapping, a serial that
// tells attachments apart (an address could be reused), and the source
// side's place in appToDriver.
struct RingAttachment {
  RingAttachment(std::unique_ptr<MappedRing> mapping, uint64_t serial) : ring(std::move(mapping)), serial(serial) {}
  std::unique_ptr<MappedRing> ring;
  const uint64_t serial;
  DriverRingReader reader;  // the source callback's alone
};

// Hands the current ring to the device's two realtime callbacks (the sink's
// and the source's) and takes an old one back only once neither can still
// be using it, so that it is unmapped on the control thread and never under
// a callback.
//
// Each callback brackets its use with a sequence number of its own, odd
// while inside. `replace` publishes the new pointer, then waits for every
// callback it saw inside to leave: a callback that entered later loaded the
// new pointer. The callbacks take no lock and allocate nothing; they make a
// futex wake only while a replace is waiting, which happens once per ring.
class RingHandoff {
 public:
  enum Reader : size_t { kSink = 0, kSource = 1 };

  // Realtime: the callback's use of the current attachment (null: none).
  class Use {
   public:
    Use(RingHandoff& handoff, Reader reader) noexcept;
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    RingAttachment* attachment() const noexcept { return attachment_; }

   private:
    RingHandoff& handoff_;
    const Reader reader_;
    RingAttachment* attachment_;
  };

  RingHandoff() = default;
  ~RingHandoff();
  RingHandoff(const RingHandoff&) = delete;
  RingHandoff& operator=(const RingHandoff&) = delete;

  // Control thread (one at a time): installs `next` (null detaches) and
  // returns the previous attachment once no callback uses it.
  std::unique_ptr<RingAttachment> replace(std::unique_ptr<RingAttachment> next);

 private:
  std::atomic<RingAttachment*> current_{nullptr};
  std::array<std::atomic<uint64_t>, 2> sequence_{};
  std::atomic<bool> waiting_{false};
};

}  // namespace ardvex::vdriver
