// The engine-fed path end to end: a private PipeWire server with the
// broker and the virtual device programs beside it (started here, stopped
// by their PIDs), and the engine on the process's real driver transport.
// Waits are bounded waits on the engine's own reports; the one sleep paces
// the packet feeder, which follows the pump.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "ArdvexCore/devices/ArdvexDriverTransport.h"
#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/engine/PCMReceiveRoute.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PipeWireTestNodes.h"
#include "ArdvexCore/devices/tests/PipeWireDeviceLookup.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::devices {
namespace {

using ardvex::test::runToEnd;
using ardvex::test::TestFilter;

void stopProgram(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class HALAudioEngineVirtualDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ardvex::test::PrivatePipeWire;
    if (!server_->skipReason().empty()) return;
    brokerPid_ = ardvex::test::spawn({ARDVEX_BROKER_PROGRAM});
    vdriverPid_ = ardvex::test::spawn({ARDVEX_VDRIVER_PROGRAM});
  }
  static void TearDownTestSuite() {
    stopProgram(vdriverPid_);
    stopProgram(brokerPid_);
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << "No private PipeWire: " << server_->skipReason();
    ASSERT_GT(brokerPid_, 0);
    ASSERT_GT(vdriverPid_, 0);
    HALAudioEngine::Options options;
    options.beginActivity = [] { return -1; };
    options.systemLog = [this](platform::SystemLog::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      systemLines_.emplace_back(line);
      changed_.notify_all();
    };
    engine_ = HALAudioEngine::create(std::move(options));
    engine_->setOnStatus([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(text);
      changed_.notify_all();
    });
    engine_->setOnLocalLevels([this](std::span<const float> levels) {
      std::lock_guard lock(mutex_);
      for (size_t c = 0; c < peaks_.size() && c < levels.size(); ++c) peaks_[c] = std::max(peaks_[c], levels[c]);
      changed_.notify_all();
    });
    engine_->configure(480, 48000, 48000, false, 20, 10);
    virtualInput_ = device(ArdvexDriver::deviceUID, true, 128);
    virtualOutput_ = device(ArdvexDriver::deviceUID, false, 128);
    ASSERT_NE(virtualInput_, audio::kAudioDeviceUnknown) << "the virtual device did not appear";
    ASSERT_EQ(virtualInput_, virtualOutput_) << "sink and source are one device";
  }
  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
  }

  static double nominalRate(audio::AudioDeviceID id) {
    double rate = 0;
    uint32_t size = sizeof rate;
    audio::getPropertyData(id, audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate), &size, &rate);
    return rate;
  }

  // Within a bound generous enough for the device program's start on a loaded machine.
  audio::AudioDeviceID device(const std::string& uid, bool input, uint32_t channels) {
    return devices::test::awaitDevice(*server_, uid, input, channels, std::chrono::seconds(30));
  }

  // Another application playing the test tone into the virtual sink (the
  // device's output side), through the audio layer. Stops when it goes.
  class TonePlayer {
   public:
    explicit TonePlayer(audio::AudioDeviceID device) : device_(device) {
      EXPECT_EQ(audio::createIOProcIDForDirections(device, &play, this, audio::kAudioIODirectionOutput, &id_),
                audio::kAudioOK);
      EXPECT_EQ(audio::startIOProc(device, id_), audio::kAudioOK);
    }
    ~TonePlayer() {
      audio::stopIOProc(device_, id_);
      audio::destroyIOProcID(device_, id_);
    }

   private:
    static audio::AudioStatus play(audio::AudioDeviceID, const audio::AudioTimeStamp*, const audio::AudioBufferList*,
                                   const audio::AudioTimeStamp*, audio::AudioBufferList* output,
                                   const audio::AudioTimeStamp*, void* data) {
      auto* self = static_cast<TonePlayer*>(data);
      uint32_t frames = 0;
      for (uint32_t b = 0; b < output->bufferCount && b < 2; ++b) {
        const audio::AudioBuffer& buffer = output->buffers[b];
        frames = buffer.byteSize / sizeof(float) / std::max(buffer.channelCount, 1u);
        auto* samples = static_cast<float*>(buffer.data);
        for (uint32_t f = 0; f < frames; ++f) samples[f * buffer.channelCount] = ardvex::test::tone(b, self->written_ + f);
      }
      self->written_ += frames;
      return audio::kAudioOK;
    }
    audio::AudioDeviceID device_;
    audio::AudioDeviceIOProcID id_{};
    uint64_t written_ = 0;
  };

  template <class Predicate>
  bool waitFor(Predicate predicate, int seconds = 20) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return predicate(); });
  }
  bool toneArrives() {
    {
      std::lock_guard lock(mutex_);
      peaks_ = {};
    }
    return waitFor([&] { return peaks_[0] > 0.3f && peaks_[1] > 0.3f; });
  }
  bool sawStatus(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(statuses_.begin(), statuses_.end(), text) != statuses_.end();
  }
  static engine::PCMReceiveRoute route(uint32_t stream, int64_t channel) {
    engine::PCMReceiveRoute r;
    r.streamID = stream;
    r.receiveChannel = channel;
    return r;
  }
  // Whether, in the `recorded` frames that waitForSound saw after the first
  // sound, some `frames` in a row hold exactly channel c's value on each
  // channel c. (What the recorder writes later is not looked at.)
  static bool holdsStretch(const TestFilter& recorder, size_t recorded, std::span<const float> values,
                           size_t frames) {
    size_t run = 0;
    for (size_t f = recorder.firstSound(); f < recorder.firstSound() + recorded; ++f) {
      bool all = true;
      for (size_t c = 0; c < values.size(); ++c) all = all && recorder.recorded(c)[f] == values[c];
      run = all ? run + 1 : 0;
      if (run == frames) return true;
    }
    return false;
  }

  static ardvex::test::PrivatePipeWire* server_;
  static pid_t brokerPid_;
  static pid_t vdriverPid_;
  std::shared_ptr<HALAudioEngine> engine_;
  audio::AudioDeviceID virtualInput_ = audio::kAudioDeviceUnknown;
  audio::AudioDeviceID virtualOutput_ = audio::kAudioDeviceUnknown;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::vector<std::string> systemLines_;
  std::array<float, 2> peaks_{};
};
ardvex::test::PrivatePipeWire* HALAudioEngineVirtualDeviceTest::server_ = nullptr;
pid_t HALAudioEngineVirtualDeviceTest::brokerPid_ = -1;
pid_t HALAudioEngineVirtualDeviceTest::vdriverPid_ = -1;

// Transmit: what is played into the virtual sink reaches the engine's
// capture while a null sink plays the receive mix; a forced graph rate is
// followed once and the audio keeps flowing. The player is linked before
// the ring exists, so the sink first runs ringless.
TEST_F(HALAudioEngineVirtualDeviceTest, TransmitFromTheVirtualSinkFollowsAForcedRate) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  TonePlayer player(virtualOutput_);
  maker.nullDevice("ardvex-fed-sink", "Audio/Sink", 2);
  maker.sync();
  const audio::AudioDeviceID sink = device("ardvex-fed-sink", false, 2);
  ASSERT_NE(sink, audio::kAudioDeviceUnknown);

  engine_->start(virtualInput_, sink);
  EXPECT_EQ(engine_->runningEngineFedActivation(), (ArdvexEngineFedActivation{.transmit = true}));
  EXPECT_TRUE(toneArrives()) << "no tone from the virtual sink at the engine's capture";
  EXPECT_TRUE(waitFor([&] { return engine_->outputCallbackFrameCount() > 0; })) << "the null sink plays";

  const std::string resynced = "ARDVEX_DRIVER: live device rate -> 44100 Hz, engine re-synced";
  ASSERT_EQ(runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  EXPECT_TRUE(waitFor([&] { return std::count(systemLines_.begin(), systemLines_.end(), resynced) == 1; }));
  EXPECT_EQ(engine_->compatibility().captureSampleRate(), 44100);
  EXPECT_TRUE(toneArrives()) << "capture keeps running at the new rate";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count(systemLines_.begin(), systemLines_.end(), resynced), 1);
  }
  engine_->stop();
  // Back at 48 kHz before the forcing ends: cleared at 44.1 kHz, the graph
  // stayed there, and the next test's 48 kHz stream reached the virtual
  // source through a rate conversion instead of bit for bit.
  runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"});
  bool back = false;
  for (int look = 0; look < 500 && !back; ++look) {
    back = nominalRate(virtualInput_) == 48000;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back) << "the graph did not return to 48 kHz";
  runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
  runToEnd({"pw-cli", "destroy", "ardvex-fed-sink"});
}

// Receive: a received stream, routed to the first two outputs, is rendered
// by the engine into the ring and comes out of the virtual source, where
// another client records it: each channel carries its own value. Packets
// are fed as fast as the pump renders (the pump is the clock), a few
// blocks ahead.
TEST_F(HALAudioEngineVirtualDeviceTest, ReceiveRendersIntoTheVirtualSource) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  TestFilter recorder(maker, "ardvex-fed-recorder", TestFilter::Kind::reader, 2, nullptr, 48000 * 20);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(runToEnd({"pw-link", "ardvex_virtual_source:AUX" + std::to_string(c),
                        "ardvex-fed-recorder:in_" + std::to_string(c + 1)}),
              0);
  }
  DriverTransport& transport = ArdvexDriverTransport::shared();
  constexpr uint32_t kStream = 7;
  constexpr std::array<float, 2> kValues{0.25f, -0.5f};

  engine_->startOutputOnly(virtualOutput_);
  EXPECT_EQ(engine_->runningEngineFedActivation(), (ArdvexEngineFedActivation{.receive = true}));
  // After the start: its full stop drops the render's route snapshot.
  engine_->applyReceiveRouteUpdate({{route(kStream, 1)}, {route(kStream, 2)}});
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::vector<float> samples(480 * 2);
    // Planar, as packets carry them: channel after channel.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = kValues[i / 480];
    const uint64_t first = transport.appWriteIndex();
    for (uint32_t sequence = 0; feeding.load();) {
      if (uint64_t{sequence} * 480 > transport.appWriteIndex() - first + 4 * 480) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      wire::NativeAudioPacket::Fields f;
      f.streamID = kStream;
      f.sequenceNumber = sequence++;
      f.sampleRate = 48000;
      f.frameCount = 480;
      f.payloadChannelCount = 2;
      f.samples = samples;
      engine_->receivePacket(wire::NativeAudioPacket(std::move(f)));
    }
  });
  constexpr size_t kRecorded = 48000;
  const bool recorded = recorder.waitForSound(kRecorded);
  feeding = false;
  feeder.join();
  ASSERT_TRUE(recorded) << "nothing the engine rendered reached the virtual source";
  // Past the fade-in, a stretch of 50 ms holds both values exactly.
  EXPECT_TRUE(holdsStretch(recorder, kRecorded, kValues, 2400)) << "the recording does not carry the received stream";
}

// (null source, null sink) → (null source, virtual) engages Receive with
// the input unit untouched (the tone played into the null source keeps
// arriving, no input status), and back again hot-swaps onto the null sink,
// whose callbacks resume.
TEST_F(HALAudioEngineVirtualDeviceTest, OneSidedReceiveEngagesAndReleases) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-fed-source", "Audio/Source/Virtual", 2);
  maker.nullDevice("ardvex-fed-sink2", "Audio/Sink", 2);
  maker.sync();
  const audio::AudioDeviceID source = device("ardvex-fed-source", true, 2);
  const audio::AudioDeviceID sink = device("ardvex-fed-sink2", false, 2);
  ASSERT_NE(source, audio::kAudioDeviceUnknown);
  ASSERT_NE(sink, audio::kAudioDeviceUnknown);
  TestFilter writer(maker, "ardvex-fed-writer", TestFilter::Kind::toneWriter, 2);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(runToEnd({"pw-link", "ardvex-fed-writer:out_" + std::to_string(c + 1),
                        "ardvex-fed-source:input_AUX" + std::to_string(c)}),
              0);
  }
  const auto outputCallbacks = [&] { return engine_->compatibility().halCallbackCounters().outputCallbackCount; };
  const auto inputStatusSince = [&](size_t first) {
    std::lock_guard lock(mutex_);
    return std::any_of(statuses_.begin() + static_cast<std::ptrdiff_t>(first), statuses_.end(),
                       [](const std::string& text) { return text.starts_with("HAL AudioUnit input"); });
  };
  const auto statusCount = [&] {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  };

  engine_->start(source, sink);
  ASSERT_TRUE(toneArrives()) << "no tone from the null source";
  ASSERT_TRUE(waitFor([&] { return outputCallbacks() > 0; })) << "the null sink plays";

  const size_t beforeEngage = statusCount();
  EXPECT_TRUE(engine_->transitionEngineFedSide(source, virtualOutput_, 128, 48000));
  EXPECT_TRUE(sawStatus("Ardvex driver engaged as Receive; transmit input preserved (no rebuild)"));
  EXPECT_EQ(engine_->runningEngineFedActivation(), (ArdvexEngineFedActivation{.receive = true}));
  EXPECT_EQ(engine_->currentInputDeviceID(), source);
  EXPECT_FALSE(engine_->hasOutputUnit());
  EXPECT_TRUE(toneArrives()) << "the input unit runs on";
  const uint64_t read = ArdvexDriverTransport::shared().driverReadIndex();
  EXPECT_TRUE(waitFor([&] { return ArdvexDriverTransport::shared().driverReadIndex() > read + 4800; }))
      << "the driver reads what the pump renders";
  EXPECT_FALSE(inputStatusSince(beforeEngage)) << "the input side was touched";

  const size_t beforeRelease = statusCount();
  EXPECT_TRUE(engine_->transitionEngineFedSide(source, sink, 128, 48000));
  EXPECT_TRUE(sawStatus("Ardvex driver released from Receive; transmit input preserved (no rebuild)"));
  EXPECT_FALSE(engine_->runningEngineFedActivation());
  EXPECT_EQ(engine_->currentOutputDeviceID(), sink);
  EXPECT_EQ(engine_->currentInputDeviceID(), source);
  const uint64_t played = outputCallbacks();
  EXPECT_TRUE(waitFor([&] { return outputCallbacks() > played; })) << "the null sink plays again";
  EXPECT_TRUE(toneArrives()) << "the input unit still runs";
  EXPECT_FALSE(inputStatusSince(beforeRelease)) << "the input side was touched";
  engine_->stop();
  runToEnd({"pw-cli", "destroy", "ardvex-fed-source"});
  runToEnd({"pw-cli", "destroy", "ardvex-fed-sink2"});
}

// The broker goes away and comes back while engine-fed: the client's link
// drops and returns, the driver is handed the ring again, audio resumes.
TEST_F(HALAudioEngineVirtualDeviceTest, BrokerRestartWhileEngineFed) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  TonePlayer player(virtualOutput_);
  DriverTransport& transport = ArdvexDriverTransport::shared();
  engine_->startInputOnly(virtualInput_);
  ASSERT_TRUE(toneArrives());

  stopProgram(brokerPid_);
  EXPECT_TRUE(waitFor([&] { return !transport.isConnected(); })) << "the client sees the broker go";
  brokerPid_ = ardvex::test::spawn({ARDVEX_BROKER_PROGRAM});
  ASSERT_GT(brokerPid_, 0);
  EXPECT_TRUE(waitFor([&] { return transport.isConnected(); }, 30)) << "the client reconnects";
  const uint64_t written = transport.driverWriteIndex();
  EXPECT_TRUE(toneArrives()) << "audio resumes";
  EXPECT_GT(transport.driverWriteIndex(), written) << "the driver writes the ring";
}

}  // namespace
}  // namespace ardvex::devices
