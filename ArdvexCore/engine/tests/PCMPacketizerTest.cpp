#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ArdvexCore/policies/FileLogger.h"

#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::engine {
namespace {

using PCMPacketizerTest = EngineTransmitFixture;

struct Shape {
  int64_t channel;      // first network channel
  int64_t channels;     // channels carried
  int64_t frameOffset;
  int64_t frames;
  uint8_t status;
};

std::vector<Shape> shapes(const std::vector<SentDatagram>& sent) {
  std::vector<Shape> out;
  for (const auto& d : sent) {
    out.push_back({d.audio.channelOffset(), d.audio.payloadChannelCount(), d.audio.frameOffset(),
                   d.audio.payloadFrameCount(), d.outer.status.rawValue});
  }
  return out;
}

bool operator==(const Shape& a, const Shape& b) {
  return a.channel == b.channel && a.channels == b.channels && a.frameOffset == b.frameOffset &&
         a.frames == b.frames && a.status == b.status;
}

void PrintTo(const Shape& s, std::ostream* os) {
  *os << "{ch " << s.channel << " x" << s.channels << ", frames " << s.frameOffset << "+" << s.frames << ", status 0x"
      << std::hex << int(s.status) << std::dec << "}";
}

// How one packet time is cut: runs of adjacent channels within the payload
// budget, frame chunks within it, and the fragment bits.
TEST_F(PCMPacketizerTest, PacketTimesAreCutIntoRunsAndChunksWithinThePayloadBudget) {
  struct Case {
    const char* name;
    Codec codec;
    int64_t frames;
    std::vector<int> sendMap;
    std::vector<Shape> expected;
  };
  std::vector<int> all128;
  for (int c = 1; c <= 128; ++c) all128.push_back(c);
  std::vector<Shape> pairs;
  for (int c = 0; c < 128; c += 2) pairs.push_back({c, 2, 0, 96, 0x98});
  const std::vector<Case> cases = {
      // 120 x 3 bytes = 360 per channel: three channels per packet, 1080 bytes.
      {"PCM24 2.5 ms", Codec::pcm24, 120, {1, 2, 3, 4, 5, 6}, {{0, 3, 0, 120, 0x98}, {3, 3, 0, 120, 0x98}}},
      // 1103 / 3 = 367 frames per chunk: 367, 367, 226; only the last ends the packet time.
      {"PCM24 20 ms", Codec::pcm24, 960, {1}, {{0, 1, 0, 367, 0x88}, {0, 1, 367, 367, 0x88}, {0, 1, 734, 226, 0x98}}},
      {"float, 128 adjacent channels", Codec::pcm, 96, all128, pairs},
      {"channels 1, 2 and 5", Codec::pcm16, 240, {1, 2, 0, 0, 5}, {{0, 2, 0, 240, 0x98}, {4, 1, 0, 240, 0x98}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    auto s = session("a", c.codec, c.frames, 48000, 0);
    s.sendMap = c.sendMap;
    s.sendGains.clear();
    peer->installSessions({s});
    capture(128, static_cast<uint32_t>(c.frames), [](uint32_t, uint32_t) { return 0.25f; });
    pumpAndRelease();
    EXPECT_EQ(shapes(sent), c.expected);
    for (const auto& d : sent) {
      EXPECT_LE(static_cast<int64_t>(d.bytes.size()) - 68, 1103);
      EXPECT_EQ(d.audio.frameCount(), c.frames);
      EXPECT_EQ(d.audio.codec(), c.codec);
    }
  }
}

// Every field of one datagram, against the layout.
TEST_F(PCMPacketizerTest, OneDatagramByteForByte) {
  auto s = session("a", Codec::pcm24, 2, 48000, 2, 0x01020304);
  s.destinationStreamID = 0x0A0B0C0D;
  peer->installSessions({s});
  s.packetFrameCount = 2;
  clock.set(12.345);
  capture(2, 2, [](uint32_t c, uint32_t f) { return c == 0 ? (f == 0 ? 0.5f : -1.0f) : 0.0f; });
  peer->pump();  // built at 12.345 s
  clock.set(20.0);
  peer->pump();
  ASSERT_EQ(sent.size(), 1u);
  const double built = 12.345;
  std::vector<uint8_t> expected = {
      'A', 'R', 'X', '1',                // magic
      1,                                 // type: audio
      0x80 | 0x08 | 0x10,                // active, fragment (fewer than 128 channels), last part
      0, 0,                              // channel
      0x39, 0x30, 0, 0, 0, 0, 0, 0,      // timestamp ms: 12345
      0x04, 0x03, 0x02, 0x01,            // source index: stream ID
      0x0D, 0x0C, 0x0B, 0x0A,            // destination index
      0x80, 0xBB, 0, 0,                  // sample rate 48000
      0, 0, 0, 0,                        // sequence 0
      32 + 12, 0, 0, 0,                  // payload length
      1,                                 // audio header version
      5,                                 // codec: PCM24
      0, 0,                              // channel offset
      0x04, 0x03, 0x02, 0x01,            // stream ID
      0, 0, 0, 0,                        // sequence
  };
  const auto bits = std::bit_cast<uint64_t>(built);
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(bits >> (8 * i)));  // timestamp f64
  const std::vector<uint8_t> tail = {
      2, 0,                 // frame count
      2, 0,                 // payload channel count
      0x80, 0xBB, 0, 0,     // sample rate
      0, 0,                 // frame offset
      2, 0,                 // payload frame count
      0x00, 0x00, 0x40,     // ch 0: 0.5 -> 4194304
      0x00, 0x00, 0x80,     // ch 0: -1.0 -> -8388608
      0, 0, 0, 0, 0, 0,     // ch 1: silence
  };
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(sent[0].bytes, expected);
  EXPECT_EQ(sent[0].endpointKey, std::optional<std::string>("10.0.0.2:32102"));
  // Every truncated prefix is refused by the wire decoder.
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_FALSE(wire::ArdvexPacket::parse(std::span<const uint8_t>(expected.data(), n))) << n;
  }
}

// A datagram says when its audio was complete by the device's stamp of the
// cycle that captured it, not when the outbound worker got to it: under
// load that lateness wanders, and a receiver reading the sender's clock
// from these times read the wander as drift. A stamp that cannot stand for
// the audio in hand (none, gone stale, ahead of the clock) leaves the
// moment of building.
TEST_F(PCMPacketizerTest, ADatagramCarriesTheMomentItsAudioWasCapturedByTheDevice) {
  struct Case {
    const char* name;
    std::optional<double> cycleStart;  // the device's stamp of the cycle's first frame
    double builtAt;                    // the clock when the worker builds
    double expected;
  };
  const Case cases[] = {
      // 96 frames at 48 kHz from 10 s: complete at 10.002 s.
      // First: a stamp, once given, stays until the next cycle's.
      {"no stamp from the device", std::nullopt, 10.0055, 10.0055},
      {"built 3.5 ms after the cycle", 10.0, 10.0055, 10.002},
      {"built at once", 10.0, 10.002, 10.002},
      {"a stamp gone stale", 10.0, 10.0 + 0.002 + CoreAudioPCMBridge::kCapturedStampStaleSeconds + 0.01,
       10.0 + 0.002 + CoreAudioPCMBridge::kCapturedStampStaleSeconds + 0.01},
      {"a stamp ahead of the clock", 10.0, 9.99, 9.99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    peer->installSessions({session("a", Codec::pcm24, 96, 48000, 1)});
    if (c.cycleStart) bridge->noteCapturedCycle(96, *c.cycleStart);
    clock.set(c.builtAt);
    capture(1, 96, [](uint32_t, uint32_t f) { return f % 2 ? 0.25f : -0.25f; });
    pumpAndRelease();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(sent[0].audio.timestamp(), c.expected);
  }
}

TEST_F(PCMPacketizerTest, SampleEncodingsAtFullScale) {
  struct Case {
    Codec codec;
    float value;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {Codec::pcm16, -1.0f, {0x01, 0x80}}, {Codec::pcm16, 1.0f, {0xFF, 0x7F}},
      {Codec::pcm24, -1.0f, {0x00, 0x00, 0x80}}, {Codec::pcm24, 1.5f, {0xFF, 0xFF, 0x7F}},
      {Codec::pcm, -0.25f, {0x00, 0x00, 0x80, 0xBE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.codec)) + " " + std::to_string(c.value));
    sent.clear();
    peer->installSessions({session("a", c.codec, 1, 48000, 1)});
    capture(1, 1, [&](uint32_t, uint32_t) { return c.value; });
    pumpAndRelease();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 68, sent[0].bytes.end()), c.bytes);
  }
}

// The outer header's clock says when each datagram left (the audio
// timestamp, when its packet time was built): the first packet time at
// once, the two paced behind it when the clock has moved on. The retained
// copy is the datagram as built, byte for byte but that clock.
TEST_F(PCMPacketizerTest, SequencesAdvancePerPacketTimeAndEveryDatagramIsRetainedUnderItsKey) {
  peer->installSessions({session("a", Codec::pcm24, 960, 48000, 2)});
  for (int i = 0; i < 3; ++i) capture(2, 960, [](uint32_t, uint32_t) { return 0.1f; });
  const double built = clock.function()();
  peer->pump();
  const size_t leftAtOnce = sent.size();
  clock.advance(1.0);
  peer->pump();
  ASSERT_EQ(sent.size(), 3u * 2u * 3u);  // 3 packet times, 2 channel runs of one, 3 chunks
  ASSERT_EQ(leftAtOnce, 2u * 3u);
  std::set<uint32_t> sequences;
  for (size_t i = 0; i < sent.size(); ++i) {
    const SentDatagram& d = sent[i];
    sequences.insert(d.audio.sequenceNumber());
    EXPECT_EQ(d.outer.sequenceNumber, d.audio.sequenceNumber());
    EXPECT_EQ(d.audio.timestamp(), built);
    EXPECT_EQ(d.outer.timestampMillis, wire::NativeClock::millisFromSeconds(i < leftAtOnce ? built : built + 1.0))
        << "datagram " << i;
  }
  EXPECT_EQ(sequences, (std::set<uint32_t>{0, 1, 2}));
  const auto retained = bridge->retainedPackets("a", 1);
  ASSERT_EQ(retained.size(), 6u);
  for (const auto& entry : retained) {
    const auto match = std::find_if(sent.begin(), sent.end(), [&](const SentDatagram& d) {
      return withoutDepartureClock(d.bytes) == withoutDepartureClock(entry.wire);
    });
    ASSERT_NE(match, sent.end());
    EXPECT_EQ(entry.sequenceNumber, 1u);
    EXPECT_EQ(entry.channelOffset, match->audio.channelOffset());
    EXPECT_EQ(entry.frameOffset, match->audio.frameOffset());
    EXPECT_EQ(entry.endpointKey, std::optional<std::string>("10.0.0.2:32102"));
  }
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[2].sequenceNumber, 2u);
  EXPECT_FLOAT_EQ(levels[2].levels[0], 0.1f);
  EXPECT_EQ(levels[2].levels[2], 0.0f);
  const auto debug = bridge->transmitRuntimeDebugState();
  EXPECT_EQ(debug.sequenceBySessionID.at("a"), 3u);
  EXPECT_EQ(debug.levelSequenceBySessionID.at("a"), 3u);
}

TEST_F(PCMPacketizerTest, APatchChangeFadesFromTheLastSentSampleOverNinetySixFrames) {
  struct Case {
    float newGain;
    bool fades;
  };
  for (const Case& c : {Case{0.99995f, false}, Case{0.9998f, true}, Case{0.0f, true}}) {
    SCOPED_TRACE(c.newGain);
    sent.clear();
    auto s = session("a", Codec::pcm, 240, 48000, 1);
    peer->installSessions({s});
    capture(1, 240, [](uint32_t, uint32_t) { return 0.5f; });
    peer->pump();
    s.sendGains = {c.newGain};
    peer->installSessions({s});
    capture(1, 240, [](uint32_t, uint32_t) { return 0.5f; });
    pumpAndRelease();
    ASSERT_EQ(sent.size(), 2u);
    const auto samples = sent[1].audio.audioSamples().toVector();
    const float target = 0.5f * c.newGain;
    if (!c.fades) {
      EXPECT_EQ(samples[0], target);
    } else {
      // Weights 1/97 ... 96/97 from the last sent sample (0.5), then the signal.
      EXPECT_FLOAT_EQ(samples[0], 0.5f + (1.0f / 97.0f) * (target - 0.5f));
      EXPECT_FLOAT_EQ(samples[95], 0.5f + (96.0f / 97.0f) * (target - 0.5f));
      EXPECT_FLOAT_EQ(samples[96], target);
    }
    peer->installSessions({});
  }
}

TEST_F(PCMPacketizerTest, VoicePayloadThroughTheReceiversDeEmphasisGivesTheInputBack) {
  peer->installSessions({session("v", Codec::voice, 480, 48000, 1)});
  std::vector<float> input;
  for (int i = 0; i < 4 * 480; ++i) input.push_back(0.3f + 0.4f * std::sin(0.01f * static_cast<float>(i)));
  for (int p = 0; p < 4; ++p) capture(1, 480, [&](uint32_t, uint32_t f) { return input[p * 480 + f]; });
  pumpAndRelease();
  std::vector<float> received;
  for (const auto& d : sent) {
    EXPECT_TRUE(d.outer.status.contains(wire::PacketStatus::voice));
    const auto s = d.audio.audioSamples().toVector();
    received.insert(received.end(), s.begin(), s.end());
  }
  ASSERT_EQ(received.size(), input.size());
  float y = 0.0f;
  for (size_t i = 0; i < input.size(); ++i) {
    y = received[i] + 0.97f * y;  // the receiver's de-emphasis
    EXPECT_NEAR(y, input[i], 1e-4f) << i;
  }
  // The meter shows the input, not the emphasised payload.
  ASSERT_FALSE(levels.empty());
  EXPECT_FLOAT_EQ(levels[0].levels[0], *std::max_element(input.begin(), input.begin() + 480));
}

// The packet times one capture block brings are spread a packet duration
// apart, the first at once: every datagram of a packet time shares its
// release time.
TEST_F(PCMPacketizerTest, DatagramsOfOnePacketTimeShareOneReleaseTimeTheFirstAtOnce) {
  peer->installSessions({session("a", Codec::pcm24, 960, 48000, 2)});
  capture(2, 1920, [](uint32_t, uint32_t) { return 0.1f; });
  peer->pump();
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(peer->pendingSends(), 6u);
  clock.advance(0.0199);
  peer->pump();
  EXPECT_EQ(sent.size(), 6u);
  clock.advance(0.0002);
  peer->pump();
  EXPECT_EQ(sent.size(), 12u);
  EXPECT_EQ(peer->pendingSends(), 0u);
}

TEST_F(PCMPacketizerTest, TheQueueKeepsTheNewest4096DatagramsAndTheFallbackIsCounted) {
  std::vector<int> all128;
  for (int c = 1; c <= 128; ++c) all128.push_back(c);
  auto s = session("a", Codec::pcm, 96, 48000, 0);
  s.sendMap = all128;
  peer->installSessions({s});
  for (int i = 0; i < 65; ++i) {
    // Two packet times a block: with the clock standing still only the
    // very first goes.
    capture(128, 192, [](uint32_t, uint32_t) { return 0.1f; });
    peer->pump();
  }
  // Of the 65 x 128 datagrams, the first block's first packet time (64)
  // went at once; every later one waits behind the one before it.
  EXPECT_EQ(peer->pendingSends(), 4096u);
  const auto counters = bridge->transmitCounters();
  EXPECT_EQ(counters.outboundOverflowCount, 65u * 128u - 64u - 4096u);
  // Evicted datagrams give their slots back, so only part of the surplus
  // took heap storage; it is counted and reported, never silent.
  EXPECT_GT(counters.sendPoolFallbackCount, 0u);
  peer->reportRealtimeEvents();
  FileLogger::shared().flush();
  // The diagnostics tick may already have reported part of the count on a
  // slow machine, so look for the running total, not one line's share.
  const std::string log = FileLogger::shared().contents();
  const std::string total = " total=" + std::to_string(counters.sendPoolFallbackCount) + " ";
  const auto line = log.rfind("event=send-pool-fallback allocations=");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(log.find(total, line), std::string::npos);
}

// The datagrams a session is expected to send each second are the ones
// the packetiser sends: the send-rate check and the replay budget count by
// them, and a correct sender is never flagged.
TEST_F(PCMPacketizerTest, ExpectedDatagramsAreTheOnesSent) {
  struct Case {
    const char* name;
    Codec codec;
    int64_t frames;
    std::vector<int> sendMap;  // network channel i from capture channel sendMap[i]
  };
  std::vector<int> eight, all128, spread;
  for (int c = 1; c <= 8; ++c) eight.push_back(c);
  for (int c = 1; c <= 128; ++c) all128.push_back(c);
  for (int c = 1; c <= 16; ++c) spread.push_back(c % 3 == 0 ? 0 : c);  // runs of two
  const std::vector<Case> cases = {
      {"8 channels of PCM24 at 10 ms", Codec::pcm24, 480, eight},
      {"128 channels of float at 96 frames", Codec::pcm, 96, all128},
      {"PCM16 at 2.5 ms, runs of two", Codec::pcm16, 120, spread},
      {"one channel of float at 20 ms", Codec::pcm, 960, {1}},
  };
  int64_t datagrams = 0;
  bridge->sendPreparedAudio = [&](std::span<const uint8_t>, const std::optional<std::string>&) { ++datagrams; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCMTransmitSessionConfig s = session("tx", c.codec, c.frames, 48000, 0);
    s.sendMap = c.sendMap;
    s.sendGains.assign(s.sendMap.size(), 1.0f);
    peer->installSessions({s});
    const int64_t expected = CoreAudioPCMBridge::expectedDatagramsPerSecond(CoreAudioPCMBridgeTestPeer::normalized(s));
    const auto oneSecond = [&] {
      datagrams = 0;
      for (int64_t i = 0; i < 48000 / c.frames; ++i) {
        capture(128, static_cast<uint32_t>(c.frames), [](uint32_t, uint32_t) { return 0.1f; });
        clock.advance(static_cast<double>(c.frames) / 48000);
        peer->pump();
      }
      clock.advance(1.0);  // everything prepared is due
      peer->pump();
      return datagrams;
    };
    EXPECT_EQ(oneSecond(), expected);
    if (c.frames == 480) {
      // The check's lines come on the third tick in a row outside its band.
      const std::string log = loggedDuring([&] {
        for (int tick = 0; tick < 4; ++tick) {
          oneSecond();
          peer->runDiagnosticsTick();
        }
      });
      EXPECT_EQ(log.find("event=tx-rate-anomaly"), std::string::npos) << log;
    }
    peer->installSessions({});
  }
}

}  // namespace
}  // namespace ardvex::engine
