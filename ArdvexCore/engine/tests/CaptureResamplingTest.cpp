#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"

namespace ardvex::engine {
namespace {

using CaptureResamplingTest = EngineTransmitFixture;

// The frequency of a sampled sine from its rising zero crossings, linearly
// interpolated.
double risingCrossingFrequency(const std::vector<float>& x, double rate) {
  std::vector<double> crossings;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    }
  }
  if (crossings.size() < 2) return 0;
  return rate * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
}

// A PCM session at 44100 Hz fed from a 48000 Hz device: converted, so the
// receiver hears 1 kHz where the sender played 1 kHz, at a steady rate.
TEST_F(CaptureResamplingTest, ASessionAtAnotherRateKeepsItsToneFrequency) {
  struct Case {
    const char* name;
    int64_t sessionRate;
    int64_t packetFrames;
    uint32_t captureFrames;
  };
  const std::vector<Case> cases = {
      {"44100 in 10 ms packets, 480-frame device", 44100, 441, 480},
      // 110 session frames are 119.73 capture frames: the count per packet
      // time alternates so that the converter's queue never drifts.
      {"44100 in 110-frame packets, 128-frame device", 44100, 110, 128},
      {"96000 in 240-frame packets", 96000, 240, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    peer->installSessions({session("r", Codec::pcm, c.packetFrames, c.sessionRate, 1)});
    EXPECT_TRUE(peer->hasConverter("r", 0));
    const double captureSeconds = 3.0;
    const auto callbacks = static_cast<int>(captureSeconds * 48000 / c.captureFrames);
    uint64_t frame = 0;
    for (int i = 0; i < callbacks; ++i) {
      capture(1, c.captureFrames, [&](uint32_t, uint32_t f) {
        return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame + f) / 48000.0));
      });
      frame += c.captureFrames;
      peer->pump();
    }
    clock.advance(1.0);
    peer->pump();
    EXPECT_EQ(bridge->transmitCounters().resamplerFrameMismatchCount, 0u);
    std::vector<float> received;
    uint32_t lastSequence = 0;
    for (const auto& d : sent) {
      EXPECT_EQ(d.outer.sampleRate, static_cast<uint32_t>(c.sessionRate));
      EXPECT_TRUE(d.outer.status.contains(wire::PacketStatus::sampleRateMismatch));
      // No packet time lost once started: each sequence follows the last.
      EXPECT_LE(d.audio.sequenceNumber() - lastSequence, 1u);
      lastSequence = d.audio.sequenceNumber();
      const auto s = d.audio.audioSamples().toVector();
      received.insert(received.end(), s.begin(), s.end());
    }
    // Every capture frame came out at the session rate, less what the
    // converter still holds.
    const double expectedFrames = captureSeconds * static_cast<double>(c.sessionRate);
    EXPECT_NEAR(static_cast<double>(received.size()), expectedFrames, 2.0 * static_cast<double>(c.packetFrames) + 0.05 * expectedFrames);
    // Skip the converter's start (its primed silence and filter ramp).
    const auto skip = static_cast<size_t>(peer->converterLatencyFrames("r") + c.sessionRate / 50);
    ASSERT_GT(received.size(), skip + static_cast<size_t>(c.sessionRate));
    const std::vector<float> steady(received.begin() + static_cast<std::ptrdiff_t>(skip), received.end());
    EXPECT_NEAR(risingCrossingFrequency(steady, static_cast<double>(c.sessionRate)), 1000.0, 0.5);
    float peak = 0;
    for (float x : steady) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    peer->installSessions({});
  }
}

// A capture converter that could not be made loses its packet times, and
// the status line says so once per session, channel and reason: the
// frames expected, that none came, and the rates. Regression: the text gave
// the frames the converter had been handed ("expected 441, got 480"),
// which read as frames it had made. Reports beyond the 64 the queue holds
// between two ticks are counted in one line.
TEST_F(CaptureResamplingTest, AConverterThatCannotBeMadeIsSaidOnceWithNothingMade) {
  std::vector<std::string> statuses;
  bridge->onStatus = [&](const std::string& text) { statuses.push_back(text); };
  peer->installSessions({session("r", Codec::pcm, 441, 44100, 2)});
  peer->dropConverter("r", 1);
  const auto packetTimes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      capture(2, 480, [](uint32_t, uint32_t) { return 0.25f; });
      peer->pump();
    }
  };
  packetTimes(70);
  const std::string log = loggedDuring([&] { peer->reportRealtimeEvents(); });
  EXPECT_EQ(statuses,
            std::vector<std::string>{"Resampler frame mismatch for r ch1: expected 441, got 0 (init-failed 48000\u2192"
                                     "44100)"});
  // 70 mismatches, and an encode cycle over its budget when the machine is
  // busy, into a queue of 64 between two ticks.
  const uint64_t offered = 70 + bridge->transmitCounters().encodeOverBudgetCount;
  EXPECT_NE(log.find("event=realtime-reports-dropped count=" + std::to_string(offered - RealtimeReportQueue::kCapacity) +
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(bridge->transmitCounters().resamplerFrameMismatchCount, 70u);
  EXPECT_TRUE(sent.empty());
  packetTimes(3);
  peer->reportRealtimeEvents();
  EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(CaptureResamplingTest, ASessionAtTheCaptureRateNeverMakesAConverter) {
  peer->installSessions({session("same", Codec::pcm24, 480, 48000, 2)});
  EXPECT_FALSE(peer->hasConverter("same", 0));
  capture(2, 480, [](uint32_t, uint32_t) { return 0.1f; });
  pumpAndRelease();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent[0].outer.status.contains(wire::PacketStatus::sampleRateMismatch));
}

// A changed capture rate rebuilds the session's converters and keeps its
// sequence.
TEST_F(CaptureResamplingTest, ACaptureRateChangeRebuildsConvertersAndKeepsSequences) {
  peer->installSessions({session("r", Codec::pcm, 480, 48000, 1)});
  capture(1, 480, [](uint32_t, uint32_t) { return 0.1f; });
  pumpAndRelease();
  ASSERT_EQ(sent.size(), 2u);  // one packet time in two chunks
  bridge->setCaptureSampleRate(44100);
  EXPECT_TRUE(peer->hasConverter("r", 0));
  EXPECT_EQ(bridge->transmitRuntimeDebugState().sequenceBySessionID.at("r"), 1u);
  bridge->setCaptureSampleRate(48000);
  EXPECT_FALSE(peer->hasConverter("r", 0));
}

// The device engine restarts the input at the device's new rate on its own
// thread while the owner applies the sessions for that rate: the capture
// rate moves after the new session runtimes were built and before they go
// in. The sessions still convert from the rate the device now runs at.
TEST_F(CaptureResamplingTest, ACaptureRateChangeDuringASessionUpdateConvertsFromTheNewRate) {
  struct Case {
    const char* name;
    int64_t sessionRate;
    int64_t packetFrames;
  };
  const Case cases[] = {
      {"the session follows the device to 44100", 44100, 441},
      {"the session stays at 48000 in shorter packets", 48000, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge->setCaptureSampleRate(48000);
    peer->installSessions({session("r", Codec::pcm, 480, 48000, 1)});
    peer->installSessions({session("r", Codec::pcm, c.packetFrames, c.sessionRate, 1)},
                          [&] { bridge->setCaptureSampleRate(44100); });
    EXPECT_EQ(peer->hasConverter("r", 0), c.sessionRate != 44100);
    sent.clear();
    const double captureSeconds = 2.0;
    const uint32_t captureFrames = 441;
    uint64_t frame = 0;
    for (int i = 0; i < static_cast<int>(captureSeconds * 44100 / captureFrames); ++i) {
      capture(1, captureFrames, [&](uint32_t, uint32_t f) {
        return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame + f) / 44100.0));
      });
      frame += captureFrames;
      peer->pump();
    }
    clock.advance(1.0);
    peer->pump();
    std::vector<float> received;
    size_t mislabelled = 0;
    for (const auto& d : sent) {
      const bool converted = d.outer.status.contains(wire::PacketStatus::sampleRateMismatch);
      if (d.outer.sampleRate != static_cast<uint32_t>(c.sessionRate) || converted != (c.sessionRate != 44100)) {
        ++mislabelled;
      }
      const auto samples = d.audio.audioSamples().toVector();
      received.insert(received.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(mislabelled, 0u) << "datagrams at another rate, or flagged as converted when they are not";
    // Every captured frame went out at the session rate (less what a
    // converter holds), as a 1 kHz tone.
    const double expectedFrames = captureSeconds * static_cast<double>(c.sessionRate);
    EXPECT_NEAR(static_cast<double>(received.size()), expectedFrames, 0.02 * expectedFrames);
    const auto skip = static_cast<size_t>(c.sessionRate / 20);
    ASSERT_GT(received.size(), skip + static_cast<size_t>(c.sessionRate));
    const std::vector<float> steady(received.begin() + static_cast<std::ptrdiff_t>(skip), received.end());
    EXPECT_NEAR(risingCrossingFrequency(steady, static_cast<double>(c.sessionRate)), 1000.0, 0.5);
    peer->installSessions({});
  }
}

}  // namespace
}  // namespace ardvex::engine
