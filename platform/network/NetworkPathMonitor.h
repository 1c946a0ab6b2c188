#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/network/NetworkPath.h"

namespace ardvex::platform {

class DispatchQueue;

// A source of network path reports: one soon after start, then one whenever
// the system says something about its links, addresses or routes may have
// changed. Reports need not differ from the previous one; consumers filter.
//
// The contract every implementation keeps:
//   - start is called once, by the owner; reports are delivered by calling
//     the handler on `queue`, never on the caller's thread, one at a time;
//   - cancel, called by the owner on any thread (the queue's own included),
//     returns only when no report is being delivered and none will be:
//     it waits for a delivery already running on the queue unless it is
//     called from that delivery. `queue` must outlive the source's cancel;
//   - destruction cancels.
class NetworkPathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  virtual ~NetworkPathMonitor() = default;

  // Starts watching. Gives a one-line reason when the source cannot run
  // (for instance no netlink socket); nothing is then delivered.
  // Called on the owner's thread.
  virtual std::optional<std::string> start(DispatchQueue& queue, UpdateHandler handler) = 0;

  // Stops delivering for good. Idempotent. Called on the owner's thread or
  // on the queue.
  virtual void cancel() = 0;
};

}  // namespace ardvex::platform
