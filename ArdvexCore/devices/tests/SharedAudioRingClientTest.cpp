/*
 * Drives SharedAudioRingClient through its link states against throwaway directories and checks
 * when it retries, gives up, logs and moves audio. The client reports each state through a
 * callback, which stores it under a mutex and signals a condition variable, so the test waits for
 * a state instead of sleeping. Those waits end after 30 seconds, so a state that never comes fails
 * the test rather than hanging it. Where a broker is needed, the test itself listens on the socket
 * path inside the directory.
 */
#include "ArdvexCore/devices/SharedAudioRingClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/RuntimeDirectory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace ardvex::devices {
namespace {

using LinkState = SharedAudioRingClient::LinkState;

// A client whose link states this thread can wait for.
struct WatchedClient {
  explicit WatchedClient(std::string directory) {
    SharedAudioRingClient::Options options;
    options.directory = [directory] { return directory; };
    options.log = nullptr;
    // With an hour between attempts, a client that reaches waitingToRetry stays there, and the
    // test can observe it without a race.
    options.retryDelay = std::chrono::hours(1);  // one attempt per test
    options.onLinkStateChanged = [this](LinkState state) {
      std::lock_guard lock(mutex);
      last = state;
      changed.notify_all();
    };
    client = std::make_unique<SharedAudioRingClient>(options);
  }
  // Compares the latest state only: one reached before the call is seen at once, but one the
  // client has already passed through is missed.
  bool waitFor(LinkState state) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return last == state; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  LinkState last = LinkState::stopped;
  // Declared last so that it is destroyed first: its callback uses the mutex, the condition
  // variable and last, which must still exist then.
  std::unique_ptr<SharedAudioRingClient> client;
};

struct TempDirectory {
  TempDirectory() {
    char pattern[] = "/tmp/ardvex-client-test-XXXXXX";
    // mkdtemp fills in the X characters in the local array and returns a pointer to it, so the
    // name is copied into the string before the array goes.
    path = ::mkdtemp(pattern);
  }
  ~TempDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

// Only a directory that is ours alone is trusted; a missing one is waited for.
TEST(SharedAudioRingClient, PinsTheBrokersDirectoryBeforeConnecting) {
  struct Case {
    const char* name;
    bool create;
    mode_t mode;
    LinkState expected;
  };
  const Case cases[] = {
      {"missing directory: retried", false, 0, LinkState::waitingToRetry},
      {"ours, 0700, no socket yet: retried", true, 0700, LinkState::waitingToRetry},
      {"others may enter: given up", true, 0711, LinkState::givenUp},
      {"others may write: given up", true, 0777, LinkState::givenUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    std::string directory = temp.path + "/ardvex";
    if (c.create) {
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
      // The umask cuts the mode given to mkdir: under 022, a requested 0777 would become 0755.
      // chmod sets the exact mode the case is about.
      ASSERT_EQ(::chmod(directory.c_str(), c.mode), 0);
    }
    WatchedClient watched(directory);
    ASSERT_EQ(watched.client->start(), 0);
    EXPECT_TRUE(watched.waitFor(c.expected));
    EXPECT_FALSE(watched.client->isConnected());
    watched.client->stop();
    EXPECT_EQ(watched.client->linkState(), LinkState::stopped);
  }
}

TEST(SharedAudioRingClient, AListenerOfAnotherUidIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another uid";
  TempDirectory temp;
  std::string directory = temp.path + "/ardvex";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // The socket is opened while the process is root and before the directory changes hands, so the
  // listener's uid stays 0 while the directory's becomes kOther.
  auto listening = platform::SeqPacketSocket::listenAt(platform::RuntimeDirectory::socketPathIn(directory));
  ASSERT_TRUE(listening.fd.valid());
  // The directory looks like the other user's own; the listener is still root's.
  ASSERT_EQ(::chown(directory.c_str(), kOther, kOther), 0);
  SharedAudioRingClient::Options options;
  std::mutex mutex;
  std::condition_variable changed;
  LinkState last = LinkState::stopped;
  options.directory = [directory] { return directory; };
  // The client is told to expect kOther, which the directory now matches. Only the listener's uid
  // is left as a reason to give up.
  options.uid = kOther;
  options.log = nullptr;
  options.onLinkStateChanged = [&](LinkState state) {
    std::lock_guard lock(mutex);
    last = state;
    changed.notify_all();
  };
  SharedAudioRingClient client(options);
  ASSERT_EQ(client.start(), 0);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return last == LinkState::givenUp; }));
  // The state callback takes this same mutex, so it must be free before stop(), or a state
  // reported meanwhile would block.
  lock.unlock();
  // Nothing was sent to it.
  platform::UniqueFd accepted = platform::SeqPacketSocket::acceptFrom(listening.fd.get()).fd;
  // A connection does exist, so the client gave up after connecting, not before. The receive below
  // then shows that no message came over it.
  ASSERT_TRUE(accepted.valid());
  EXPECT_NE(platform::SeqPacketSocket::receive(accepted.get()).status,
            platform::SeqPacketSocket::Received::Status::message);
  client.stop();
}

TEST(SharedAudioRingClient, StartIsIdempotentAndAStoppedClientMovesNothing) {
  TempDirectory temp;
  WatchedClient watched(temp.path + "/absent");
  SharedAudioRingClient& client = *watched.client;
  float frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The eight floats are 4 frames of 2 channels. Before start there is no ring, so both transfers
  // return 0 and the rate reads 0.
  EXPECT_EQ(client.write(frames, 4, 2, 48000), 0u);
  EXPECT_EQ(client.read(frames, 4, 2), 0u);
  EXPECT_EQ(client.sampleRate(), 0u);

  // Start succeeds although the directory is absent: the ring is mapped without a broker, and
  // audio can already be written into it.
  ASSERT_EQ(client.start(), 0);
  std::byte* mapping = client.mappingForTesting();
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(client.sampleRate(), 48000u);
  EXPECT_EQ(client.write(frames, 4, 2, 0), 4u);
  EXPECT_EQ(client.start(), 0);
  EXPECT_EQ(client.mappingForTesting(), mapping);
  EXPECT_EQ(client.appWriteIndex(), 4u);  // the second start reset nothing

  // Stopping drops the mapping, so the next write moves nothing and the write index reads 0
  // instead of the earlier 4.
  client.stop();
  EXPECT_EQ(client.mappingForTesting(), nullptr);
  EXPECT_EQ(client.write(frames, 4, 2, 48000), 0u);
  EXPECT_EQ(client.appWriteIndex(), 0u);
}


// Without a broker the link is retried every period, forever: its failure
// is logged once and again only when it changes (the broker came and went),
// not once per retry.
TEST(SharedAudioRingClient, ARetriedFailureIsLoggedOnceThenOnChange) {
  TempDirectory temp;
  const std::string directory = temp.path + "/ardvex";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int retries = 0;
  LinkState last = LinkState::stopped;
  SharedAudioRingClient::Options options;
  options.directory = [directory] { return directory; };
  // A short delay lets 20 retries pass in roughly a tenth of a second, enough to show a line
  // repeated per retry.
  options.retryDelay = std::chrono::milliseconds(5);
  options.log = [&](platform::SystemLog::Level level, std::string_view text) {
    std::lock_guard lock(mutex);
    if (level == platform::SystemLog::Level::error) lines.emplace_back(text);
  };
  options.onLinkStateChanged = [&](LinkState state) {
    std::lock_guard lock(mutex);
    last = state;
    if (state == LinkState::waitingToRetry) ++retries;
    changed.notify_all();
  };
  // The predicate runs with the mutex held, so it may read retries and last directly. It must not
  // call linesNow, which would lock the same mutex again.
  const auto waitFor = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  };
  const auto linesNow = [&] {
    std::lock_guard lock(mutex);
    return lines;
  };
  const std::string missing = "ARDVEX_TRANSPORT: broker connection NULL";

  // Declared after everything its callbacks capture, so it is destroyed before them.
  SharedAudioRingClient client(options);
  ASSERT_EQ(client.start(), 0);
  // No directory yet, then a directory without a listener: one failure.
  ASSERT_TRUE(waitFor([&] { return retries >= 20; }));
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  {
    std::lock_guard lock(mutex);
    // Counting restarts now that the directory exists, so the next wait covers the second form of
    // the failure. Its text is the same, hence still one line.
    retries = 0;
  }
  ASSERT_TRUE(waitFor([&] { return retries >= 20; }));
  EXPECT_EQ(linesNow(), std::vector<std::string>{missing});

  // A broker answers and then closes the link: said once, then its absence
  // once more.
  auto listening = platform::SeqPacketSocket::listenAt(platform::RuntimeDirectory::socketPathIn(directory));
  ASSERT_TRUE(listening.fd.valid());
  ASSERT_TRUE(waitFor([&] { return last == LinkState::helloSent; }));
  platform::UniqueFd accepted;
  // The client can report helloSent before this side has accepted, so accepting is tried up to
  // 3000 times, 1 ms apart.
  for (int tries = 0; !accepted.valid() && tries < 3000; ++tries) {
    accepted = platform::SeqPacketSocket::acceptFrom(listening.fd.get()).fd;
    if (!accepted.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(accepted.valid());
  {
    std::lock_guard lock(mutex);
    retries = 0;
  }
  // The listener and its path go before the accepted connection. In the other order the client
  // could reconnect to the open listener and leave no run of failed retries to count.
  listening.fd.reset();
  ::unlink(platform::RuntimeDirectory::socketPathIn(directory).c_str());
  accepted.reset();
  ASSERT_TRUE(waitFor([&] { return retries >= 20; }));
  // Closed or reset, as the unread hello leaves the socket.
  const auto lines3 = linesNow();
  // The absence is logged again because the broker error came in between: a line is held back only
  // while it repeats the failure before it.
  ASSERT_EQ(lines3.size(), 3u) << ::testing::PrintToString(lines3);
  EXPECT_EQ(lines3[0], missing);
  EXPECT_TRUE(lines3[1].starts_with("ARDVEX_TRANSPORT: broker error ")) << lines3[1];
  EXPECT_EQ(lines3[2], missing);
  client.stop();
}

}  // namespace
}  // namespace ardvex::devices
