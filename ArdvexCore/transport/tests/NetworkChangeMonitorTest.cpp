/*
 * Checks a monitor that reduces the network path and the machine's IPv4 addresses to one line of
 * text, the fingerprint, and calls a handler when that line differs from the one before. The
 * static pieces, building the text and picking addresses out of a getifaddrs list, are tested
 * directly. The fixture drives the rest: a test edits the address list, pushes a path through the
 * fake source, and reads the counters once report() has returned, by which time the handler has
 * finished. The last test runs against the system's own source instead.
 */
#include "ArdvexCore/transport/NetworkChangeMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ArdvexCore/policies/FileLogger.h"
#include "platform/network/FakeNetworkPathMonitor.h"

namespace ardvex::transport {
namespace {

using platform::NetworkInterfaceType;
using platform::NetworkPath;
using platform::NetworkPathStatus;
using Address = NetworkChangeMonitor::InterfaceAddress;

// A home network: Wi-Fi and a cable, one IPv4 gateway.
NetworkPath homePath() {
  return {NetworkPathStatus::satisfied,
          {{NetworkInterfaceType::wifi, "en1"}, {NetworkInterfaceType::wiredEthernet, "en0"}},
          {"192.168.1.1:0"}};
}

TEST(NetworkChangeMonitorFingerprintTest, FollowsTheTextForm) {
  struct Case {
    const char* name;
    NetworkPath path;
    std::vector<Address> addresses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty path", {NetworkPathStatus::unsatisfied, {}, {}}, {}, "unsatisfied|if=|gw=|ip="},
      {"status text of an on-demand path", {NetworkPathStatus::requiresConnection, {}, {}}, {}, "requiresConnection|if=|gw=|ip="},
      {"every list sorted as text",
       {NetworkPathStatus::satisfied,
        {{NetworkInterfaceType::wifi, "en1"},
         {NetworkInterfaceType::wiredEthernet, "en0"},
         {NetworkInterfaceType::loopback, "lo0"},
         {NetworkInterfaceType::cellular, "pdp_ip0"},
         {NetworkInterfaceType::other, "utun3"}},
        {"[fe80::1%en0]:0", "192.168.1.1:0"}},
       {{"en1", "10.0.0.7"}, {"en0", "192.168.1.20"}},
       "satisfied|if=cellular/pdp_ip0,loopback/lo0,other/utun3,wifi/en1,wiredEthernet/en0"
       "|gw=192.168.1.1:0,[fe80::1%en0]:0|ip=en0=192.168.1.20,en1=10.0.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkChangeMonitor::fingerprint(c.path, c.addresses), c.expected);
  }

  // The order the system lists things in does not matter.
  NetworkPath reordered = homePath();
  // Both lists are turned round, the interfaces here and the addresses in the call below, so a
  // missing sort in either one would show.
  std::swap(reordered.interfaces[0], reordered.interfaces[1]);
  EXPECT_EQ(NetworkChangeMonitor::fingerprint(homePath(), {{"en0", "192.168.1.20"}, {"en1", "10.0.0.7"}}),
            NetworkChangeMonitor::fingerprint(reordered, {{"en1", "10.0.0.7"}, {"en0", "192.168.1.20"}}));
}

// One getifaddrs entry over storage the test owns.
struct FakeEntry {
  // ifa_name and ifa_addr point into the same FakeEntry, and ifa_next into its neighbour, so an
  // entry must stay where it is once it is linked.
  ifaddrs entry{};
  sockaddr_storage storage{};
  std::string name;
};

TEST(NetworkChangeMonitorFingerprintTest, TakesOnlyUpNonLoopbackIPv4Addresses) {
  struct Spec {
    const char* name;
    unsigned flags;
    int family;  // AF_UNSPEC: no address at all
    const char* address;
  };
  const std::vector<Spec> specs = {
      {"en0", IFF_UP | IFF_RUNNING, AF_INET, "192.168.1.20"},
      {"en0", IFF_UP | IFF_RUNNING, AF_INET6, "fe80::1"},  // IPv6 never counts
      {"lo0", IFF_UP | IFF_LOOPBACK, AF_INET, "127.0.0.1"},
      {"en2", 0, AF_INET, "10.9.9.9"},  // down
      {"en3", IFF_UP, AF_UNSPEC, nullptr},
      {"en1", IFF_UP, AF_INET, "10.0.0.7"},  // up without carrier still counts
  };
  // Sized once and never grown: a reallocation would move the entries and leave the pointers set
  // in the loop dangling.
  std::vector<FakeEntry> entries(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    FakeEntry& e = entries[i];
    e.name = specs[i].name;
    e.entry.ifa_name = e.name.data();
    e.entry.ifa_flags = specs[i].flags;
    e.entry.ifa_next = i + 1 < entries.size() ? &entries[i + 1].entry : nullptr;
    if (specs[i].family == AF_INET) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, specs[i].address, &in.sin_addr), 1);
      // Copied into sockaddr_storage, which is large and aligned enough for either family, and
      // read back through a sockaddr pointer as with a real list.
      std::memcpy(&e.storage, &in, sizeof(in));
    } else if (specs[i].family == AF_INET6) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, specs[i].address, &in6.sin6_addr), 1);
      std::memcpy(&e.storage, &in6, sizeof(in6));
    }
    // getifaddrs may list an interface with no address, so a null ifa_addr has to be passed over
    // before its family is read.
    e.entry.ifa_addr = specs[i].family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&e.storage);
  }
  // Of six entries two remain. The IPv6 address, the loopback, the interface that is down and the
  // one without an address all drop out.
  EXPECT_EQ(NetworkChangeMonitor::ipv4Addresses(&entries[0].entry),
            (std::vector<Address>{{"en0", "192.168.1.20"}, {"en1", "10.0.0.7"}}));
  // A null list is an empty list, not an error.
  EXPECT_TRUE(NetworkChangeMonitor::ipv4Addresses(nullptr).empty());
}

// A monitor over a fake path source and an address list the test edits.
class NetworkChangeMonitorTest : public ::testing::Test {
 protected:
  NetworkChangeMonitorTest() {
    auto source = std::make_unique<platform::FakeNetworkPathMonitor>();
    // The pointer is taken before the move below empties the unique_ptr; from then on the monitor
    // owns the source.
    source_ = source.get();
    monitor_ = std::make_unique<NetworkChangeMonitor>(
        std::move(source),
        [this] {
          // The monitor works on a queue of its own, so the list is copied out under the lock that
          // setAddresses takes.
          std::lock_guard lock(addressesMutex_);
          return addresses_;
        },
        logger_);
  }

  void setAddresses(std::vector<Address> addresses) {
    std::lock_guard lock(addressesMutex_);
    addresses_ = std::move(addresses);
  }

  void startCounting() {
    monitor_->start([this] {
      handlerThread_ = std::this_thread::get_id();
      calls_.fetch_add(1);
    });
  }

  // The fixed "T" stands where a time would, so a test can match a whole log line. The logger, the
  // mutex and the address list are declared before monitor_ and so are destroyed after it.
  FileLogger logger_{[] { return std::string("T"); }};
  std::mutex addressesMutex_;
  std::vector<Address> addresses_{{"en0", "192.168.1.20"}};
  // Not owned. It may be used after stop(), but not after monitor_ is reset.
  platform::FakeNetworkPathMonitor* source_ = nullptr;
  std::unique_ptr<NetworkChangeMonitor> monitor_;
  std::atomic<int> calls_{0};
  std::thread::id handlerThread_;  // written on the queue, read after report() returns
};

TEST_F(NetworkChangeMonitorTest, FirstReportOnlyRecordsItsFingerprint) {
  EXPECT_EQ(monitor_->lastFingerprint(), std::nullopt);
  startCounting();
  source_->report(homePath());
  // With no earlier fingerprint there is nothing to compare against, so the first report sets the
  // baseline and calls nobody.
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(monitor_->lastFingerprint(),
            "satisfied|if=wifi/en1,wiredEthernet/en0|gw=192.168.1.1:0|ip=en0=192.168.1.20");
}

TEST_F(NetworkChangeMonitorTest, SameContentInAnotherOrderIsNoChange) {
  startCounting();
  // Addresses are set before each report, because the fingerprint combines the reported path with
  // the address list as it is at that moment.
  setAddresses({{"en0", "192.168.1.20"}, {"en1", "10.0.0.7"}});
  source_->report(homePath());
  NetworkPath reordered = homePath();
  std::swap(reordered.interfaces[0], reordered.interfaces[1]);
  setAddresses({{"en1", "10.0.0.7"}, {"en0", "192.168.1.20"}});
  source_->report(reordered);
  source_->report(homePath());
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(NetworkChangeMonitorTest, NewIPv4AddressCallsOnceOnTheQueueAndLogsBothFingerprints) {
  startCounting();
  source_->report(homePath());
  // The path stays the same and en0 gains a second address, so the change can only be noticed
  // through the address list.
  setAddresses({{"en0", "192.168.1.20"}, {"en0", "192.168.1.21"}});
  source_->report(homePath());
  source_->report(homePath());  // nothing new: no second call
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_NE(handlerThread_, std::this_thread::get_id());
  // The match runs from the time prefix to the newline, with the old fingerprint left of the arrow
  // and the new one right of it.
  EXPECT_NE(logger_.contents().find(
                "T - [NetworkMonitor] network changed: "
                "satisfied|if=wifi/en1,wiredEthernet/en0|gw=192.168.1.1:0|ip=en0=192.168.1.20 \u2192 "
                "satisfied|if=wifi/en1,wiredEthernet/en0|gw=192.168.1.1:0|ip=en0=192.168.1.20,en0=192.168.1.21\n"),
            std::string::npos)
      << logger_.contents();
}

TEST_F(NetworkChangeMonitorTest, EachPartOfThePathCounts) {
  struct Case {
    const char* name;
    NetworkPath path;
  };
  NetworkPath lostCable = homePath();
  // Removes the last entry, the cable en0, and leaves Wi-Fi.
  lostCable.interfaces.pop_back();
  NetworkPath newGateway = homePath();
  newGateway.gateways = {"192.168.1.254:0"};
  NetworkPath offline = homePath();
  offline.status = NetworkPathStatus::unsatisfied;
  const std::vector<Case> cases = {{"interface gone", lostCable}, {"gateway changed", newGateway}, {"status", offline}};
  startCounting();
  source_->report(homePath());
  // Each round leaves home and comes back, which is two changes, so every case starts from the
  // same baseline. The first case takes the count from 0 to 1 to 2, the next one from 2 to 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = calls_.load();
    source_->report(c.path);
    EXPECT_EQ(calls_.load(), before + 1);
    source_->report(homePath());
    EXPECT_EQ(calls_.load(), before + 2);
  }
}

TEST_F(NetworkChangeMonitorTest, StartReplacesTheHandler) {
  startCounting();
  std::atomic<int> laterCalls{0};
  monitor_->start([&laterCalls] { laterCalls.fetch_add(1); });
  source_->report(homePath());
  // A default path has no interfaces or gateways, so it differs from the home path and triggers
  // exactly one call, to the second handler.
  source_->report(NetworkPath{});
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(laterCalls.load(), 1);
}

TEST_F(NetworkChangeMonitorTest, AfterStopNothingIsCalledAndTheFingerprintIsGone) {
  startCounting();
  source_->report(homePath());
  monitor_->stop();
  EXPECT_TRUE(source_->cancelled());
  EXPECT_EQ(monitor_->lastFingerprint(), std::nullopt);
  // A source may still deliver after it was cancelled. Such a late report must neither reach the
  // handler nor store a new fingerprint.
  source_->report(NetworkPath{});
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(monitor_->lastFingerprint(), std::nullopt);
}

// Regression: the fingerprint used to be stored after the handler ran, so a
// handler that stopped the monitor left a fingerprint behind.
TEST_F(NetworkChangeMonitorTest, HandlerThatStopsTheMonitorLeavesNoFingerprint) {
  // stop() is called here from inside the handler, so it must not wait for that handler to finish.
  monitor_->start([this] {
    calls_.fetch_add(1);
    monitor_->stop();
  });
  source_->report(homePath());
  source_->report(NetworkPath{});
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(monitor_->lastFingerprint(), std::nullopt);
}

TEST_F(NetworkChangeMonitorTest, DestructionReleasesTheHandler) {
  const auto captured = std::make_shared<int>(0);
  monitor_->start([captured] { ++*captured; });
  source_->report(homePath());
  // One reference is the test's own and one belongs to the stored handler, so the monitor keeps a
  // single copy. The only report set the baseline, which is why the counter is still 0 at the end.
  EXPECT_EQ(captured.use_count(), 2);
  monitor_.reset();
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(*captured, 0);
}

// The system's own source, started and stopped at once: whether or not its
// first report came in between, nothing is left after stop.
TEST(NetworkChangeMonitorSystemTest, StopRightAfterStartLeavesNothing) {
  // Repeated because the outcome of the race between the first report and stop() can differ from
  // round to round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    NetworkChangeMonitor monitor;
    std::atomic<int> calls{0};
    monitor.start([&calls] { calls.fetch_add(1); });
    monitor.stop();
    EXPECT_EQ(monitor.lastFingerprint(), std::nullopt);
    // A first report that does get in before stop() only sets the baseline, so it makes no call
    // either.
    EXPECT_EQ(calls.load(), 0);
  }
}

}  // namespace
}  // namespace ardvex::transport
