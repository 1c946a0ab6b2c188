// Hostile datagrams on the STUN answer path. Two requests wait: one under
// the transaction ID the datagram itself carries (so a well-formed answer
// can complete it) and one under a fixed ID. A request completes at most
// once, only with a mapped endpoint, and only when its entry goes; the
// same datagram never completes anything a second time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ArdvexApp/state/control/PendingSTUNRequests.h"

using ardvex::app::PendingSTUNRequests;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  PendingSTUNRequests pending;
  PendingSTUNRequests::TransactionID carried{};
  if (size >= 20) std::copy_n(data + 8, carried.size(), carried.begin());
  PendingSTUNRequests::TransactionID fixed{};
  fixed.fill(0xA5);
  int completions = 0;
  auto completion = [&completions](std::optional<ardvex::transport::ArdvexSTUN::MappedEndpoint> mapped) {
    if (!mapped || mapped->host.empty()) std::abort();
    ++completions;
  };
  pending.add(carried, completion);
  if (fixed != carried) pending.add(fixed, completion);
  const size_t before = pending.size();

  const bool answered = pending.answer(datagram);
  if (answered != (completions == 1) || completions > 1) std::abort();
  if (answered && (size < 20 || pending.contains(carried) || pending.size() != before - 1)) std::abort();
  if (!answered && pending.size() != before) std::abort();
  if (fixed != carried && !pending.contains(fixed)) std::abort();
  if (pending.answer(datagram) || completions > 1) std::abort();
  return 0;
}
