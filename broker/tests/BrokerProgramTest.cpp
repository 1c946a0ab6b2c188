// The ardvex-broker program itself, started as the service manager starts
// it: handed an already listening socket (so connections made while it
// starts or restarts simply wait in the backlog).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ArdvexCore/devices/SharedAudioRingClient.h"
#include "broker/tests/BrokerTestSupport.h"
#include "platform/ipc/RuntimeDirectory.h"

namespace ardvex::broker {
namespace {

using platform::SeqPacketSocket::Received;
using Status = Received::Status;
using test::message;
using test::Peer;

// Starts the broker with `listener` as its passed socket (fd 3), or binding
// its own under `runtimeDirectory` when there is none.
pid_t startBroker(int listener, const std::string& runtimeDirectory) {
  std::string xdg = "XDG_RUNTIME_DIR=" + runtimeDirectory;
  pid_t child = ::fork();
  if (child != 0) return child;
  // Only async-signal-safe calls between fork and exec.
  char pid[32] = "LISTEN_PID=";
  char digits[20];
  int n = 0;
  for (pid_t self = ::getpid(); self > 0; self /= 10) digits[n++] = static_cast<char>('0' + self % 10);
  for (int i = 0; i < n; ++i) pid[11 + i] = digits[n - 1 - i];
  pid[11 + n] = '\0';
  char fds[] = "LISTEN_FDS=1";
  char* activated[] = {pid, fds, xdg.data(), nullptr};
  char* plain[] = {xdg.data(), nullptr};
  if (listener >= 0) {
    // dup2 clears close-on-exec, except onto itself.
    if (listener == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listener, 3) != 3) ::_exit(90);
  }
  char program[] = ARDVEX_BROKER_PROGRAM;
  char* argv[] = {program, nullptr};
  ::execve(program, argv, listener >= 0 ? activated : plain);
  ::_exit(91);
}

int exitStatus(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BrokerProgram, ExitsWithStatusOneWhenAnotherBrokerServesThePath) {
  test::TempDirectory temp;
  std::string directory = temp.path + "/ardvex";
  ASSERT_TRUE(platform::RuntimeDirectory::ensure(directory, ::getuid()).ok());
  auto listening = platform::SeqPacketSocket::listenAt(platform::RuntimeDirectory::socketPathIn(directory));
  ASSERT_TRUE(listening.fd.valid());
  EXPECT_EQ(exitStatus(startBroker(-1, temp.path)), 1);
}

// The program keeps no more than its bound of connections whose role a
// newer one took over: a device connecting again and again (each saying
// hello, none closing) finds its oldest connections closed, while the
// application and the latest device are served.
TEST(BrokerProgram, ConnectionsReplacedByNewerOnesAreBounded) {
  test::TempDirectory temp;
  std::string directory = temp.path + "/ardvex";
  ASSERT_TRUE(platform::RuntimeDirectory::ensure(directory, ::getuid()).ok());
  std::string socketPath = platform::RuntimeDirectory::socketPathIn(directory);
  auto listening = platform::SeqPacketSocket::listenAt(socketPath);
  ASSERT_TRUE(listening.fd.valid());
  pid_t broker = startBroker(listening.fd.get(), temp.path);

  platform::UniqueFd ring = test::sealedRing();
  Peer app(socketPath);
  ASSERT_EQ(app.send(message({{"appHello", 1}, {"ring", 1}}), ring.get()), 0);
  ASSERT_EQ(app.next().status, Status::message);  // {"appAck": 1}
  constexpr int kDevices = 40;
  constexpr int kBound = 16;  // the program's
  std::vector<std::unique_ptr<Peer>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<Peer>(socketPath));
    ASSERT_EQ(devices.back()->send(message({{"driverHello", i}})), 0);
    Received pong = devices.back()->next();  // once it arrives, the broker has handled this hello
    ASSERT_EQ(pong.status, Status::message) << i;
    EXPECT_EQ(pong.message.integer("pong"), i + 1);
  }
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    const bool closed = i < kDevices - 1 - kBound;
    EXPECT_EQ(devices[size_t(i)]->next(closed ? 30000 : 0).status, closed ? Status::closed : Status::wouldBlock);
  }
  EXPECT_EQ(app.next(0).status, Status::wouldBlock);
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
}

// The broker is killed and started again on the same socket: the
// application's client and the device both come back, and the device gets
// the ring again.
TEST(BrokerProgram, BothSidesReconnectAfterTheBrokerIsKilled) {
  test::TempDirectory temp;
  std::string directory = temp.path + "/ardvex";
  ASSERT_TRUE(platform::RuntimeDirectory::ensure(directory, ::getuid()).ok());
  std::string socketPath = platform::RuntimeDirectory::socketPathIn(directory);
  auto listening = platform::SeqPacketSocket::listenAt(socketPath);
  ASSERT_TRUE(listening.fd.valid());

  std::mutex mutex;
  std::condition_variable changed;
  int acknowledgements = 0;
  devices::SharedAudioRingClient::Options options;
  options.directory = [directory] { return directory; };
  options.retryDelay = std::chrono::milliseconds(20);
  options.log = nullptr;
  options.onLinkStateChanged = [&](devices::SharedAudioRingClient::LinkState state) {
    std::lock_guard lock(mutex);
    if (state == devices::SharedAudioRingClient::LinkState::acknowledged) ++acknowledgements;
    changed.notify_all();
  };
  devices::SharedAudioRingClient client(options);
  auto waitForAcknowledgements = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return acknowledgements >= count; });
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    pid_t broker = startBroker(listening.fd.get(), temp.path);
    if (round == 1) {
      ASSERT_EQ(client.start(), 0);
    }
    ASSERT_TRUE(waitForAcknowledgements(round));
    EXPECT_TRUE(client.isConnected());

    Peer driver(socketPath);
    ASSERT_EQ(driver.send(message({{"driverHello", 20 + round}})), 0);
    Received pong = driver.next();
    ASSERT_EQ(pong.status, Status::message);
    EXPECT_EQ(pong.message.integer("pong"), 21 + round);
    ASSERT_EQ(pong.descriptors.size(), 1u);
    // The device can map what it got, and sees the application's ring.
    EXPECT_FALSE(platform::SealedMemory::check(pong.descriptors[0].get(), 33554432));

    ::kill(broker, SIGKILL);
    ::waitpid(broker, nullptr, 0);
    EXPECT_EQ(driver.next().status, Status::closed);
  }
  client.stop();
}

}  // namespace
}  // namespace ardvex::broker
