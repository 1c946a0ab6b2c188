#include "platform/audio/PipeWireAudioHardware.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <pipewire/filter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/DispatchQueue.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::audio {
namespace {

using test::PrivatePipeWire;
using test::runToEnd;
using test::linksLeaving;
using test::waitForFile;
using test::NodeMaker;
using test::TestFilter;
using test::TestPlaybackStream;
using test::kRate;
using test::tone;


// Interleaved frames from the capture unit's thread to the playback unit's,
// one writer and one reader. Playback starts once `prefill` frames wait,
// so that two graphs cycling out of phase never run it dry.
class FrameRing {
 public:
  FrameRing(uint32_t channels, size_t prefill) : channels_(channels), prefill_(prefill), samples_(kFrames * channels) {}
  void push(const float* frames, uint32_t count) {
    const size_t head = head_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < size_t{count} * channels_; ++i) samples_[(head * channels_ + i) % samples_.size()] = frames[i];
    head_.store(head + count, std::memory_order_release);
  }
  void pop(float* frames, uint32_t count) {
    const size_t head = head_.load(std::memory_order_acquire);
    if (!primed_ && head - tail_ < prefill_) return;  // the caller's buffer is already silent
    primed_ = true;
    const size_t available = std::min<size_t>(count, head - tail_);
    for (size_t i = 0; i < available * channels_; ++i) frames[i] = samples_[(tail_ * channels_ + i) % samples_.size()];
    tail_ += available;
  }

 private:
  static constexpr size_t kFrames = 1 << 16;
  const uint32_t channels_;
  const size_t prefill_;
  std::vector<float> samples_;
  std::atomic<size_t> head_{0};
  size_t tail_ = 0;
  bool primed_ = false;
};

AudioStreamBasicDescription floatFormat(uint32_t channels) {
  return {kRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4 * channels, 1,
          4 * channels, channels, 32, 0};
}

// A device unit on one side of `device`, made through the component
// registry as the engine makes it.
std::unique_ptr<AudioUnit> makeUnit(AudioDeviceID device, bool capture, uint32_t channels, AURenderCallbackStruct callback,
                                    AudioStatus* initialized, uint32_t maxFramesPerSlice = 0) {
  const auto component = audioComponentFindNext(nullptr, kHALOutputComponentDescription);
  std::unique_ptr<AudioUnit> unit;
  if (!component || audioComponentInstanceNew(*component, &unit) != kAudioOK || !unit) return nullptr;
  const uint32_t on = 1;
  const uint32_t off = 0;
  const AudioStreamBasicDescription format = floatFormat(channels);
  unit->setProperty(AudioUnitProperty::kEnableIO, AudioUnitScope::input, 1, capture ? &on : &off, 4);
  unit->setProperty(AudioUnitProperty::kEnableIO, AudioUnitScope::output, 0, capture ? &off : &on, 4);
  unit->setProperty(AudioUnitProperty::kCurrentDevice, AudioUnitScope::global, 0, &device, 4);
  if (maxFramesPerSlice != 0) {
    unit->setProperty(AudioUnitProperty::kMaximumFramesPerSlice, AudioUnitScope::global, 0, &maxFramesPerSlice, 4);
  }
  unit->setProperty(AudioUnitProperty::kStreamFormat, capture ? AudioUnitScope::output : AudioUnitScope::input,
                    capture ? 1 : 0, &format, sizeof format);
  unit->setProperty(capture ? AudioUnitProperty::kSetInputCallback : AudioUnitProperty::kSetRenderCallback,
                    capture ? AudioUnitScope::global : AudioUnitScope::input, 0, &callback, sizeof callback);
  *initialized = unit->initialize();
  return unit;
}

// What the capture unit's callback needs: the unit to render from, where
// the frames go, and a buffer for one slice.
struct CaptureTarget {
  AudioUnit* unit = nullptr;
  FrameRing* ring = nullptr;
  std::vector<float>* scratch = nullptr;
  uint32_t channels = 0;
  std::atomic<uint32_t> largestSlice{0};
  // What a failed wait for sound reports: slices served, and the most
  // channels any slice's first frame carried.
  std::atomic<uint32_t> slices{0};
  std::atomic<uint32_t> mostSounding{0};
  std::atomic<bool> failed{false};
  // The first frame of the latest slice with sound on every channel, for
  // the test thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> soundFrame;
};

AudioStatus captureSlice(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, uint32_t bus,
                         uint32_t frames, AudioBufferList*) {
  auto* target = static_cast<CaptureTarget*>(refCon);
  if (frames > target->largestSlice.load(std::memory_order_relaxed)) {
    target->largestSlice.store(frames, std::memory_order_relaxed);
  }
  AudioBuffer buffer{target->channels, frames * target->channels * 4, target->scratch->data()};
  AudioBufferList list{1, &buffer};
  if (target->unit->render(flags, time, bus, frames, &list) != kAudioOK) {
    target->failed.store(true, std::memory_order_relaxed);
    return kAudioOK;
  }
  if (target->ring != nullptr) target->ring->push(target->scratch->data(), frames);
  // Sound on every channel: the ports' links come up one by one, so the
  // first cycles after the start may still miss some.
  const auto first = target->scratch->begin();
  target->slices.fetch_add(1, std::memory_order_relaxed);
  const auto sounding = static_cast<uint32_t>(
      frames == 0 ? 0 : std::count_if(first, first + target->channels, [](float sample) { return sample != 0; }));
  if (sounding > target->mostSounding.load(std::memory_order_relaxed)) {
    target->mostSounding.store(sounding, std::memory_order_relaxed);
  }
  if (frames > 0 && sounding == target->channels) {
    std::lock_guard lock(target->mutex);
    target->soundFrame.assign(target->scratch->begin(), target->scratch->begin() + target->channels);
    target->changed.notify_all();
  }
  return kAudioOK;
}

AudioStatus playSlice(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                      AudioBufferList* ioData) {
  static_cast<FrameRing*>(refCon)->pop(static_cast<float*>(ioData->buffers[0].data), frames);
  return kAudioOK;
}

std::optional<AudioDeviceID> findByUID(const std::string& uid) {
  for (const AudioDeviceID id : AudioDeviceRegistry::shared().deviceIDs()) {
    if (getStringProperty(id, globalProperty(AudioDeviceProperty::kDeviceUID)) == uid) return id;
  }
  return std::nullopt;
}

uint32_t channels(AudioDeviceID id, AudioPropertyScope scope) {
  uint32_t size = 0;
  getPropertyDataSize(id, {AudioDeviceProperty::kStreamConfiguration, scope, 0}, &size);
  return size / sizeof(uint32_t);
}

// One notification of a listener, handed to the test thread. The count
// lives as long as the last block that may still run: a call already on the
// listeners' queue when the listener is removed runs after the removal,
// maybe after this object's scope has ended.
class Notified {
 public:
  bool waitFor(int wanted) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->count >= wanted; });
  }
  int seen() {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
  }
  AudioPropertyListenerBlock block() {
    return [shared = shared_](uint32_t, const AudioPropertyAddress*) {
      std::lock_guard lock(shared->mutex);
      ++shared->count;
      shared->changed.notify_all();
    };
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class PipeWireAudioHardwareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The caller's own state folder, which the private session manager must
    // leave alone: what it remembers there is read by the caller's desktop
    // session and by the next private server.
    char folder[] = "/tmp/ardvex-caller-state-XXXXXX";
    callerState_ = mkdtemp(folder);
    setenv("XDG_STATE_HOME", callerState_.c_str(), 1);
    server_ = new PrivatePipeWire;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(callerState_);
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << "No private PipeWire: " << server_->skipReason();
  }

  void waitForChannels(AudioDeviceID id, AudioPropertyScope scope, uint32_t wanted) {
    Notified changed;
    AudioPropertyListenerID listener{};
    const AudioPropertyAddress address{AudioDeviceProperty::kStreamConfiguration, scope, 0};
    addPropertyListener(id, address, queue_, changed.block(), &listener);
    for (int seen = 0; channels(id, scope) < wanted && seen < 50; ++seen) {
      server_->hardware().sync();
      changed.waitFor(seen + 1);
    }
    removePropertyListener(id, address, listener);
  }

  // The device of that UID once it shows `channels` on `scope`; 0 if never.
  AudioDeviceID waitForDevice(const std::string& uid, AudioPropertyScope scope, uint32_t wanted) {
    std::optional<AudioDeviceID> id;
    for (int round = 0; !id && round < 200; ++round) {
      server_->hardware().sync();
      id = findByUID(uid);
    }
    if (!id) return kAudioDeviceUnknown;
    waitForChannels(*id, scope, wanted);
    return channels(*id, scope) == wanted ? *id : kAudioDeviceUnknown;
  }

  static PrivatePipeWire* server_;
  static std::filesystem::path callerState_;
  platform::DispatchQueue queue_{"Ardvex.Test.Listeners"};
};
PrivatePipeWire* PipeWireAudioHardwareTest::server_ = nullptr;
std::filesystem::path PipeWireAudioHardwareTest::callerState_;

TEST_F(PipeWireAudioHardwareTest, InventoryFollowsNodesDefaultsRateAndRemoval) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  Notified listChanged;
  AudioPropertyListenerID listID{};
  ASSERT_EQ(addPropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices), queue_,
                                listChanged.block(), &listID),
            kAudioOK);
  // What a reader of the list finds at each of its notifications: the
  // source's capture channels, which come after the source is listed.
  Notified listedWithChannels;
  AudioPropertyListenerID readerID{};
  ASSERT_EQ(addPropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices), queue_,
                                [&, count = listedWithChannels.block()](uint32_t object, const AudioPropertyAddress* a) {
                                  const auto found = findByUID("ardvex-test-source");
                                  if (found && channels(*found, AudioPropertyScope::input) == 4) count(object, a);
                                },
                                &readerID),
            kAudioOK);
  maker.nullDevice("ardvex-test-sink", "Audio/Sink", 2);
  maker.nullDevice("ardvex-test-source", "Audio/Source/Virtual", 4);
  maker.nullDevice("ardvex-test-other", "Audio/Sink", 2);
  ASSERT_TRUE(listChanged.waitFor(3));
  server_->hardware().sync();
  server_->hardware().sync();

  const auto sink = findByUID("ardvex-test-sink");
  const auto source = findByUID("ardvex-test-source");
  ASSERT_TRUE(sink && source);
  // The session manager gives the null devices their ports a moment later.
  waitForChannels(*sink, AudioPropertyScope::output, 2);
  waitForChannels(*source, AudioPropertyScope::input, 4);
  EXPECT_EQ(getStringProperty(*sink, globalProperty(AudioDeviceProperty::kObjectName)), "ardvex-test-sink description");
  EXPECT_EQ(channels(*sink, AudioPropertyScope::output), 2u);
  EXPECT_EQ(channels(*sink, AudioPropertyScope::input), 0u) << "monitor ports are not input channels";
  EXPECT_EQ(channels(*source, AudioPropertyScope::input), 4u) << "a virtual source's capture ports are its channels";
  EXPECT_EQ(channels(*source, AudioPropertyScope::output), 4u);
  EXPECT_TRUE(listedWithChannels.waitFor(1)) << "the list's listeners never heard of the source's channels";
  removePropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices), readerID);
  double rate = 0;
  uint32_t size = sizeof rate;
  EXPECT_EQ(getPropertyData(*sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), &size, &rate), kAudioOK);
  EXPECT_EQ(rate, 48000);

  // The default output follows the session's metadata. The choice is written
  // where a user's choice goes, so the session manager, which recomputes the
  // effective default whenever nodes come and go, settles on it rather than
  // racing a direct write; the registry must then follow to that device.
  Notified defaultChanged;
  AudioPropertyListenerID defaultID{};
  addPropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDefaultOutputDevice), queue_,
                      defaultChanged.block(), &defaultID);
  for (const char* name : {"ardvex-test-other", "ardvex-test-sink"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(runToEnd({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                        std::string(R"({"name":")") + name + R"("})", "Spa:String:JSON"}),
              0);
    const auto wanted = findByUID(name);
    ASSERT_TRUE(wanted);
    const auto current = [] {
      return AudioDeviceRegistry::shared().defaultDevice(AudioHardwareProperty::kDefaultOutputDevice);
    };
    while (current() != *wanted) {
      const int seen = defaultChanged.seen();
      if (current() == *wanted || !defaultChanged.waitFor(seen + 1)) break;
    }
    EXPECT_EQ(current(), *wanted);
  }
  // The session manager remembers the chosen default in the private state
  // folder, never in the caller's.
  const auto privateState = server_->stateDirectory();
  EXPECT_TRUE(waitForFile(privateState, "wireplumber", 10) &&
              waitForFile(privateState / "wireplumber", "default-nodes", 10));
  EXPECT_FALSE(std::filesystem::exists(callerState_ / "wireplumber"));

  // A forced graph rate reaches every device as 'nsrt'.
  Notified rateChanged;
  AudioPropertyListenerID rateID{};
  ASSERT_EQ(addPropertyListener(*sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), queue_,
                                rateChanged.block(), &rateID),
            kAudioOK);
  ASSERT_EQ(runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  ASSERT_TRUE(rateChanged.waitFor(1));
  size = sizeof rate;
  getPropertyData(*sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), &size, &rate);
  EXPECT_EQ(rate, 44100);
  runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});

  // Removal: 'livn', then the device is out of the list.
  Notified gone;
  AudioPropertyListenerID goneID{};
  ASSERT_EQ(addPropertyListener(*source, globalProperty(AudioDeviceProperty::kDeviceIsAlive), queue_, gone.block(),
                                &goneID),
            kAudioOK);
  ASSERT_EQ(runToEnd({"pw-cli", "destroy", "ardvex-test-source"}), 0);
  ASSERT_TRUE(gone.waitFor(1));
  EXPECT_FALSE(findByUID("ardvex-test-source"));
  EXPECT_FALSE(hasProperty(*source, globalProperty(AudioDeviceProperty::kDeviceIsAlive)));
  runToEnd({"pw-cli", "destroy", "ardvex-test-sink"});
  runToEnd({"pw-cli", "destroy", "ardvex-test-other"});
  removePropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices), listID);
  removePropertyListener(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDefaultOutputDevice), defaultID);
  removePropertyListener(*sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), rateID);
}


// Round trips asked for on several threads at once all come back: each
// waits with the loop released, and an answer to one must not hide
// another's (two engines restarting their units at once do this).
TEST_F(PipeWireAudioHardwareTest, ConcurrentRoundTripsAllComplete) {
  constexpr int kThreads = 4;
  constexpr int kTrips = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTrips; ++i) {
        if (!server_->hardware().sync()) failed.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
}

// writer → null source → capture unit → ring → playback unit → null sink →
// its monitor → reader: the tone arrives whole, sample for sample.
TEST_F(PipeWireAudioHardwareTest, ToneCrossesCaptureAndPlaybackUnitsBitIdentical) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-tone-source", "Audio/Source/Virtual", 2);
  maker.nullDevice("ardvex-tone-sink", "Audio/Sink", 2);
  maker.sync();
  const AudioDeviceID source = waitForDevice("ardvex-tone-source", AudioPropertyScope::input, 2);
  const AudioDeviceID sink = waitForDevice("ardvex-tone-sink", AudioPropertyScope::output, 2);
  ASSERT_NE(source, kAudioDeviceUnknown);
  ASSERT_NE(sink, kAudioDeviceUnknown);

  constexpr size_t kCompared = 24000;
  TestFilter writer(maker, "ardvex-tone-writer", TestFilter::Kind::toneWriter, 2);
  TestFilter reader(maker, "ardvex-tone-reader", TestFilter::Kind::reader, 2, nullptr, 20 * 48000);
  for (int c = 0; c < 2; ++c) {
    const std::string n = std::to_string(c + 1);
    const std::string aux = "AUX" + std::to_string(c);
    ASSERT_EQ(runToEnd({"pw-link", "ardvex-tone-writer:out_" + n, "ardvex-tone-source:input_" + aux}), 0);
    ASSERT_EQ(runToEnd({"pw-link", "ardvex-tone-sink:monitor_" + aux, "ardvex-tone-reader:in_" + n}), 0);
  }

  FrameRing ring(2, 4096);
  std::vector<float> scratch(2 * 256);
  CaptureTarget target;
  target.ring = &ring;
  target.scratch = &scratch;
  target.channels = 2;
  AudioStatus status = kAudioOK;
  auto capture = makeUnit(source, true, 2, {&captureSlice, &target}, &status, 256);
  ASSERT_TRUE(capture);
  ASSERT_EQ(status, kAudioOK);
  target.unit = capture.get();
  auto playback = makeUnit(sink, false, 2, {&playSlice, &ring}, &status);
  ASSERT_TRUE(playback);
  ASSERT_EQ(status, kAudioOK);
  ASSERT_EQ(capture->start(), kAudioOK);
  ASSERT_EQ(playback->start(), kAudioOK);

  ASSERT_TRUE(reader.waitForSound(kCompared + 64)) << "no sound reached the sink's monitor";
  EXPECT_EQ(capture->stop(), kAudioOK);
  EXPECT_EQ(playback->stop(), kAudioOK);
  EXPECT_FALSE(target.failed.load());
  EXPECT_LE(target.largestSlice.load(), 256u) << "a cycle larger than the slice limit is served in slices";

  // Every stretch of sound is a stretch of the tone, sample for sample on
  // both channels (a channel swap, a torn slice or a wrong sample breaks
  // this). A cycle some client of the graph missed under load arrives as
  // silence and may shift what follows by whole cycles: each stretch is
  // aligned on its own, and most of the window must sound.
  const size_t first = reader.firstSound();
  const auto sample = [&](uint32_t c, size_t k) { return reader.recorded(c)[first + k]; };
  // Found on both channels: channel 0's tone alone repeats every half
  // second, and a writer that ran that long before its sound arrived would
  // be placed half a second off, where channel 1 no longer agrees.
  const auto bothMatch = [&](size_t k, uint64_t frame) {
    return sample(0, k) == tone(0, frame) && sample(1, k) == tone(1, frame);
  };
  const auto alignedAt = [&](size_t from, size_t count) -> std::optional<uint64_t> {
    for (uint64_t frame = 0; frame < 48000; ++frame) {
      bool all = true;
      for (size_t k = 0; k < count && all; ++k) all = bothMatch(from + k, frame + k);
      if (all) return frame;
    }
    return std::nullopt;
  };
  size_t sounding = 0;
  size_t unexplained = 0;
  std::optional<uint64_t> start;
  size_t startK = 0;
  for (size_t k = 0; k < kCompared; ++k) {
    if (start && bothMatch(k, *start + (k - startK))) {
      ++sounding;
      continue;
    }
    if (sample(0, k) == 0 && sample(1, k) == 0) continue;
    start = k + 32 <= kCompared ? alignedAt(k, 32) : std::nullopt;
    startK = k;
    if (start && bothMatch(k, *start)) {
      ++sounding;
    } else {
      ++unexplained;
    }
  }
  EXPECT_GT(sounding, kCompared / 2) << "most of the tone was lost";
  EXPECT_LT(unexplained, kCompared / 20) << "sound that is no stretch of the tone on both channels";
  runToEnd({"pw-cli", "destroy", "ardvex-tone-source"});
  runToEnd({"pw-cli", "destroy", "ardvex-tone-sink"});
}

// 128 channels, past the adapter's 64: a filter of the test posing as a
// source, each port a constant of its own, captured in port order.
TEST_F(PipeWireAudioHardwareTest, CaptureUnitTakes128ChannelsInPortOrder) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  TestFilter device(maker, "ardvex-test-128", TestFilter::Kind::constantWriter, 128, "Audio/Source");
  const AudioDeviceID id = waitForDevice("ardvex-test-128", AudioPropertyScope::input, 128);
  ASSERT_NE(id, kAudioDeviceUnknown);

  std::vector<float> scratch(128 * 1156);
  CaptureTarget target;
  target.scratch = &scratch;
  target.channels = 128;
  AudioStatus status = kAudioOK;
  auto capture = makeUnit(id, true, 128, {&captureSlice, &target}, &status);
  ASSERT_TRUE(capture);
  ASSERT_EQ(status, kAudioOK);
  target.unit = capture.get();
  ASSERT_EQ(capture->start(), kAudioOK);
  std::vector<float> frame;
  {
    std::unique_lock lock(target.mutex);
    ASSERT_TRUE(target.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !target.soundFrame.empty(); }))
        << "no slice with sound on all 128 channels in " << target.slices.load() << "; at most "
        << target.mostSounding.load() << " sounding";
    frame = target.soundFrame;
  }
  EXPECT_EQ(capture->stop(), kAudioOK);
  ASSERT_EQ(frame.size(), 128u);
  for (uint32_t c = 0; c < 128; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(frame[c], static_cast<float>(c + 1) / 256.0f);
  }
}

// Failures the engine reports by number: a side without ports, and a device
// that went away between initialising and starting.
TEST_F(PipeWireAudioHardwareTest, UnitsRefuseMissingSidesAndVanishedDevices) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-fail-sink", "Audio/Sink", 2);
  maker.sync();
  const AudioDeviceID sink = waitForDevice("ardvex-fail-sink", AudioPropertyScope::output, 2);
  ASSERT_NE(sink, kAudioDeviceUnknown);
  CaptureTarget target;
  AudioStatus status = kAudioOK;
  auto capture = makeUnit(sink, true, 2, {&captureSlice, &target}, &status);
  EXPECT_EQ(status, kAudioUnitErr_CannotDoInCurrentContext) << "a sink has no capture channels";
  FrameRing ring(2, 0);
  auto playback = makeUnit(sink, false, 2, {&playSlice, &ring}, &status);
  ASSERT_EQ(status, kAudioOK);
  ASSERT_EQ(runToEnd({"pw-cli", "destroy", "ardvex-fail-sink"}), 0);
  server_->hardware().sync();
  EXPECT_EQ(playback->start(), kAudioUnitErr_InvalidPropertyValue);
}

std::vector<AudioValueRange> offeredRates(AudioDeviceID id) {
  const AudioPropertyAddress address = globalProperty(AudioDeviceProperty::kAvailableNominalSampleRates);
  uint32_t size = 0;
  if (getPropertyDataSize(id, address, &size) != kAudioOK) return {};
  std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
  getPropertyData(id, address, &size, ranges.data());
  return ranges;
}

template <class T>
std::optional<T> readGlobal(AudioDeviceID id, uint32_t selector) {
  T value{};
  uint32_t size = sizeof value;
  if (getPropertyData(id, globalProperty(selector), &size, &value) != kAudioOK) return std::nullopt;
  return value;
}

// A source with nothing playing into it still hands over buffers (of
// zeros): over a second of them says nothing. Its unit's links taken away
// behind its back leave the ports without buffers: the device's starved
// count moves and its listeners hear it.
TEST_F(PipeWireAudioHardwareTest, CaptureUnitLeftWithoutBuffersIsReportedAndASilentOneIsNot) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-silent-source", "Audio/Source/Virtual", 2);
  maker.sync();
  const AudioDeviceID source = waitForDevice("ardvex-silent-source", AudioPropertyScope::input, 2);
  ASSERT_NE(source, kAudioDeviceUnknown);
  const AudioPropertyAddress starvedAddress = globalProperty(AudioDeviceProperty::kInputStarved);
  ASSERT_EQ(readGlobal<uint32_t>(source, AudioDeviceProperty::kInputStarved), 0u);
  Notified starved;
  AudioPropertyListenerID listener{};
  ASSERT_EQ(addPropertyListener(source, starvedAddress, queue_, starved.block(), &listener), kAudioOK);

  std::vector<float> scratch(2 * 256);
  CaptureTarget target;
  target.scratch = &scratch;
  target.channels = 2;
  AudioStatus status = kAudioOK;
  auto capture = makeUnit(source, true, 2, {&captureSlice, &target}, &status, 256);
  ASSERT_TRUE(capture);
  ASSERT_EQ(status, kAudioOK);
  target.unit = capture.get();
  ASSERT_EQ(capture->start(), kAudioOK);
  // 200 slices of at most 256 frames: more than a second of silence.
  for (int round = 0; target.slices.load() < 200 && round < 1000; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(target.slices.load(), 200u) << "the unit did not run";
  server_->hardware().sync();
  EXPECT_EQ(target.mostSounding.load(), 0u) << "the source was meant to be silent";
  EXPECT_EQ(starved.seen(), 0) << "silence taken for starving";

  const std::vector<uint32_t> links = linksLeaving("ardvex-silent-source");
  ASSERT_EQ(links.size(), 2u);
  maker.destroy(links);
  EXPECT_TRUE(starved.waitFor(1)) << "a unit without buffers went unnoticed";
  EXPECT_GE(readGlobal<uint32_t>(source, AudioDeviceProperty::kInputStarved).value_or(0), 1u);
  EXPECT_EQ(capture->stop(), kAudioOK);
  removePropertyListener(source, starvedAddress, listener);
  runToEnd({"pw-cli", "destroy", "ardvex-silent-source"});
}

// The rates a sink offers come from its formats, and a rate written to it
// is the one it reports when the write returns (the whole graph moves).
TEST_F(PipeWireAudioHardwareTest, OfferedRatesAndARateWriteThatReadsBack) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-rate-sink", "Audio/Sink", 2);
  maker.sync();
  const AudioDeviceID sink = waitForDevice("ardvex-rate-sink", AudioPropertyScope::output, 2);
  ASSERT_NE(sink, kAudioDeviceUnknown);
  const auto ranges = offeredRates(sink);
  ASSERT_FALSE(ranges.empty()) << "a null sink offers its formats' rates";
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                            [&](const AudioValueRange& r) { return r.minimum <= rate && rate <= r.maximum; }));
  }

  Notified rateChanged;
  AudioPropertyListenerID rateID{};
  ASSERT_EQ(addPropertyListener(sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), queue_,
                                rateChanged.block(), &rateID),
            kAudioOK);
  const double wanted = 44100;
  ASSERT_EQ(setPropertyData(sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), sizeof wanted, &wanted),
            kAudioOK);
  EXPECT_EQ(readGlobal<double>(sink, AudioDeviceProperty::kNominalSampleRate), 44100.0);
  EXPECT_TRUE(rateChanged.waitFor(1)) << "listeners hear the change";
  removePropertyListener(sink, globalProperty(AudioDeviceProperty::kNominalSampleRate), rateID);
  runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
  runToEnd({"pw-cli", "destroy", "ardvex-rate-sink"});
}

// Exclusive access holds a sink against streams the session manager links
// later, is refused where a stream was linked first, and is given back.
TEST_F(PipeWireAudioHardwareTest, ExclusiveAccessKeepsLaterStreamsOffAndIsRefusedWhenTaken) {
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-hog-sink", "Audio/Sink", 2);
  maker.nullDevice("ardvex-busy-sink", "Audio/Sink", 2);
  maker.nullDevice("ardvex-free-sink", "Audio/Sink", 2);
  maker.nullDevice("ardvex-hog-source", "Audio/Source/Virtual", 2);
  maker.sync();
  const AudioDeviceID hogSink = waitForDevice("ardvex-hog-sink", AudioPropertyScope::output, 2);
  const AudioDeviceID busySink = waitForDevice("ardvex-busy-sink", AudioPropertyScope::output, 2);
  const AudioDeviceID source = waitForDevice("ardvex-hog-source", AudioPropertyScope::input, 2);
  ASSERT_TRUE(hogSink != kAudioDeviceUnknown && busySink != kAudioDeviceUnknown && source != kAudioDeviceUnknown);
  const AudioPropertyAddress hog = globalProperty(AudioDeviceProperty::kHogMode);
  EXPECT_FALSE(hasProperty(source, hog)) << "only sinks are held";
  EXPECT_EQ(readGlobal<int32_t>(hogSink, AudioDeviceProperty::kHogMode), -1);

  const auto pid = static_cast<int32_t>(getpid());
  ASSERT_EQ(setPropertyData(hogSink, hog, sizeof pid, &pid), kAudioOK);
  EXPECT_EQ(readGlobal<int32_t>(hogSink, AudioDeviceProperty::kHogMode), pid);
  EXPECT_EQ(setPropertyData(hogSink, hog, sizeof pid, &pid), kAudioOK) << "taking it again keeps it";
  {
    TestPlaybackStream later(maker, "ardvex-later-stream", "ardvex-hog-sink");
    // The session manager decides every waiting stream in one pass: once a
    // stream made after ours is linked elsewhere, ours has been decided.
    TestPlaybackStream marker(maker, "ardvex-marker-stream", "ardvex-free-sink");
    ASSERT_TRUE(marker.waitLinked());
    EXPECT_FALSE(later.linked()) << "a held sink takes no later stream";
  }
  const int32_t release = -1;
  ASSERT_EQ(setPropertyData(hogSink, hog, sizeof release, &release), kAudioOK);
  EXPECT_EQ(readGlobal<int32_t>(hogSink, AudioDeviceProperty::kHogMode), -1);
  {
    TestPlaybackStream after(maker, "ardvex-after-stream", "ardvex-hog-sink");
    EXPECT_TRUE(after.waitLinked()) << "released, the sink takes streams again";
  }

  TestPlaybackStream first(maker, "ardvex-first-stream", "ardvex-busy-sink");
  ASSERT_TRUE(first.waitLinked());
  EXPECT_EQ(setPropertyData(busySink, hog, sizeof pid, &pid), -16) << "a stream was linked there first";
  EXPECT_EQ(readGlobal<int32_t>(busySink, AudioDeviceProperty::kHogMode), -1);
  for (const char* name : {"ardvex-hog-sink", "ardvex-busy-sink", "ardvex-free-sink", "ardvex-hog-source"}) {
    runToEnd({"pw-cli", "destroy", name});
  }
}

}  // namespace
}  // namespace ardvex::audio
