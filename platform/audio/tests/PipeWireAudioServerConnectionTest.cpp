// The program's hold on its PipeWire server, on a private one stopped and
// started under it: missing at the first attempt, found once it comes,
// lost with its devices gone from the registry before the observer hears
// it, and found again.

#include "platform/audio/PipeWireAudioServerConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::audio {
namespace {

using namespace std::chrono_literals;
using Availability = AudioServerConnection::Availability;

constexpr const char* kSink = "ardvex-server-test-sink";

bool sinkListed() {
  for (const AudioDeviceID id : AudioDeviceRegistry::shared().deviceIDs()) {
    if (getStringProperty(id, globalProperty(AudioDeviceProperty::kDeviceUID)) == kSink) return true;
  }
  return false;
}

// What the observer heard, each with whether the sink was listed then.
struct Heard {
  void add(const Availability& availability) {
    std::lock_guard lock(mutex);
    changes.push_back({availability, sinkListed()});
    changed.notify_all();
  }
  // The next change after the `seen` first ones, within a bound.
  std::optional<std::pair<Availability, bool>> next(size_t seen) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 30s, [&] { return changes.size() > seen; })) return std::nullopt;
    return changes[seen];
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Availability, bool>> changes;
};

TEST(PipeWireAudioServerConnectionTest, FollowsTheServerAwayAndBack) {
  test::PrivatePipeWire server;
  if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
  // The connection under test publishes into the process's one registry.
  server.releaseHardware();
  ASSERT_TRUE(server.stopServer());

  PipeWireAudioServerConnection::Options options;
  options.retryPeriod = 100ms;
  PipeWireAudioServerConnection connection(options);
  const Availability first = connection.waitForFirstAttempt(30s);
  EXPECT_EQ(first, (Availability{false, "the PipeWire server cannot be reached"}));
  Heard heard;
  connection.setObserver([&](const Availability& availability) { heard.add(availability); });

  // The server comes, with a sink: found by the retries, the sink listed
  // by the time the observer hears it.
  ASSERT_TRUE(server.startServer());
  {
    test::NodeMaker maker;
    maker.nullDevice(kSink, "Audio/Sink", 2);
    maker.sync();
  }
  auto change = heard.next(0);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->first.available);
  EXPECT_TRUE(connection.availability().available);
  // The sink may have come just after the connection: it is listed soon.
  for (int look = 0; look < 300 && !sinkListed(); ++look) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sinkListed());

  // The server goes: its devices leave the registry before it is told.
  ASSERT_TRUE(server.stopServer());
  change = heard.next(1);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first, (Availability{false, "the audio server went away"}));
  EXPECT_FALSE(change->second) << "the sink was still listed when the observer heard the server was gone";

  // And comes back: found again, without anyone asking.
  ASSERT_TRUE(server.startServer());
  change = heard.next(2);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->first.available);
  connection.setObserver({});
}

}  // namespace
}  // namespace ardvex::audio
