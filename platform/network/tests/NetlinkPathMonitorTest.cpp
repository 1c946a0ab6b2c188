#include "platform/network/NetlinkPathMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::platform {
namespace {

using namespace std::chrono_literals;

// Generous: a change reaches the report within milliseconds, but a loaded
// sanitizer build may be slow.
constexpr auto kReportTimeout = 30s;

// Changes links, addresses and routes of the calling thread's network
// namespace over rtnetlink, each request acknowledged before it returns.
class RouteEditor {
 public:
  RouteEditor() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RouteEditor() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns 0 or the kernel's errno.
  int addVethPair(const char* name, const char* peer) {
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifinfomsg{});
    request.text(IFLA_IFNAME, name);
    const size_t linkInfo = request.beginNested(IFLA_LINKINFO);
    request.text(IFLA_INFO_KIND, "veth");
    const size_t data = request.beginNested(IFLA_INFO_DATA);
    const size_t peerInfo = request.beginNested(VETH_INFO_PEER);
    request.raw(ifinfomsg{});
    request.text(IFLA_IFNAME, peer);
    request.endNested(peerInfo);
    request.endNested(data);
    request.endNested(linkInfo);
    return send(request);
  }

  int setUp(const char* name) {
    ifinfomsg info{};
    info.ifi_index = static_cast<int>(::if_nametoindex(name));
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
    Request request(RTM_NEWLINK, 0, info);
    return send(request);
  }

  int addIPv4Address(const char* name, const char* address, uint8_t prefixLength) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = prefixLength;
    info.ifa_index = ::if_nametoindex(name);
    in_addr bytes{};
    ::inet_pton(AF_INET, address, &bytes);
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, info);
    request.attribute(IFA_LOCAL, &bytes, sizeof(bytes));
    request.attribute(IFA_ADDRESS, &bytes, sizeof(bytes));
    return send(request);
  }

  int addDefaultRoute(const char* gateway, const char* name) {
    rtmsg info{};
    info.rtm_family = AF_INET;
    info.rtm_table = RT_TABLE_MAIN;
    info.rtm_protocol = RTPROT_BOOT;
    info.rtm_scope = RT_SCOPE_UNIVERSE;
    info.rtm_type = RTN_UNICAST;
    in_addr bytes{};
    ::inet_pton(AF_INET, gateway, &bytes);
    const uint32_t index = ::if_nametoindex(name);
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, info);
    request.attribute(RTA_GATEWAY, &bytes, sizeof(bytes));
    request.attribute(RTA_OIF, &index, sizeof(index));
    return send(request);
  }

  int deleteLink(const char* name) {
    ifinfomsg info{};
    info.ifi_index = static_cast<int>(::if_nametoindex(name));
    Request request(RTM_DELLINK, 0, info);
    return send(request);
  }

 private:
  class Request {
   public:
    template <class Fixed>
    Request(uint16_t type, uint16_t flags, const Fixed& fixed) : bytes_(sizeof(nlmsghdr)) {
      nlmsghdr header{};
      header.nlmsg_type = type;
      header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
      header.nlmsg_seq = 1;
      std::memcpy(bytes_.data(), &header, sizeof(header));
      raw(fixed);
    }
    template <class Fixed>
    void raw(const Fixed& fixed) {
      append(&fixed, sizeof(fixed));
    }
    void attribute(uint16_t type, const void* value, size_t length) {
      const rtattr header{static_cast<unsigned short>(sizeof(rtattr) + length), type};
      append(&header, sizeof(header));
      append(value, length);
    }
    void text(uint16_t type, const char* value) { attribute(type, value, std::strlen(value) + 1); }
    size_t beginNested(uint16_t type) {
      const size_t start = bytes_.size();
      attribute(type, nullptr, 0);
      return start;
    }
    void endNested(size_t start) {
      const auto length = static_cast<unsigned short>(bytes_.size() - start);
      std::memcpy(bytes_.data() + start, &length, sizeof(length));  // rta_len comes first
    }
    std::vector<uint8_t> finish() {
      const auto length = static_cast<uint32_t>(bytes_.size());
      std::memcpy(bytes_.data(), &length, sizeof(length));  // nlmsg_len comes first
      return bytes_;
    }

   private:
    // Grows the message by `length` bytes rounded up to netlink's 4-byte
    // alignment (zeroed), then copies into the new room. A range insert at
    // the end of the vector would be simpler, but g++ 12 at -O3 follows its
    // reallocation path into a false -Warray-bounds on the moved bytes.
    void append(const void* data, size_t length) {
      const size_t at = bytes_.size();
      bytes_.resize(NLMSG_ALIGN(at + length));
      if (length > 0) std::memcpy(bytes_.data() + at, data, length);
    }
    std::vector<uint8_t> bytes_;
  };

  int send(Request& request) {
    const std::vector<uint8_t> bytes = request.finish();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      return errno;
    }
    std::array<uint8_t, 8192> answer{};
    const ssize_t received = ::recv(fd_, answer.data(), answer.size(), 0);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return EPROTO;
    nlmsgerr error{};
    std::memcpy(&error, answer.data() + sizeof(nlmsghdr), sizeof(error));
    return -error.error;
  }

  int fd_;
};

// Collects the reports the monitor delivers.
class ReportLog {
 public:
  void add(const NetworkPath& path) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(path);
    }
    changed_.notify_all();
  }

  // Waits until the latest report satisfies `predicate`.
  template <class Predicate>
  bool waitForLatest(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReportTimeout, [&] { return !reports_.empty() && predicate(reports_.back()); });
  }

  NetworkPath latest() {
    std::lock_guard lock(mutex_);
    return reports_.empty() ? NetworkPath{} : reports_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NetworkPath> reports_;
};

bool hasInterface(const NetworkPath& path, const NetworkInterface& wanted) {
  return std::find(path.interfaces.begin(), path.interfaces.end(), wanted) != path.interfaces.end();
}

// Runs in a thread of its own that has moved into a fresh network namespace
// (unshare affects only the calling thread, and threads it starts inherit
// it), so that the links it adds exist nowhere else and vanish with it.
void followLinkChangesInFreshNamespace(bool& skipped) {
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = true;
    return;
  }
  RouteEditor editor;
  DispatchQueue queue("Ardvex.NetlinkPathMonitorTest");
  ReportLog log;
  NetlinkPathMonitor monitor;
  ASSERT_EQ(monitor.start(queue, [&log](const NetworkPath& path) { log.add(path); }), std::nullopt);

  // A new namespace holds only its loopback link, and that one is down.
  ASSERT_TRUE(log.waitForLatest([](const NetworkPath&) { return true; }));
  EXPECT_EQ(log.latest(), (NetworkPath{NetworkPathStatus::unsatisfied, {}, {}}));

  const int added = editor.addVethPair("ardvexa", "ardvexb");
  if (added == EOPNOTSUPP || added == ENOENT) {
    skipped = true;  // no veth driver on this kernel
    return;
  }
  ASSERT_EQ(added, 0) << std::strerror(added);
  ASSERT_EQ(editor.setUp("ardvexa"), 0);
  ASSERT_EQ(editor.setUp("ardvexb"), 0);
  ASSERT_EQ(editor.addIPv4Address("ardvexa", "10.231.0.1", 24), 0);
  ASSERT_EQ(editor.addDefaultRoute("10.231.0.254", "ardvexa"), 0);
  EXPECT_TRUE(log.waitForLatest([](const NetworkPath& path) {
    return path.status == NetworkPathStatus::satisfied &&
           hasInterface(path, {NetworkInterfaceType::wiredEthernet, "ardvexa"}) &&
           hasInterface(path, {NetworkInterfaceType::wiredEthernet, "ardvexb"}) &&
           path.gateways == std::vector<std::string>{"10.231.0.254:0"};
  })) << "last report: " << statusText(log.latest().status) << ", " << log.latest().interfaces.size()
      << " interfaces, " << log.latest().gateways.size() << " gateways";

  // Deleting one end of the pair takes the other, the address and the route with it.
  ASSERT_EQ(editor.deleteLink("ardvexa"), 0);
  EXPECT_TRUE(log.waitForLatest([](const NetworkPath& path) { return path == NetworkPath{}; }));

  monitor.cancel();
}

TEST(NetlinkPathMonitorTest, ReportsLinksAddressesAndGatewaysAsTheyComeAndGo) {
  bool skipped = false;
  std::thread scenario([&skipped] { followLinkChangesInFreshNamespace(skipped); });
  scenario.join();
  if (skipped) GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
}

}  // namespace
}  // namespace ardvex::platform
