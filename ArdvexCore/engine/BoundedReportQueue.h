#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ardvex::engine {

// A bounded list of fixed-size reports, appended on a realtime thread and
// drained by a tick, so that realtime paths never format or log. The owner
// serialises both sides (the bridge lock). A full queue drops the newest
// report and counts it.
template <typename Report, size_t Capacity>
class BoundedReportQueue {
 public:
  static constexpr size_t kCapacity = Capacity;

  void push(const Report& report) {
    if (count_ == kCapacity) {
      ++dropped_;
      return;
    }
    reports_[count_++] = report;
  }
  // Whether a queued report satisfies `predicate` (to coalesce repeats).
  template <typename Predicate>
  bool containsIf(Predicate&& predicate) const {
    for (size_t i = 0; i < count_; ++i) {
      if (predicate(reports_[i])) return true;
    }
    return false;
  }
  // Copies the reports out and empties the queue; returns how many, and the
  // number dropped since the last drain in `dropped`.
  size_t drain(std::array<Report, kCapacity>& out, uint64_t& dropped) {
    const size_t n = count_;
    for (size_t i = 0; i < n; ++i) out[i] = reports_[i];
    count_ = 0;
    dropped = dropped_;
    dropped_ = 0;
    return n;
  }

 private:
  std::array<Report, kCapacity> reports_{};
  size_t count_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace ardvex::engine
