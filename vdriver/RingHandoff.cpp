#include "vdriver/RingHandoff.h"

namespace ardvex::vdriver {

// Sequentially consistent throughout: the callback's entry and the control
// thread's exchange must be ordered one way or the other, and so must the
// callback's check of `waiting_` and the control thread's store of it.
RingHandoff::Use::Use(RingHandoff& handoff, Reader reader) noexcept : handoff_(handoff), reader_(reader) {
  handoff_.sequence_[reader_].fetch_add(1, std::memory_order_seq_cst);
  attachment_ = handoff_.current_.load(std::memory_order_seq_cst);
}

RingHandoff::Use::~Use() {
  handoff_.sequence_[reader_].fetch_add(1, std::memory_order_seq_cst);
  if (handoff_.waiting_.load(std::memory_order_seq_cst)) handoff_.sequence_[reader_].notify_all();
}

RingHandoff::~RingHandoff() { delete current_.exchange(nullptr); }

std::unique_ptr<RingAttachment> RingHandoff::replace(std::unique_ptr<RingAttachment> next) {
  std::unique_ptr<RingAttachment> previous(current_.exchange(next.release(), std::memory_order_seq_cst));
  // Announce the wait before looking: a callback that leaves after this
  // store sees it and wakes us; one that left before has already moved its
  // sequence past what we read.
  waiting_.store(true, std::memory_order_seq_cst);
  for (std::atomic<uint64_t>& sequence : sequence_) {
    const uint64_t seen = sequence.load(std::memory_order_seq_cst);
    if (seen % 2 == 0) continue;
    while (sequence.load(std::memory_order_seq_cst) == seen) sequence.wait(seen, std::memory_order_seq_cst);
  }
  waiting_.store(false, std::memory_order_seq_cst);
  return previous;
}

}  // namespace ardvex::vdriver
