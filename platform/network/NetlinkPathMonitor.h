#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/network/NetworkPathMonitor.h"

namespace ardvex::platform {

// The path source of a Linux machine. A NETLINK_ROUTE socket subscribed to
// link, IPv4/IPv6 address and IPv4/IPv6 route changes wakes a reading
// thread; each wake (and the start) rebuilds the whole report from fresh
// link, address and route dumps (NetlinkPathSnapshot.h) on a second
// socket, and posts it to the queue. Rebuilding instead of applying each
// event keeps the report right after a lost event (ENOBUFS when events
// overflow the socket) at the cost of three small dumps per burst.
//
// Sockets are opened by start in the network namespace of the thread that
// calls it.
class NetlinkPathMonitor final : public NetworkPathMonitor {
 public:
  // The reading thread's label.
  static constexpr const char* kThreadLabel = "Ardvex.NetworkPathMonitor";

  NetlinkPathMonitor() = default;
  ~NetlinkPathMonitor() override;

  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  // Opens the sockets and starts the reading thread. Called on the owner's
  // thread, once.
  std::optional<std::string> start(DispatchQueue& queue, UpdateHandler handler) override;
  // Wakes and joins the reading thread, closes the sockets, then waits for
  // a delivery in progress (unless called from it).
  void cancel() override;

 private:
  // Shared with the closures posted to the queue, which may outlive this
  // object: they check `cancelled` before calling the handler.
  struct Delivery {
    std::atomic<bool> cancelled{false};
    UpdateHandler handler;
  };

  void readLoop();
  void postReport();
  void closeDescriptors();

  DispatchQueue* queue_ = nullptr;
  std::shared_ptr<Delivery> delivery_;
  int eventSocket_ = -1;  // subscribed to change notifications
  int querySocket_ = -1;  // asks for dumps
  int stopEvent_ = -1;    // eventfd that ends the reading thread
  int epoll_ = -1;
  uint32_t sequence_ = 0;  // dump sequence numbers; the reading thread's own
  std::thread thread_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace ardvex::platform
