#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"

namespace ardvex::engine {

// One datagram the engine released, decoded with the wire decoders.
// A datagram's bytes but its outer header's clock (bytes 8 to 15), which
// says when that copy left: a replay, or the copy kept for one, is the
// datagram as built in every other byte.
inline std::vector<uint8_t> withoutDepartureClock(std::vector<uint8_t> bytes) {
  if (bytes.size() >= 16) std::fill_n(bytes.begin() + 8, 8, uint8_t{0});
  return bytes;
}

struct SentDatagram {
  std::vector<uint8_t> bytes;
  std::optional<std::string> endpointKey;
  wire::ArdvexPacket outer;
  wire::NativeAudioPacket audio;
};

// A running bridge whose outbound work the test thread drives: capture is
// fed directly, the pump runs on the test thread, and the clock only moves
// when the test moves it. No timer ticks either: the diagnostics tick takes
// and clears the counters the tests read.
struct EngineTransmitFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> bridge;
  std::unique_ptr<CoreAudioPCMBridgeTestPeer> peer;
  std::vector<SentDatagram> sent;
  std::vector<wire::NativeLevelMessage> levels;

  EngineTransmitFixture() {
    CoreAudioPCMBridge::Options options;
    options.clock = clock.function();
    options.runTicks = false;
    bridge = CoreAudioPCMBridge::create(options);
    peer = std::make_unique<CoreAudioPCMBridgeTestPeer>(*bridge);
    bridge->sendPreparedAudio = [this](std::span<const uint8_t> bytes, const std::optional<std::string>& key) {
      SentDatagram d;
      d.bytes.assign(bytes.begin(), bytes.end());
      d.endpointKey = key;
      auto outer = wire::ArdvexPacket::parse(bytes);
      EXPECT_TRUE(outer.has_value());
      if (outer) {
        d.outer = *outer;
        auto audio = wire::NativeAudioPacket::decode(std::span<const uint8_t>(outer->payload));
        EXPECT_TRUE(audio.has_value());
        if (audio) d.audio = *audio;
      }
      sent.push_back(std::move(d));
    };
    bridge->sendLevels = [this](const wire::NativeLevelMessage& m, const std::optional<std::string>&) {
      levels.push_back(m);
    };
    bridge->attachToAudioUnit(0, 0);
    peer->haltOutboundWorker();
  }
  ~EngineTransmitFixture() override { bridge->stop(); }

  // One capture callback of `frames` frames; channel c, frame f carries
  // signal(c, f).
  void capture(uint32_t channels, uint32_t frames, const std::function<float(uint32_t, uint32_t)>& signal) {
    audio::AudioBufferListStorage input(audio::AudioBufferLayout::interleaved(channels), frames);
    input.setFrameCount(frames);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t f = 0; f < frames; ++f) input.sample(c, f) = signal(c, f);
    }
    bridge->handleCaptureInput(input.list(), frames);
  }

  // Runs the pump, then moves the clock past every release time and pumps
  // again so that everything prepared goes out.
  void pumpAndRelease() {
    peer->pump();
    clock.advance(1.0);
    peer->pump();
  }
};

}  // namespace ardvex::engine
