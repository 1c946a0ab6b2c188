// The device engine on a private PipeWire server: a tone captured through
// the engine, a sink removed under it, a forced graph rate. Waits are bounded
// waits on the engine's own reports, never sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PipeWireTestNodes.h"
#include "ArdvexCore/devices/tests/PipeWireDeviceLookup.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::devices {
namespace {

class HALAudioEnginePipeWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ardvex::test::PrivatePipeWire; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << "No private PipeWire: " << server_->skipReason();
    HALAudioEngine::Options options;
    options.beginActivity = [] { return -1; };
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
    engine_->configure(256, 48000, 48000, false, 20, 10);
  }
  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
  }

  // Within a bound generous enough for a node the test just made on a loaded server.
  audio::AudioDeviceID device(const std::string& uid, bool input, uint32_t channels) {
    return devices::test::awaitDevice(*server_, uid, input, channels, std::chrono::seconds(10));
  }

  template <class Predicate>
  bool waitFor(Predicate predicate, int seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return predicate(); });
  }
  // Every status so far, one per line, for a failure's message.
  std::string seen() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& text : statuses_) all += text + "\n";
    return all;
  }
  bool sawStatus(const std::string& text) {
    return std::find(statuses_.begin(), statuses_.end(), text) != statuses_.end();
  }

  static ardvex::test::PrivatePipeWire* server_;
  std::shared_ptr<HALAudioEngine> engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::array<float, 2> peaks_{};
};
ardvex::test::PrivatePipeWire* HALAudioEnginePipeWireTest::server_ = nullptr;

TEST_F(HALAudioEnginePipeWireTest, DuplexToneLossAndForcedRate) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-engine-source", "Audio/Source/Virtual", 2);
  maker.nullDevice("ardvex-engine-sink", "Audio/Sink", 2);
  maker.sync();
  const audio::AudioDeviceID source = device("ardvex-engine-source", true, 2);
  const audio::AudioDeviceID sink = device("ardvex-engine-sink", false, 2);
  ASSERT_NE(source, audio::kAudioDeviceUnknown);
  ASSERT_NE(sink, audio::kAudioDeviceUnknown);
  ardvex::test::TestFilter writer(maker, "ardvex-engine-writer", ardvex::test::TestFilter::Kind::toneWriter, 2);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(ardvex::test::runToEnd({"pw-link", "ardvex-engine-writer:out_" + std::to_string(c + 1),
                                      "ardvex-engine-source:input_AUX" + std::to_string(c)}),
              0);
  }

  // The tone reaches the engine's capture on both channels; playback runs.
  engine_->start(source, sink);
  EXPECT_TRUE(engine_->isRunning());
  EXPECT_TRUE(waitFor([&] { return peaks_[0] > 0.3f && peaks_[1] > 0.3f; })) << "no tone through the engine";
  EXPECT_GT(engine_->inputCallbackFrameCount(), 0);
  EXPECT_TRUE(waitFor([&] { return engine_->outputCallbackFrameCount() > 0; }));

  // A forced graph rate restarts each side at it.
  ASSERT_EQ(ardvex::test::runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  EXPECT_TRUE(waitFor([&] {
    return sawStatus("HAL AudioUnit input restarted: 2 in; output preserved") &&
           sawStatus("HAL AudioUnit output restarted: 2 out; input preserved");
  })) << seen();
  // Each restart says so at its end, under the engine's lifecycle lock: the
  // rates are in place once both texts are seen. (Asked outside the test's
  // own lock, which the status callback takes under the engine's.)
  EXPECT_EQ(engine_->currentInputSampleRate(), 44100);
  EXPECT_EQ(engine_->currentOutputSampleRate(), 44100);
  {
    std::lock_guard lock(mutex_);
    peaks_ = {};
  }
  EXPECT_TRUE(waitFor([&] { return peaks_[0] > 0.3f; })) << "capture runs again at the new rate\n" << seen();

  // The sink goes: only the output stops, and the engine reports not running.
  ASSERT_EQ(ardvex::test::runToEnd({"pw-cli", "destroy", "ardvex-engine-sink"}), 0);
  EXPECT_TRUE(waitFor([&] {
    return sawStatus("HAL AudioUnit output device went away; receive buffer preserved — pick a new output device");
  }));
  EXPECT_FALSE(engine_->isRunning());
  EXPECT_FALSE(engine_->currentOutputDeviceID());
  EXPECT_EQ(engine_->currentInputDeviceID(), source);
  engine_->stop();
  ardvex::test::runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
  ardvex::test::runToEnd({"pw-cli", "destroy", "ardvex-engine-source"});
}

// A capture unit the server stops feeding (its links taken away behind its
// back: its ports get no buffers) is found and restarted, and the tone
// comes back; the text says which device and why.
TEST_F(HALAudioEnginePipeWireTest, StarvedCaptureIsRestartedAndTheToneReturns) {
  ardvex::test::NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.nullDevice("ardvex-starve-source", "Audio/Source/Virtual", 2);
  maker.nullDevice("ardvex-starve-sink", "Audio/Sink", 2);
  maker.sync();
  const audio::AudioDeviceID source = device("ardvex-starve-source", true, 2);
  const audio::AudioDeviceID sink = device("ardvex-starve-sink", false, 2);
  ASSERT_NE(source, audio::kAudioDeviceUnknown);
  ASSERT_NE(sink, audio::kAudioDeviceUnknown);
  ardvex::test::TestFilter writer(maker, "ardvex-starve-writer", ardvex::test::TestFilter::Kind::toneWriter, 2);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(ardvex::test::runToEnd({"pw-link", "ardvex-starve-writer:out_" + std::to_string(c + 1),
                                      "ardvex-starve-source:input_AUX" + std::to_string(c)}),
              0);
  }
  engine_->start(source, sink);
  ASSERT_TRUE(engine_->isRunning());
  ASSERT_TRUE(waitFor([&] { return peaks_[0] > 0.3f && peaks_[1] > 0.3f; })) << "no tone through the engine";

  const std::vector<uint32_t> links = ardvex::test::linksLeaving("ardvex-starve-source");
  ASSERT_EQ(links.size(), 2u);
  maker.destroy(links);
  const std::string said = "HAL: input device \"ardvex-starve-source description\" (" + std::to_string(source) +
                           ") delivered no audio, restarting capture";
  EXPECT_TRUE(waitFor([&] {
    return sawStatus(said) && sawStatus("HAL AudioUnit input restarted: 2 in; output preserved");
  })) << seen();
  {
    std::lock_guard lock(mutex_);
    peaks_ = {};
  }
  EXPECT_TRUE(waitFor([&] { return peaks_[0] > 0.3f && peaks_[1] > 0.3f; })) << "the tone came back\n" << seen();
  EXPECT_TRUE(engine_->isRunning());
  engine_->stop();
  ardvex::test::runToEnd({"pw-cli", "destroy", "ardvex-starve-source"});
  ardvex::test::runToEnd({"pw-cli", "destroy", "ardvex-starve-sink"});
}

}  // namespace
}  // namespace ardvex::devices
