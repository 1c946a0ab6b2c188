/*
 * Checks the bridge's capture side, from the device's input buffers to the capture ring and the
 * channel levels. The layout, level and ring tests play the device themselves: they fill a buffer
 * list, call processIOCycle on the test thread, then read the ring or call publishLocalLevels,
 * which hands the levels to the fixture's callback. Nothing else empties the ring there, so a long
 * run must pop it or expect an overrun. The clock tests let a stepped device make the cycles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"

namespace ardvex::engine {
namespace {

using audio::AudioBufferLayout;
using audio::AudioBufferListStorage;

struct CaptureFixture : ::testing::Test {
  std::shared_ptr<CoreAudioPCMBridge> bridge = CoreAudioPCMBridge::create();
  CoreAudioPCMBridgeTestPeer peer{*bridge};
  std::vector<float> levels;

  CaptureFixture() {
    bridge->onLocalLevels = [this](std::span<const float> l) { levels.assign(l.begin(), l.end()); };
  }
  const native::RTFloatAudioBlock& newestBlock() {
    // The newest block lies one slot behind the write index. Adding the capacity before taking the
    // remainder keeps the result from going negative: write index 0 in a ring of 8 gives (0 + 8 -
    // 1) % 8 = 7.
    auto& ring = peer.captureRing();
    return ring.block((ring.writeIndex() + ring.capacity() - 1) % ring.capacity());
  }
};

// Channel c of the device carries (c + 1) / 200 at frame 0, falling to
// half of that by the last frame, so every frame of every channel is told
// apart; a layout decides which buffer and slot each channel lives in.
// Interleaved buffers are taken a group of 16 channels at a time: the wide
// layouts hold whole groups, a part group, and groups that start mid-list.
TEST_F(CaptureFixture, EveryLayoutLandsEachChannelInItsSlotWithItsLevel) {
  struct Case {
    const char* name;
    AudioBufferLayout layout;
    uint32_t frames;
  };
  const std::vector<Case> cases = {
      {"interleaved stereo", AudioBufferLayout::interleaved(2), 256},
      {"planar stereo", AudioBufferLayout::planar(2), 256},
      {"two mono and one stereo", AudioBufferLayout{{1, 1, 2}}, 64},
      {"a buffer declaring no channels", AudioBufferLayout{{0, 2}}, 32},
      {"interleaved 8", AudioBufferLayout::interleaved(8), 480},
      {"interleaved 40", AudioBufferLayout::interleaved(40), 128},
      {"mono, interleaved 21, stereo, interleaved 17", AudioBufferLayout{{1, 21, 2, 17}}, 120},
      {"interleaved 128", AudioBufferLayout::interleaved(128), 128},
  };
  const auto value = [](uint32_t ch, uint32_t f, uint32_t frames) {
    // Channel 0 starts at 0.005 and channel 127 at 0.64, so no case reaches full scale and
    // clamping cannot hide a wrong level. Halfway through a block the falling factor is 0.75.
    return (static_cast<float>(ch) + 1.0f) / 200.0f * (1.0f - static_cast<float>(f) / static_cast<float>(2 * frames));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioBufferListStorage input(c.layout, c.frames);
    input.setFrameCount(c.frames);
    const uint32_t channels = c.layout.channelCount();
    for (uint32_t ch = 0; ch < channels; ++ch) {
      for (uint32_t f = 0; f < c.frames; ++f) input.sample(ch, f) = value(ch, f, c.frames);
    }
    // Both counts come from the list alone. In the case {0, 2} the buffer without channels must
    // add nothing and must not upset the frame count, so 2 channels and 32 frames are expected.
    EXPECT_EQ(CoreAudioPCMBridge::bufferListChannelCount(input.list()), channels);
    EXPECT_EQ(CoreAudioPCMBridge::bufferListFrameCount(input.list()), c.frames);
    bridge->processIOCycle(input.list(), std::nullopt, nullptr, std::nullopt);
    const auto& block = newestBlock();
    EXPECT_EQ(block.frameCount, c.frames);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      SCOPED_TRACE(ch);
      EXPECT_TRUE(block.isChannelValid(ch));
      uint32_t wrong = 0;
      // The samples must arrive bit for bit, so they are compared exactly; counting the misses
      // gives one failure a channel instead of one a sample.
      for (uint32_t f = 0; f < c.frames; ++f) wrong += block.channelSamples(ch)[f] != value(ch, f, c.frames);
      EXPECT_EQ(wrong, 0u);
    }
    if (channels < 128) {
      EXPECT_FALSE(block.isChannelValid(channels));
    }
    bridge->publishLocalLevels();
    ASSERT_EQ(levels.size(), 128u);
    for (uint32_t ch = 0; ch < channels; ++ch) EXPECT_FLOAT_EQ(levels[ch], value(ch, 0, c.frames));
    if (channels < 128) {
      // Catches a level left over from the case before: channel 2 stood at 0.015 in the
      // four-channel case and must be 0 in the two-channel case after it.
      EXPECT_EQ(levels[channels], 0.0f);
    }
    while (peer.captureRing().tryFront()) peer.captureRing().popFront();
  }
}

TEST_F(CaptureFixture, LevelsClampAtFullScaleAndResetAfterEachMetersTick) {
  AudioBufferListStorage input(AudioBufferLayout::interleaved(1), 16);
  input.setFrameCount(16);
  input.sample(0, 3) = -1.7f;
  bridge->processIOCycle(input.list(), std::nullopt, nullptr, std::nullopt);
  bridge->publishLocalLevels();
  EXPECT_EQ(levels[0], 1.0f);
  EXPECT_EQ(bridge->takeInputPeak(), 1.0f);
  bridge->publishLocalLevels();
  EXPECT_EQ(levels[0], 0.0f);

  bridge->injectChannelRamp(64, 4, 0.1f);
  bridge->publishLocalLevels();
  EXPECT_FLOAT_EQ(levels[0], 0.1f);
  EXPECT_FLOAT_EQ(levels[1], 0.2f);
  EXPECT_FLOAT_EQ(levels[2], 0.3f);
  EXPECT_FLOAT_EQ(levels[3], 0.4f);
  bridge->publishLocalLevels();
  EXPECT_EQ(levels[3], 0.0f);
}

TEST_F(CaptureFixture, AFullRingDropsTheCallbackAndCountsIt) {
  AudioBufferListStorage input(AudioBufferLayout::interleaved(2), 64);
  input.setFrameCount(64);
  for (int i = 0; i < 31; ++i) bridge->processIOCycle(input.list(), std::nullopt, nullptr, std::nullopt);
  const int64_t writeIndex = peer.captureRing().writeIndex();
  // Set only for the cycle that finds the ring full, after 31 blocks that nobody popped, so a peak
  // could come from nowhere but the dropped callback.
  input.sample(0, 0) = 0.5f;
  bridge->processIOCycle(input.list(), std::nullopt, nullptr, std::nullopt);
  EXPECT_EQ(bridge->transmitCounters().captureOverrunCount, 1u);
  EXPECT_EQ(peer.captureRing().writeIndex(), writeIndex);
  EXPECT_EQ(bridge->takeInputPeak(), 0.0f);  // the dropped audio raised no peak
}

TEST_F(CaptureFixture, CyclesWithoutInputStillAdvanceTheRingWithSilence) {
  AudioBufferListStorage output(AudioBufferLayout::interleaved(2), 64);
  output.setFrameCount(64);  // 512 bytes in one stereo buffer
  audio::AudioBufferList empty;
  bridge->processIOCycle(&empty, std::nullopt, output.list(), std::nullopt);
  const auto& block = newestBlock();
  // With no input buffers the length comes from the output: 512 bytes / (2 channels * 4 bytes) =
  // 64 frames.
  EXPECT_EQ(block.frameCount, 64);
  EXPECT_FALSE(block.isChannelValid(0));
  EXPECT_EQ(peer.captureRing().readableCount(), 1);
}

TEST_F(CaptureFixture, ClockLoopStartsOnValidTimesAndRestartsOnANewBufferSize) {
  auto config = steppedDuplex(2, 256);
  RegisteredDevice device(config);
  bridge->start(device.id());
  peer.haltOutboundWorker();
  device->setInputHostTimeValid(false);
  device->runCycles(4);
  EXPECT_FALSE(bridge->measuredCaptureSampleRate());
  device->setInputHostTimeValid(true);
  device->runCycles(4);
  ASSERT_NE(peer.captureClock(), nullptr);
  EXPECT_EQ(peer.captureClock()->samplesPerPeriod(), 256);
  const uint32_t size = 512;
  ASSERT_EQ(device->setPropertyData(audio::globalProperty(audio::AudioDeviceProperty::kBufferFrameSize), sizeof size, &size), audio::kAudioOK);
  device->runCycles(1);
  EXPECT_EQ(peer.captureClock()->samplesPerPeriod(), 512);
  EXPECT_EQ(bridge->measuredCaptureSampleRate(), 48000.0);  // reseeded at the nominal rate
  // The device is a local and goes before the fixture's bridge does, so the bridge has to let go
  // of it here.
  bridge->stop();
}

// +200 ppm at 48000 Hz is 48009.6 Hz of host time; the loop settles on it.
TEST_F(CaptureFixture, SteppedDeviceRunningFastIsMeasuredWithinAFewPpm) {
  auto config = steppedDuplex(2, 256);
  config.rateErrorPpm = 200;
  RegisteredDevice device(config);
  bridge->start(device.id());
  peer.haltOutboundWorker();
  // 60 s of audio: the 0.05 Hz loop settles to 1/e in about 4.5 s.
  for (int i = 0; i < 60 * 48000 / 256; ++i) {
    // 11250 cycles in all, run singly so that the ring can be emptied between them and does not
    // overrun.
    device->runCycles(1);
    while (peer.captureRing().tryFront()) peer.captureRing().popFront();
  }
  ASSERT_TRUE(bridge->measuredCaptureSampleRate());
  // 3 ppm of 48000 Hz is 0.144 Hz, the same tolerance as the drift check below.
  EXPECT_NEAR(*bridge->measuredCaptureSampleRate(), 48009.6, 48000 * 3e-6);
  EXPECT_NEAR(*bridge->captureClockDriftPPM(), 200.0, 3.0);
  bridge->stop();
}

}  // namespace
}  // namespace ardvex::engine
