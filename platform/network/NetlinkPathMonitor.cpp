#include "platform/network/NetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/network/NetlinkPathSnapshot.h"

namespace ardvex::platform {
namespace {

constexpr uint32_t kSubscribedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
// Events are only wake-ups, so their buffer need not hold a whole burst:
// an overflow (ENOBUFS) is itself a reason to rebuild the report.
constexpr size_t kEventBufferBytes = 16 * 1024;
// A dump answer comes at once; the time-out only keeps a stuck kernel from
// holding cancel forever.
constexpr timeval kDumpTimeout{2, 0};

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

int openRouteSocket(uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

std::optional<std::string> NetlinkPathMonitor::start(DispatchQueue& queue, UpdateHandler handler) {
  if (started_ || cancelled_) return std::string("network path monitor already started");
  started_ = true;
  queue_ = &queue;
  delivery_ = std::make_shared<Delivery>();
  delivery_->handler = std::move(handler);

  // Subscribe before the first dump, so that no change falls between them.
  eventSocket_ = openRouteSocket(kSubscribedGroups);
  if (eventSocket_ < 0) {
    const std::string failure = errnoText("netlink event socket");
    closeDescriptors();
    return failure;
  }
  querySocket_ = openRouteSocket(0);
  if (querySocket_ < 0 ||
      ::setsockopt(querySocket_, SOL_SOCKET, SO_RCVTIMEO, &kDumpTimeout, sizeof(kDumpTimeout)) != 0) {
    const std::string failure = errnoText("netlink query socket");
    closeDescriptors();
    return failure;
  }
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (stopEvent_ < 0 || epoll_ < 0) {
    const std::string failure = errnoText("network path monitor wait set");
    closeDescriptors();
    return failure;
  }
  for (const int fd : {eventSocket_, stopEvent_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      const std::string failure = errnoText("network path monitor wait set");
      closeDescriptors();
      return failure;
    }
  }
  try {
    thread_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error& error) {
    closeDescriptors();
    return std::string("network path monitor thread: ") + error.what();
  }
  return std::nullopt;
}

void NetlinkPathMonitor::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (!started_) return;
  delivery_->cancelled.store(true);
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per cancel never reaches.
    [[maybe_unused]] const ssize_t written = ::write(stopEvent_, &one, sizeof(one));
    thread_.join();
  }
  closeDescriptors();
  // A delivery that checked the flag just before it was set may still be
  // running; wait for it so that nothing reaches the handler after return.
  if (!queue_->isCurrent()) queue_->sync([] {});
}

void NetlinkPathMonitor::closeDescriptors() {
  for (int* fd : {&eventSocket_, &querySocket_, &stopEvent_, &epoll_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void NetlinkPathMonitor::readLoop() {
  setCurrentThreadName(kThreadLabel);
  postReport();
  std::array<uint8_t, kEventBufferBytes> buffer{};
  for (;;) {
    std::array<epoll_event, 2> events{};
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool changed = false;
    for (int i = 0; i < ready; ++i) {
      if (events[static_cast<size_t>(i)].data.fd == stopEvent_) return;
      // Drain the whole burst; one report answers all of it.
      for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t received = ::recvfrom(eventSocket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received >= 0) {
          // Only the kernel's notifications count.
          if (from.nl_pid == 0) changed = true;
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          changed = true;  // events were lost; the dump catches up
          continue;
        }
        break;  // EAGAIN: drained
      }
    }
    if (changed && !delivery_->cancelled.load()) postReport();
  }
}

void NetlinkPathMonitor::postReport() {
  std::string failure;
  const auto snapshot = readNetlinkPathSnapshot(querySocket_, sequence_, failure);
  // A failed dump gives no report rather than a wrong one; the next change
  // tries again.
  if (!snapshot) return;
  NetworkPath path = buildNetworkPath(*snapshot, readSysfsInterfaceTraits);
  queue_->async([delivery = delivery_, path = std::move(path)] {
    if (!delivery->cancelled.load() && delivery->handler) delivery->handler(path);
  });
}

}  // namespace ardvex::platform
