#include "broker/Broker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "broker/BrokerListener.h"
#include "broker/tests/BrokerTestSupport.h"
#include "platform/ipc/RuntimeDirectory.h"

namespace ardvex::broker {
namespace {

using platform::IpcMessage;
using platform::SeqPacketSocket::Received;
using Status = Received::Status;
using test::message;
using test::Peer;

constexpr size_t kRingBytes = 33554432;

// A broker bound in a private directory whose loop this thread turns: each
// step runs every event that is ready, so the tests need no threads and no
// waiting.
class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeBroker({}); }
  // The broker anew on a fresh socket, with `tweak` applied to its options.
  void makeBroker(const std::function<void(Broker::Options&)>& tweak) {
    broker.reset();
    directory = temp.path + "/ardvex" + std::to_string(++brokersMade);
    BrokerListener::Result listener = BrokerListener::bindInDirectory(directory);
    ASSERT_TRUE(listener.fd.valid()) << listener.error;
    socketPath = listener.path;
    Broker::Options options;
    options.uid = ::getuid();
    options.minRingBytes = kRingBytes;
    options.log = [this](platform::SystemLog::Level, std::string_view text) { logLines.emplace_back(text); };
    if (tweak) tweak(options);
    broker = std::make_unique<Broker>(loop, std::move(listener.fd), options);
  }
  size_t logged(std::string_view prefix) const {
    return static_cast<size_t>(std::count_if(logLines.begin(), logLines.end(),
                                             [&](const std::string& line) { return line.starts_with(prefix); }));
  }

  void settle() {
    for (int i = 0; i < 6; ++i) loop.runOnce(std::chrono::milliseconds(0));
  }
  std::unique_ptr<Peer> connect() {
    auto peer = std::make_unique<Peer>(socketPath);
    settle();
    return peer;
  }
  void expectPong(const Peer& driver, int64_t value, int ringFd) {
    Received pong = driver.take();
    ASSERT_EQ(pong.status, Status::message);
    EXPECT_EQ(pong.message, message({{"pong", value}, {"ring", 1}}));
    ASSERT_EQ(pong.descriptors.size(), 1u);
    EXPECT_EQ(test::inodeOf(pong.descriptors[0].get()), test::inodeOf(ringFd));
  }
  void expectAck(const Peer& app) {
    Received ack = app.take();
    ASSERT_EQ(ack.status, Status::message);
    EXPECT_EQ(ack.message, message({{"appAck", 1}}));
  }
  void expectNothing(const Peer& peer) { EXPECT_EQ(peer.take().status, Status::wouldBlock); }
  void expectDropped(const Peer& peer) { EXPECT_EQ(peer.take().status, Status::closed); }

  test::TempDirectory temp;
  std::string directory;
  std::string socketPath;
  platform::EventLoop loop;
  std::unique_ptr<Broker> broker;
  std::vector<std::string> logLines;
  int brokersMade = 0;
};

TEST_F(BrokerFixture, DriverFirstGetsTheRingAsSoonAsTheAppArrives) {
  auto driver = connect();
  driver->send(message({{"driverHello", 7}}));
  settle();
  expectNothing(*driver);
  EXPECT_TRUE(broker->hasDriver());

  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  settle();
  expectAck(*app);
  expectPong(*driver, 8, ring.get());
  EXPECT_TRUE(broker->holdsRing());
}

TEST_F(BrokerFixture, AppFirstThenEveryNewHelloOrRingIsHandedOffAgain) {
  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  auto driver = connect();
  driver->send(message({{"driverHello", 41}}));
  settle();
  expectAck(*app);
  expectPong(*driver, 42, ring.get());

  // The device says hello again on the same connection: the same ring, its new number.
  driver->send(message({{"driverHello", 99}}));
  settle();
  expectPong(*driver, 100, ring.get());

  // The application comes back on a new connection with a new ring while the
  // device stays: the device gets the new ring with the same number.
  auto secondApp = connect();
  platform::UniqueFd secondRing = test::sealedRing();
  secondApp->send(message({{"appHello", 1}, {"ring", 1}}), secondRing.get());
  settle();
  expectAck(*secondApp);
  expectPong(*driver, 100, secondRing.get());

  // The replaced connection failing changes nothing.
  app.reset();
  settle();
  EXPECT_TRUE(broker->holdsRing());
  EXPECT_TRUE(broker->hasApp());
  driver->send(message({{"driverHello", 5}}));
  settle();
  expectPong(*driver, 6, secondRing.get());
}

TEST_F(BrokerFixture, AppFailureDropsTheRingAndTheNextDriverGetsNothing) {
  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  auto driver = connect();
  driver->send(message({{"driverHello", 1}}));
  settle();
  expectPong(*driver, 2, ring.get());

  app.reset();
  settle();
  EXPECT_FALSE(broker->holdsRing());
  expectNothing(*driver);  // the device is not told

  driver.reset();
  settle();
  EXPECT_FALSE(broker->hasDriver());
  auto newDriver = connect();
  newDriver->send(message({{"driverHello", 3}}));
  settle();
  expectNothing(*newDriver);
  EXPECT_TRUE(broker->hasDriver());
}

TEST_F(BrokerFixture, DriverFailureKeepsTheRingForTheNextDriver) {
  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  auto driver = connect();
  driver->send(message({{"driverHello", 1}}));
  settle();
  driver.reset();
  settle();
  EXPECT_FALSE(broker->hasDriver());
  EXPECT_TRUE(broker->holdsRing());
  auto next = connect();
  next->send(message({{"driverHello", 10}}));
  settle();
  expectPong(*next, 11, ring.get());
}

TEST_F(BrokerFixture, HelloAtTheTopOfTheRangeWraps) {
  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  auto driver = connect();
  driver->send(message({{"driverHello", std::numeric_limits<int64_t>::max()}}));
  settle();
  expectPong(*driver, std::numeric_limits<int64_t>::min(), ring.get());
}

// A "ring" that is not a usable shared-memory object is no ring: the
// message then counts as a device hello when it has one, else is ignored,
// and nothing about the refused memory is kept.
TEST_F(BrokerFixture, RingsThatAreNotSealedMemoryAreRefused) {
  struct Case {
    const char* name;
    std::function<platform::UniqueFd()> descriptor;
  };
  const Case cases[] = {
      {"no descriptor", [] { return platform::UniqueFd(); }},
      {"too small", [] { return test::sealedRing(kRingBytes - 4096); }},
      {"unsealed memfd",
       [] {
         platform::UniqueFd fd(::memfd_create("loose", MFD_CLOEXEC));
         EXPECT_EQ(::ftruncate(fd.get(), kRingBytes), 0);
         return fd;
       }},
      {"sealed against growing only",
       [] {
         platform::UniqueFd fd(::memfd_create("half", MFD_CLOEXEC | MFD_ALLOW_SEALING));
         EXPECT_EQ(::ftruncate(fd.get(), kRingBytes), 0);
         EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW), 0);
         return fd;
       }},
      {"a socket", [] {
         platform::UniqueFd a, b;
         platform::SeqPacketSocket::makePair(a, b);
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd bad = c.descriptor();
    auto app = connect();
    app->send(message({{"appHello", 1}, {"ring", 1}}), bad.get());
    settle();
    expectNothing(*app);
    EXPECT_FALSE(broker->holdsRing());

    // The same with a hello beside it: a device, which gets nothing yet.
    auto driver = connect();
    driver->send(message({{"ring", 1}, {"driverHello", 4}}), bad.get());
    settle();
    EXPECT_TRUE(broker->hasDriver());
    expectNothing(*driver);
  }
}

TEST_F(BrokerFixture, ARoleOnceTakenIsKept) {
  struct Case {
    const char* name;
    bool firstIsRing;
    IpcMessage second;
    bool secondCarriesRing;
  };
  const Case cases[] = {
      {"a device sending a ring", false, message({{"appHello", 1}, {"ring", 1}}), true},
      {"an application sending a device hello", true, message({{"driverHello", 2}}), false},
      {"an application sending anything else", true, message({{"volume", 3}}), false},
      {"a device sending anything else", false, message({{"volume", 3}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd ring = test::sealedRing();
    auto peer = connect();
    if (c.firstIsRing) {
      peer->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
    } else {
      peer->send(message({{"driverHello", 1}}));
    }
    settle();
    if (c.firstIsRing) expectAck(*peer);
    peer->send(c.second, c.secondCarriesRing ? ring.get() : -1);
    settle();
    expectDropped(*peer);
    EXPECT_FALSE(broker->holdsRing());
    EXPECT_FALSE(broker->hasDriver());
  }
  // A peer that has not said who it is may send what it likes first.
  auto quiet = connect();
  quiet->send(message({{"volume", 3}}));
  settle();
  expectNothing(*quiet);
  EXPECT_EQ(broker->connectionCount(), 1u);
}

TEST_F(BrokerFixture, OversizedOrGarbledDatagramsEndTheConnection) {
  auto peer = connect();
  std::string huge = "{\"driverHello\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}";
  ASSERT_EQ(::send(peer->fd.get(), huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
  settle();
  expectDropped(*peer);
  EXPECT_FALSE(broker->hasDriver());

  auto device = connect();
  device->send(message({{"driverHello", 1}}));
  settle();
  ASSERT_EQ(::send(device->fd.get(), "[1,2]", 5, MSG_NOSIGNAL), 5);
  settle();
  expectDropped(*device);
}

// The process out of descriptors: the pending peer cannot be accepted and
// the listener stays readable. The broker rests it instead of retrying at
// once (which spun the loop and wrote a line per turn, tens of thousands in
// a fraction of a second), says so once, and accepts the peer once a
// descriptor is free again.
TEST_F(BrokerFixture, AnAcceptThatFailsRestsTheListenerAndSaysSoOnce) {
  makeBroker([](Broker::Options& options) { options.acceptBackoff = std::chrono::milliseconds(20); });
  Peer waiting(socketPath);
  ASSERT_TRUE(waiting.fd.valid());
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  {
    // The lowest free descriptor number becomes the limit: nothing new opens.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    for (int turn = 0; turn < 200; ++turn) loop.runOnce(std::chrono::milliseconds(0));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  }
  EXPECT_EQ(logged("ARDVEX_BROKER: accept failed: "), 1u) << ::testing::PrintToString(logLines);
  EXPECT_TRUE(broker->acceptsPaused());
  EXPECT_EQ(broker->connectionCount(), 0u);
  // Descriptors again: the peer is taken once the rest is over.
  for (int turn = 0; turn < 1000 && broker->connectionCount() == 0; ++turn) {
    loop.runOnce(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(broker->connectionCount(), 1u);
  EXPECT_FALSE(broker->acceptsPaused());
  waiting.send(message({{"driverHello", 3}}));
  settle();
  EXPECT_TRUE(broker->hasDriver());
  EXPECT_EQ(logged("ARDVEX_BROKER: accept failed: "), 1u);
}

// Connections of our own uid that never say who they are are kept up to a
// bound, the newest ones: the oldest silent one closes, said once, while
// the identified application stays whatever the count.
TEST_F(BrokerFixture, SilentConnectionsAreBoundedOldestFirst) {
  makeBroker([](Broker::Options& options) { options.maxUnidentified = 3; });
  auto app = connect();
  platform::UniqueFd ring = test::sealedRing();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  settle();
  expectAck(*app);
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(connect());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectDropped(*silent[static_cast<size_t>(i)]);
  }
  for (int i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    expectNothing(*silent[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(broker->connectionCount(), 4u);
  EXPECT_TRUE(broker->hasApp());
  EXPECT_EQ(logged("ARDVEX_BROKER: more than 3 connections have not identified themselves"), 1u)
      << ::testing::PrintToString(logLines);
  // A silent one that speaks counts no more against the bound.
  silent[3]->send(message({{"driverHello", 1}}));
  settle();
  EXPECT_TRUE(broker->hasDriver());
  silent.push_back(connect());
  expectNothing(*silent[4]);
  expectNothing(*silent.back());
  EXPECT_EQ(broker->connectionCount(), 5u);
}

// Regression: every connection that said hello (or sent a ring) was kept
// after a newer one took its role over, 2000 of them when a peer kept
// connecting. Those replaced are kept up to a bound, the newest ones: the
// oldest closes, said once per spell, and the current application and
// device stay whatever the count.
TEST_F(BrokerFixture, ReplacedConnectionsAreBoundedOldestFirst) {
  makeBroker([](Broker::Options& options) { options.maxReplaced = 2; });
  platform::UniqueFd ring = test::sealedRing();
  auto app = connect();
  app->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  settle();
  expectAck(*app);
  std::vector<std::unique_ptr<Peer>> devices;
  for (int i = 0; i < 6; ++i) {
    devices.push_back(connect());
    devices.back()->send(message({{"driverHello", i}}));
    settle();
    expectPong(*devices.back(), i + 1, ring.get());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 3) {
      expectDropped(*devices[i]);
    } else {
      expectNothing(*devices[i]);
    }
  }
  EXPECT_TRUE(broker->hasApp());
  EXPECT_TRUE(broker->hasDriver());
  EXPECT_EQ(broker->connectionCount(), 4u);
  EXPECT_EQ(logged("ARDVEX_BROKER: more than 2 connections were replaced by newer ones"), 1u)
      << ::testing::PrintToString(logLines);

  // The application connects again: its first connection is replaced now,
  // and the oldest of all, it goes to make room; what is held stays.
  auto again = connect();
  again->send(message({{"appHello", 1}, {"ring", 1}}), ring.get());
  settle();
  expectAck(*again);
  expectPong(*devices[5], 6, ring.get());
  expectDropped(*app);
  expectNothing(*devices[3]);
  expectNothing(*devices[4]);
  EXPECT_EQ(broker->connectionCount(), 4u);
  EXPECT_TRUE(broker->holdsRing());
  EXPECT_TRUE(broker->hasApp());
  EXPECT_TRUE(broker->hasDriver());
}

// A peer of another uid is refused before it is read. The directory is
// opened to it after binding, so that the uid check itself is what stops it.
TEST_F(BrokerFixture, PeersOfAnotherUidAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(temp.path.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
  platform::UniqueFd ring = test::sealedRing();
  std::string hello = *message({{"driverHello", 5}}).encode();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    platform::UniqueFd fd = platform::SeqPacketSocket::connectTo(socketPath).fd;
    if (!fd) ::_exit(3);
    (void)!::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
    // Wait for the broker to hang up.
    pollfd wait{fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, 30000) != 1) ::_exit(4);
    char byte;
    // Unread data makes the close a reset: either way, no answer.
    ::_exit(::recv(fd.get(), &byte, 1, 0) <= 0 ? 0 : 5);
  }
  // Turn the loop until the child has its answer.
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) loop.runOnce(std::chrono::milliseconds(50));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(broker->hasDriver());
  EXPECT_EQ(broker->connectionCount(), 0u);
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "ARDVEX_BROKER: peer uid 65534 refused"), logLines.end());
}

TEST(BrokerListener, RefusesAPathAnotherBrokerServesAndReplacesAStaleOne) {
  test::TempDirectory temp;
  std::string directory = temp.path + "/ardvex";
  BrokerListener::Result first = BrokerListener::bindInDirectory(directory);
  ASSERT_TRUE(first.fd.valid()) << first.error;
  struct stat info{};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  BrokerListener::Result second = BrokerListener::bindInDirectory(directory);
  EXPECT_FALSE(second.fd.valid());
  EXPECT_NE(second.error.find("another broker"), std::string::npos);

  first.fd.reset();  // died without removing its socket file
  BrokerListener::Result third = BrokerListener::bindInDirectory(directory);
  EXPECT_TRUE(third.fd.valid()) << third.error;

  // A directory someone else could enter is never used.
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  EXPECT_FALSE(BrokerListener::bindInDirectory(directory).fd.valid());
}

}  // namespace
}  // namespace ardvex::broker
