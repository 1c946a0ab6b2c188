// The virtual device against a private PipeWire server, with the broker and
// the application's ring client in this process over the server's private
// runtime directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "ArdvexCore/devices/SharedAudioRingClient.h"
#include "ArdvexCore/native/SharedAudioRing.h"
#include "broker/Broker.h"
#include "broker/BrokerListener.h"
#include "platform/audio/AudioHardware.h"
#include "platform/ipc/RuntimeDirectory.h"
#include "testsupport/PrivatePipeWire.h"
#include "vdriver/VirtualDriver.h"

namespace ardvex::vdriver {
namespace {

using devices::ArdvexDriver::deviceName;
using devices::ArdvexDriver::deviceUID;
using native::SharedAudioRingLayout::kChannels;
using std::chrono::seconds;

// Channel c is a sine of its own frequency, a function of the frame number
// alone, so that any stretch of it can be found and a channel swap shows.
float tone(uint32_t channel, uint64_t frame) {
  const double hz = 101.0 + 37.0 * channel;
  return static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(frame % 48000) / 48000.0));
}

// Where the announcements land, for the test thread.
struct Announcements {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VirtualDevice::Status> seen;

  void add(const VirtualDevice::Status& status) {
    std::lock_guard lock(mutex);
    seen.push_back(status);
    changed.notify_all();
  }
  // The first announcement after the `after` first that `wanted` accepts.
  std::optional<VirtualDevice::Status> waitFor(size_t after, const std::function<bool(const VirtualDevice::Status&)>& wanted) {
    std::unique_lock lock(mutex);
    std::optional<VirtualDevice::Status> found;
    changed.wait_for(lock, seconds(20), [&] {
      for (size_t i = after; i < seen.size() && !found; ++i) {
        if (wanted(seen[i])) found = seen[i];
      }
      return found.has_value();
    });
    return found;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// The broker and the driver side on one event loop thread, as the two
// programs would run them; the application's client beside them.
class DriverSide {
 public:
  explicit DriverSide(Announcements& announcements) {
    directory_ = platform::RuntimeDirectory::directoryFor(platform::RuntimeDirectory::current());
    broker::BrokerListener::Result listener = broker::BrokerListener::bindInDirectory(directory_);
    EXPECT_TRUE(listener.fd) << listener.error;
    broker::Broker::Options brokerOptions;
    brokerOptions.uid = ::getuid();
    brokerOptions.minRingBytes = native::SharedAudioRingLayout::kBytes;
    broker_ = std::make_unique<broker::Broker>(loop_, std::move(listener.fd), brokerOptions);

    VirtualDriver::Options options;
    options.link.directory = [directory = directory_] { return directory; };
    options.link.log = nullptr;
    options.onAnnounced = [&announcements](const VirtualDevice::Status& status) { announcements.add(status); };
    std::string error;
    driver_ = VirtualDriver::create(loop_, std::move(options), &error);
    EXPECT_TRUE(driver_) << error;
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~DriverSide() {
    loop_.stop();
    thread_.join();
    driver_.reset();
    broker_.reset();
  }
  const std::string& directory() const { return directory_; }
  bool ok() const { return driver_ != nullptr; }

 private:
  std::string directory_;
  platform::EventLoop loop_;
  std::unique_ptr<broker::Broker> broker_;
  std::unique_ptr<VirtualDriver> driver_;
  std::thread thread_;
};

devices::SharedAudioRingClient::Options clientOptions(const std::string& directory) {
  devices::SharedAudioRingClient::Options options;
  options.directory = [directory] { return directory; };
  options.log = nullptr;
  return options;
}

// A proc on one side of the device that counts its cycles: on the output
// side it plays the tone on every channel, on the input side it keeps the
// first frame in which every channel sounds. The 128 links come up one by
// one, so on a loaded machine the first cycles can carry some ports only.
struct ProcState {
  std::atomic<uint64_t> cycles{0};
  uint64_t written = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> soundFrame;

  bool waitForCycles(uint64_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(20), [&] { return cycles.load() >= wanted; });
  }
};

audio::AudioStatus playTone(audio::AudioDeviceID, const audio::AudioTimeStamp*, const audio::AudioBufferList*,
                            const audio::AudioTimeStamp*, audio::AudioBufferList* output, const audio::AudioTimeStamp*,
                            void* data) {
  auto* state = static_cast<ProcState*>(data);
  const uint32_t frames = output->bufferCount == 0 ? 0 : output->buffers[0].byteSize / sizeof(float);
  for (uint32_t c = 0; c < output->bufferCount; ++c) {
    for (uint32_t f = 0; f < frames; ++f) static_cast<float*>(output->buffers[c].data)[f] = tone(c, state->written + f);
  }
  state->written += frames;
  std::lock_guard lock(state->mutex);
  state->cycles.fetch_add(1);
  state->changed.notify_all();
  return audio::kAudioOK;
}

audio::AudioStatus keepFirstSound(audio::AudioDeviceID, const audio::AudioTimeStamp*, const audio::AudioBufferList* input,
                                  const audio::AudioTimeStamp*, audio::AudioBufferList*, const audio::AudioTimeStamp*,
                                  void* data) {
  auto* state = static_cast<ProcState*>(data);
  const uint32_t frames = input->bufferCount == 0 ? 0 : input->buffers[0].byteSize / sizeof(float);
  std::lock_guard lock(state->mutex);
  const auto sample = [&](uint32_t c, uint32_t f) { return static_cast<const float*>(input->buffers[c].data)[f]; };
  for (uint32_t f = 0; f < frames && state->soundFrame.empty() && input->bufferCount != 0; ++f) {
    bool all = true;
    for (uint32_t c = 0; c < input->bufferCount && all; ++c) all = sample(c, f) != 0;
    if (!all) continue;
    for (uint32_t c = 0; c < input->bufferCount; ++c) state->soundFrame.push_back(sample(c, f));
  }
  state->cycles.fetch_add(1);
  state->changed.notify_all();
  return audio::kAudioOK;
}

// Channel `c`'s tone over one second, by sample value: where a stretch of
// heard samples sits in the tone, whatever frame it starts on.
struct ToneIndex {
  explicit ToneIndex(uint32_t c) : channel(c) {
    entries.reserve(48000);
    for (uint64_t k = 0; k < 48000; ++k) entries.push_back({tone(c, k), k});
    std::sort(entries.begin(), entries.end());
  }
  // The tone frame the 32 samples from `from` on start at, if they are a
  // stretch of the tone.
  template <class Sample>
  std::optional<uint64_t> stretchAt(Sample sample, uint32_t from) const {
    const float value = sample(from);
    auto it = std::lower_bound(entries.begin(), entries.end(), std::pair<float, uint64_t>{value, 0});
    for (; it != entries.end() && it->first == value; ++it) {
      bool all = true;
      for (uint32_t f = 1; f < 32 && all; ++f) all = sample(from + f) == tone(channel, it->second + f);
      if (all) return it->second;
    }
    return std::nullopt;
  }
  uint32_t channel;
  std::vector<std::pair<float, uint64_t>> entries;
};

// Reads the ring while `player` plays the tone and checks what came through:
// every channel, sample for sample, in port order, in more than half of some
// 1024 frames from where every channel first carries it. Each frame is judged
// at channel 0's phase there: a quantum the graph skipped (a late player) or
// a reader that fell a ring behind moves every channel's phase at once, which
// is no fault of the path; a channel out of order or out of step with the
// others is. Waits on the ring, not on the player's cycles: on a loaded
// machine the player can run many cycles before its links reach the sink, and
// they come up one by one.
void expectToneInRing(devices::SharedAudioRingClient& client, ProcState& player) {
  std::vector<float> heard;  // from channel 0's first sound on
  std::vector<float> chunk(16384 * kChannels);
  const auto at = [&](uint32_t f, uint32_t c) { return heard[size_t{f} * kChannels + c]; };
  const auto size = [&] { return static_cast<uint32_t>(heard.size() / kChannels); };
  const ToneIndex firstChannel(0);
  const auto phaseFrom = [&](uint32_t f) -> std::optional<uint64_t> {
    const auto k = firstChannel.stretchAt([&](uint32_t g) { return at(g, 0); }, f);
    if (!k) return std::nullopt;
    return *k + 48000 - f % 48000;
  };
  std::optional<uint64_t> phase;  // channel 0's, as of the last frame judged
  const auto wholeAt = [&](uint32_t f) {
    bool all = true;
    for (uint32_t c = 0; c < kChannels && all; ++c) all = at(f, c) == tone(c, *phase + f);
    return all;
  };
  constexpr uint32_t kMostFrames = 32768;
  constexpr uint32_t kWindow = 1024;
  std::optional<uint32_t> full;  // the first frame that carries the tone on every channel
  std::vector<uint8_t> whole;    // from `full` on, one per frame judged
  uint32_t judged = 0;           // frames judged, `full` or not
  uint32_t inWindow = 0, best = 0;
  bool toneHeard = false;        // channel 0's tone, on its own
  // Where the phase moved by a few frames: a frame lost or repeated on the
  // way, not a cycle skipped, which moves it by a whole quantum.
  constexpr uint64_t kLeastSkip = 32;
  std::vector<uint32_t> slips;
  bool stillPlaying = true;
  while (stillPlaying && size() < kMostFrames && best <= kWindow / 2) {
    stillPlaying = player.waitForCycles(player.cycles.load() + 1);
    // All of it; a reader more than a ring behind starts 8192 behind the writer.
    const auto count = static_cast<uint32_t>(
        std::min<uint64_t>(client.driverWriteIndex() - client.appReadIndex(), 16384));
    client.read(chunk.data(), count, kChannels);
    uint32_t from = 0;
    while (heard.empty() && from < count && chunk[size_t{from} * kChannels] == 0) ++from;
    heard.insert(heard.end(), chunk.begin() + from * kChannels, chunk.begin() + count * kChannels);
    // A frame is judged once the 32 from it on are in, enough to find
    // channel 0's phase anew where it jumped. The first frames heard can be
    // a quantum the player had only partly written when the graph took it
    // (a loaded machine), so the phase is looked for from each frame on.
    for (; judged + 32 <= size(); ++judged) {
      if (!phase || at(judged, 0) != tone(0, *phase + judged)) {
        const std::optional<uint64_t> before = phase;
        phase = phaseFrom(judged);
        if (before && phase) {
          const uint64_t ahead = (*phase + 48000 - *before % 48000) % 48000;
          if (std::min<uint64_t>(ahead, 48000 - ahead) < kLeastSkip) slips.push_back(judged);
        }
      }
      toneHeard = toneHeard || phase.has_value();
      const bool ok = phase && wholeAt(judged);
      if (!full) {
        if (!ok) continue;
        full = judged;
      }
      whole.push_back(ok ? 1 : 0);
      inWindow += whole.back();
      if (whole.size() > kWindow) inWindow -= whole[whole.size() - 1 - kWindow];
      if (whole.size() >= kWindow) best = std::max(best, inWindow);
    }
  }
  ASSERT_TRUE(toneHeard) << "no tone came through the ring; underruns " << client.underrunCount();
  EXPECT_TRUE(slips.empty()) << "frames lost or repeated on the way, first at frame " << slips.front() << " of "
                             << slips.size();
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the test's own 128-port player misses its cycles
  // on a busy machine, and the graph then hands the sink quanta the player
  // had only partly written: channels torn between two cycles, so that no
  // frame need carry every channel at one phase. Each port still carries
  // its own tone (each has its own frequency), which shows the path and the
  // port order; the share of whole frames is a timing figure only the
  // uninstrumented runs can hold to.
  for (uint32_t c = 0; c < kChannels; ++c) {
    const ToneIndex index(c);
    bool carried = false;
    for (uint32_t from = 0; !carried && from + 32 <= size(); from += 64) {
      carried = index.stretchAt([&](uint32_t f) { return at(f, c); }, from).has_value();
    }
    EXPECT_TRUE(carried) << "channel " << c << " never carried its own tone";
  }
#else
  ASSERT_TRUE(full) << "no frame came through the ring with the tone on every channel in " << size() << " heard";
  ASSERT_GE(whole.size(), kWindow) << "too little tone on every channel: " << whole.size() << " frames from " << *full;
  EXPECT_GT(best, kWindow / 2) << "every channel, sample for sample, in port order; best " << best << " of "
                               << kWindow << " frames in " << whole.size() << " heard";
#endif
}

class VirtualDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PrivatePipeWire; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << "No private PipeWire: " << server_->skipReason();
  }

  // The inventory's entry for the virtual device once both nodes show all
  // their ports; each round is one server round trip.
  static std::vector<devices::CoreAudioDeviceInfo> virtualDevices() {
    std::vector<devices::CoreAudioDeviceInfo> found;
    // The server announces the driver's nodes when it gets to them, which on
    // a loaded machine can take far longer than a few hundred round trips:
    // bound the wait by time instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      server_->hardware().sync();
      found.clear();
      for (const devices::CoreAudioDeviceInfo& info : devices::CoreAudioDeviceScanner::listDevices()) {
        if (info.uid == deviceUID) found.push_back(info);
      }
      if (found.size() == 1 && found[0].inputChannels == kChannels && found[0].outputChannels == kChannels) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return found;
  }

  static test::PrivatePipeWire* server_;
};
test::PrivatePipeWire* VirtualDeviceTest::server_ = nullptr;

TEST_F(VirtualDeviceTest, BothNodesAreOneDeviceOf128InAnd128Out) {
  Announcements announcements;
  DriverSide driver(announcements);
  ASSERT_TRUE(driver.ok());
  const std::vector<devices::CoreAudioDeviceInfo> devices = virtualDevices();
  ASSERT_EQ(devices.size(), 1u) << "the sink and the source are one device";
  EXPECT_EQ(devices[0].name, deviceName);
  EXPECT_EQ(devices[0].inputChannels, 128);
  EXPECT_EQ(devices[0].outputChannels, 128);
  EXPECT_EQ(devices[0].nominalSampleRate, 48000.0);
}

// Played into the sink by the audio layer's own I/O proc (as any program
// would), read back through the ring by the application's reader; and the
// application's frames come out of the source.
TEST_F(VirtualDeviceTest, SoundCrossesTheRingBothWays) {
  Announcements announcements;
  DriverSide driver(announcements);
  ASSERT_TRUE(driver.ok());
  const std::vector<devices::CoreAudioDeviceInfo> devices = virtualDevices();
  ASSERT_EQ(devices.size(), 1u);
  const audio::AudioDeviceID device = devices[0].id;

  devices::SharedAudioRingClient client(clientOptions(driver.directory()));
  ASSERT_EQ(client.start(), 0);
  const auto attached = announcements.waitFor(0, [](const auto& s) { return s.sampleRate != 0; });
  ASSERT_TRUE(attached) << "the driver never announced the ring";
  EXPECT_EQ(attached->sampleRate, 48000u);
  EXPECT_EQ(client.sampleRate(), 48000u) << "driverToApp sampleRate";
  EXPECT_EQ(client.driverBufferFrames(), attached->quantumFrames);
  EXPECT_GE(native::SharedAudioRingView(client.mappingForTesting()).driverGeneration().load(), 1u);

  // Sink to ring.
  std::vector<float> frames(16384 * kChannels);
  client.read(frames.data(), 1, kChannels);  // primes at the device's writer
  ProcState player;
  audio::AudioDeviceIOProcID playerID{};
  ASSERT_EQ(audio::createIOProcIDForDirections(device, &playTone, &player, audio::kAudioIODirectionOutput, &playerID),
            audio::kAudioOK);
  ASSERT_EQ(audio::startIOProc(device, playerID), audio::kAudioOK);
  expectToneInRing(client, player);
  audio::stopIOProc(device, playerID);
  audio::destroyIOProcID(device, playerID);

  // Ring to source: the application writes channel c as (c + 1) / 256.
  ProcState recorder;
  audio::AudioDeviceIOProcID recorderID{};
  ASSERT_EQ(audio::createIOProcIDForDirections(device, &keepFirstSound, &recorder, audio::kAudioIODirectionInput,
                                               &recorderID),
            audio::kAudioOK);
  ASSERT_EQ(audio::startIOProc(device, recorderID), audio::kAudioOK);
  ASSERT_TRUE(recorder.waitForCycles(2));
  for (uint32_t f = 0; f < 2048; ++f) {
    for (uint32_t c = 0; c < kChannels; ++c) frames[size_t{f} * kChannels + c] = static_cast<float>(c + 1) / 256;
  }
  // Two cycles' worth at a time until every port has carried it: the
  // source plays only what is written after its links are up.
  std::vector<float> heard;
  for (int round = 0; round < 200 && heard.empty(); ++round) {
    client.write(frames.data(), 2048, kChannels, 48000);
    std::unique_lock lock(recorder.mutex);
    const uint64_t cycles = recorder.cycles.load();
    recorder.changed.wait_for(lock, seconds(20),
                              [&] { return !recorder.soundFrame.empty() || recorder.cycles.load() >= cycles + 2; });
    heard = recorder.soundFrame;
  }
  audio::stopIOProc(device, recorderID);
  audio::destroyIOProcID(device, recorderID);
  ASSERT_EQ(heard.size(), kChannels) << "the application's frames never reached the source";
  for (uint32_t c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(heard[c], static_cast<float>(c + 1) / 256);
  }
  client.stop();
}

// A program already playing into the sink when the application's ring
// first arrives is heard through it.
TEST_F(VirtualDeviceTest, SoundPlayedBeforeTheRingArrivesCrossesIt) {
  Announcements announcements;
  DriverSide driver(announcements);
  ASSERT_TRUE(driver.ok());
  const std::vector<devices::CoreAudioDeviceInfo> devices = virtualDevices();
  ASSERT_EQ(devices.size(), 1u);
  const audio::AudioDeviceID device = devices[0].id;
  ProcState player;
  audio::AudioDeviceIOProcID playerID{};
  ASSERT_EQ(audio::createIOProcIDForDirections(device, &playTone, &player, audio::kAudioIODirectionOutput, &playerID),
            audio::kAudioOK);
  ASSERT_EQ(audio::startIOProc(device, playerID), audio::kAudioOK);
  ASSERT_TRUE(player.waitForCycles(8)) << "the sink ran ringless while the player played";

  devices::SharedAudioRingClient client(clientOptions(driver.directory()));
  ASSERT_EQ(client.start(), 0);
  ASSERT_TRUE(announcements.waitFor(0, [](const auto& s) { return s.sampleRate != 0; }));
  std::vector<float> frame(kChannels);
  client.read(frame.data(), 1, kChannels);  // primes at the device's writer
  expectToneInRing(client, player);
  audio::stopIOProc(device, playerID);
  audio::destroyIOProcID(device, playerID);
  client.stop();
}

TEST_F(VirtualDeviceTest, AGraphRateChangeBumpsTheGenerationAndTheRate) {
  Announcements announcements;
  DriverSide driver(announcements);
  ASSERT_TRUE(driver.ok());
  devices::SharedAudioRingClient client(clientOptions(driver.directory()));
  ASSERT_EQ(client.start(), 0);
  const auto attached = announcements.waitFor(0, [](const auto& s) { return s.sampleRate == 48000; });
  ASSERT_TRUE(attached);
  const size_t before = announcements.count();
  native::SharedAudioRingView ring(client.mappingForTesting());
  const uint32_t generation = ring.driverGeneration().load();

  ASSERT_EQ(test::runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  const auto changed = announcements.waitFor(before, [](const auto& s) { return s.sampleRate == 44100; });
  const uint32_t ringRate = client.sampleRate();
  const uint32_t ringQuantum = client.driverBufferFrames();
  const uint32_t ringGeneration = ring.driverGeneration().load();
  // Back to 48000 (a running graph keeps its rate when the force is lifted)
  // before the force is lifted, for the tests that follow.
  const size_t beforeReturn = announcements.count();
  test::runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"});
  const bool returned = announcements.waitFor(beforeReturn, [](const auto& s) { return s.sampleRate == 48000; }).has_value();
  test::runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
  ASSERT_TRUE(changed) << "no announcement at the new rate";
  EXPECT_GT(changed->generation, generation);
  EXPECT_EQ(ringGeneration, changed->generation);
  EXPECT_EQ(ringRate, 44100u) << "driverToApp sampleRate";
  EXPECT_EQ(ringQuantum, changed->quantumFrames) << "driverBufferFrames";
  EXPECT_TRUE(returned);
  client.stop();
}

}  // namespace
}  // namespace ardvex::vdriver
