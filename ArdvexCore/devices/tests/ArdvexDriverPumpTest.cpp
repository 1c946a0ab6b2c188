#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"
#include "ArdvexCore/devices/ArdvexDriverReceivePump.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::devices {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ring as the pump sees it: a device that writes whenever asked, and a
// record of every call.
class FakeDriverTransport final : public DriverTransport {
 public:
  bool start() override { return true; }
  void stop() override {}
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) override {
    writes.push_back({frameCount, channelCount, sampleRate});
    if (keepWritten) written.assign(frames, frames + static_cast<size_t>(frameCount) * channelCount);
    return frameCount;
  }
  // Every sample of frame f of a read holds 0.25, or with `numberedReads`
  // the frame's place in the device's ring.
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) override {
    reads.push_back(frameCount);
    for (uint32_t f = 0; f < frameCount; ++f) {
      std::fill_n(frames + static_cast<size_t>(f) * channelCount, channelCount,
                  numberedReads ? static_cast<float>(readIndex + f) : 0.25f);
    }
    readIndex += frameCount;
    return frameCount;
  }
  bool isConnected() const override { return true; }
  uint32_t driverSampleRate() const override { return rate; }
  uint32_t driverBufferFrames() const override { return bufferFrames; }
  uint64_t driverWriteIndex() const override { return writeIndex; }
  uint64_t appReadIndex() const override { return readIndex; }
  uint64_t appWriteIndex() const override { return 0; }
  uint64_t driverReadIndex() const override { return 0; }
  uint64_t underrunCount() const override { return 0; }

  struct Write {
    uint32_t frames, channels, rate;
  };
  std::vector<Write> writes;
  std::vector<uint32_t> reads;
  bool numberedReads = false;
  bool keepWritten = false;
  std::vector<float> written;  // the last write's samples, with keepWritten
  uint32_t rate = 48000;
  uint32_t bufferFrames = 0;
  uint64_t writeIndex = 0;
  uint64_t readIndex = 0;
};

struct Rendered {
  bool hadInput;
  bool hadOutput;
  int64_t frames;
};

struct PumpFixture {
  PumpFixture(bool transmit, bool receive, int64_t channels = 2)
      : cycle(transport,
              [this](const InterleavedAudioBuffer* in, InterleavedAudioBuffer* out, int64_t frames) {
                if (out) {
                  EXPECT_EQ(out->byteSize, frames * out->channels * sizeof(float));
                  EXPECT_EQ(out->data[0], 0.0f);  // handed over zeroed
                  out->data[0] = 1.0f;
                }
                if (in) {
                  EXPECT_EQ(in->byteSize, frames * in->channels * sizeof(float));
                }
                rendered.push_back({in != nullptr, out != nullptr, frames});
              },
              channels, 44100, transmit, receive, [this](uint32_t r) { rateChanges.push_back(r); }) {
    cycle.begin(now);
  }
  void passAfter(nanoseconds elapsed) {
    now += elapsed;
    cycle.pass(now);
  }
  FakeDriverTransport transport;
  std::vector<Rendered> rendered;
  std::vector<uint32_t> rateChanges;
  nanoseconds now = seconds(1000);
  ArdvexDriverPumpCycle cycle;
};

TEST(ArdvexDriverPumpCycle, MovesTheDevicesRateInTenMillisecondPasses) {
  PumpFixture pump(false, true);
  pump.passAfter(milliseconds(10));
  ASSERT_EQ(pump.transport.writes.size(), 1u);
  EXPECT_EQ(pump.transport.writes[0].frames, 480u);
  EXPECT_EQ(pump.transport.writes[0].rate, 48000u);
  for (int i = 1; i < 100; ++i) pump.passAfter(milliseconds(10));
  EXPECT_EQ(pump.cycle.produced(), 48000);
  // An uneven pass length loses nothing: the fractions accumulate.
  PumpFixture uneven(false, true);
  for (int i = 0; i < 300; ++i) uneven.passAfter(nanoseconds(3'333'333));
  EXPECT_EQ(uneven.cycle.produced(), 47999);  // 0.9999999 s x 48000, truncated
}

TEST(ArdvexDriverPumpCycle, AStallCountsAsATenthOfASecondAndIsWorkedOffInSteps) {
  PumpFixture pump(false, true);
  pump.passAfter(milliseconds(10));
  pump.passAfter(seconds(2));
  pump.passAfter(milliseconds(10));
  ASSERT_EQ(pump.transport.writes.size(), 3u);
  EXPECT_EQ(pump.transport.writes[1].frames, 4096u);    // 4800 due, clamped
  EXPECT_EQ(pump.transport.writes[2].frames, 704u + 480u);
}

// A late pass moves up to 4096 frames, more than the engine takes in one
// call (2880: it renders and captures no more, whatever it is handed). Every
// captured frame must still reach the engine once, in order, and every frame
// played must be one the engine rendered. Handed over in one call, the
// frames beyond 2880 were lost (capture) or went out as silence (playback).
TEST(ArdvexDriverPumpCycle, ALatePassReachesTheEngineWhole) {
  constexpr int64_t kEngineTakes = engine::CoreAudioPCMBridge::kMaxFrames;
  for (const bool transmit : {true, false}) {
    SCOPED_TRACE(transmit ? "transmit" : "receive");
    FakeDriverTransport transport;
    transport.numberedReads = transport.keepWritten = true;
    transport.writeIndex = 1'000'000;
    std::vector<float> captured;  // channel 0 of every frame the engine took
    float rendered = 0;
    ArdvexDriverPumpCycle cycle(
        transport,
        [&](const InterleavedAudioBuffer* in, InterleavedAudioBuffer* out, int64_t frames) {
          const int64_t taken = std::min(frames, kEngineTakes);
          if (in) {
            for (int64_t f = 0; f < taken; ++f) captured.push_back(in->data[f * in->channels]);
          }
          if (out) {
            rendered += 1;  // each call's frames carry the call's number
            for (int64_t f = 0; f < taken * out->channels; ++f) out->data[f] = rendered;
          }
        },
        2, 48000, transmit, !transmit, nullptr);
    nanoseconds now = seconds(1000);
    cycle.begin(now);
    now += seconds(2);
    cycle.pass(now);
    ASSERT_EQ(cycle.produced(), ArdvexDriverPumpCycle::kMaxFramesPerPass);
    if (transmit) {
      ASSERT_EQ(captured.size(), 4096u);
      for (size_t f = 0; f < captured.size(); ++f) ASSERT_EQ(captured[f], static_cast<float>(f)) << f;
    } else {
      ASSERT_EQ(transport.written.size(), 2u * 4096);
      float previous = 0;
      for (size_t f = 0; f < 4096; ++f) {
        const float call = transport.written[2 * f + 1];
        ASSERT_NE(call, 0.0f) << "frame " << f << " played as silence";
        ASSERT_GE(call, previous) << f;
        previous = call;
      }
    }
  }
}

TEST(ArdvexDriverPumpCycle, UsesItsOwnRateWhenTheDeviceReportsNone) {
  PumpFixture pump(false, true);
  pump.transport.rate = 0;
  pump.passAfter(milliseconds(10));
  EXPECT_EQ(pump.transport.writes.at(0).frames, 441u);
  EXPECT_EQ(pump.transport.writes.at(0).rate, 44100u);
}

TEST(ArdvexDriverPumpCycle, TransmitSideKeepsBehindTheDevicesWriter) {
  struct Case {
    uint32_t bufferFrames;
    int64_t keepBack;
  };
  const Case cases[] = {{0, 1024}, {256, 1024}, {511, 1024}, {512, 1024}, {1024, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferFrames);
    EXPECT_EQ(ArdvexDriverPumpCycle::keepBack(c.bufferFrames), c.keepBack);
    PumpFixture pump(true, false);
    pump.transport.bufferFrames = c.bufferFrames;
    pump.transport.readIndex = 10000;
    // Nothing beyond keepBack yet: no read, no render.
    pump.transport.writeIndex = 10000 + static_cast<uint64_t>(c.keepBack);
    pump.passAfter(milliseconds(10));
    EXPECT_TRUE(pump.transport.reads.empty());
    EXPECT_EQ(pump.cycle.produced(), 480);  // the pace holds without audio
    // 100 frames beyond: exactly those are read and rendered.
    pump.transport.writeIndex += 100;
    pump.passAfter(milliseconds(10));
    ASSERT_EQ(pump.transport.reads.size(), 1u);
    EXPECT_EQ(pump.transport.reads[0], 100u);
    EXPECT_EQ(pump.transport.writeIndex - pump.transport.readIndex, static_cast<uint64_t>(c.keepBack));
    ASSERT_EQ(pump.rendered.size(), 1u);
    EXPECT_TRUE(pump.rendered[0].hadInput);
    EXPECT_FALSE(pump.rendered[0].hadOutput);
    // Plenty waiting: at most the frames due.
    pump.transport.writeIndex += 5000;
    pump.passAfter(milliseconds(10));
    EXPECT_EQ(pump.transport.reads.back(), 480u);
  }
}

TEST(ArdvexDriverPumpCycle, OnlyTheChosenSidesTouchTheRing) {
  PumpFixture receiveOnly(false, true);
  receiveOnly.transport.writeIndex = 100000;
  receiveOnly.passAfter(milliseconds(10));
  EXPECT_TRUE(receiveOnly.transport.reads.empty());
  ASSERT_EQ(receiveOnly.rendered.size(), 1u);
  EXPECT_FALSE(receiveOnly.rendered[0].hadInput);

  PumpFixture neither(false, false);
  neither.passAfter(milliseconds(10));
  EXPECT_TRUE(neither.rendered.empty());
  EXPECT_TRUE(neither.transport.writes.empty());
  EXPECT_EQ(neither.cycle.produced(), 480);
}

// Each change of the driver's rate is reported once, measured from the
// pump's own rate (44100 here): a driver already at another rate before the
// first pass is a change too, or the engine would stay at the pump's rate.
TEST(ArdvexDriverPumpCycle, ReportsEachRateChangeOnceFromThePumpsOwnRate) {
  struct Case {
    const char* name;
    std::vector<uint32_t> driverRates;  // one per pass
    std::vector<uint32_t> reported;
  };
  const Case cases[] = {
      {"driver at the pump's rate", {44100, 44100, 44100}, {}},
      {"driver at another rate from the start (regression)", {48000, 48000, 48000}, {48000}},
      {"change while running", {44100, 48000, 48000, 96000}, {48000, 96000}},
      {"no driver rate, then one", {0, 0, 48000}, {48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture pump(false, true);
    for (uint32_t rate : c.driverRates) {
      pump.transport.rate = rate;
      pump.passAfter(milliseconds(10));
    }
    EXPECT_EQ(pump.rateChanges, c.reported);
    EXPECT_EQ(pump.transport.writes.back().rate, c.driverRates.back() != 0 ? c.driverRates.back() : 44100u);
  }
}

TEST(ArdvexDriverPumpCycle, APassAllocatesNothing) {
  PumpFixture pump(true, true, 128);
  pump.transport.writeIndex = 100000;
  pump.passAfter(milliseconds(10));  // the fake's own records may grow here
  pump.transport.writes.reserve(16);
  pump.transport.reads.reserve(16);
  pump.rendered.reserve(16);
  test::AllocationCounter counter;
  pump.passAfter(milliseconds(10));
  EXPECT_EQ(counter.count(), 0u);
}

// The thread around the cycle: one thread however often it is started, and
// stop returns only once the loop is over, so the ring can go right after.
TEST(ArdvexDriverReceivePump, StartsOneThreadAndStopWaitsForIt) {
  FakeDriverTransport transport;
  std::mutex mutex;
  std::condition_variable rendered;
  std::set<std::thread::id> threads;
  std::atomic<bool> stopped{false};
  std::atomic<bool> renderedAfterStop{false};
  DriverPumpOptions options;
  options.transport = &transport;
  std::atomic<int64_t> clock{0};
  options.now = [&clock] { return nanoseconds(clock.fetch_add(10'000'000)); };  // 10 ms per reading
  ArdvexDriverReceivePump pump(
      [&](const InterleavedAudioBuffer*, InterleavedAudioBuffer*, int64_t) {
        if (stopped.load()) renderedAfterStop.store(true);
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        rendered.notify_all();
      },
      2, 48000, false, true, nullptr, options);
  pump.start();
  pump.start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(rendered.wait_for(lock, seconds(30), [&] { return !threads.empty(); }));
  }
  pump.stop();
  stopped.store(true);
  EXPECT_FALSE(pump.isRunning());
  EXPECT_FALSE(renderedAfterStop.load());
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace ardvex::devices
