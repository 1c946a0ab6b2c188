/*
 * Drives captured audio through the transmit engine and inspects the datagrams it hands out.
 * capture() feeds one packet time of tones, pump() follows it, and after pumpAndRelease() the
 * tests read headers and Opus blobs from `sent`. Adjacent channels share a datagram as long as
 * their entries fit the budget; larger frames travel alone or are dropped. The rest covers status
 * messages, logs and diagnostics, the rules for complexity and byte limits, a comparison with
 * encoders run one by one, the sound after decoding, and memory allocation in steady state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "ArdvexCore/engine/OpusDecoder.h"
#include "ArdvexCore/engine/OpusEncoder.h"
#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/engine/tests/EventLogCapture.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

PCMTransmitSessionConfig opusSession(std::string id, int64_t frames, int channels, int64_t bitrate) {
  PCMTransmitSessionConfig s = session(std::move(id), Codec::opus, frames, 48000, channels);
  s.opusEnabled = true;
  // The rate is for one channel: 240000 over a 10 ms packet makes 300 bytes in each channel's
  // frame.
  s.opusBitratePerChannel = bitrate;
  return s;
}

// Channel c carries a tone of 300 + 170 c Hz at 0.3, so every channel is
// active and different.
float tone(uint32_t channel, uint64_t frame) {
  const double hz = 300.0 + 170.0 * channel;
  return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
}

// `captured` counts the frames fed so far and sets the phase of the tones, so successive calls of
// capturePacketTimes() continue one wave. A test that calls capture() itself has to keep its own
// count.
struct OpusTransmitTest : EngineTransmitFixture {
  std::vector<std::string> statuses;
  uint64_t captured = 0;

  OpusTransmitTest() {
    bridge->onStatus = [this](const std::string& text) { statuses.push_back(text); };
  }

  // `packetTimes` packet times of `frames` frames of the tones, pumped.
  void capturePacketTimes(uint32_t channels, uint32_t frames, int packetTimes) {
    for (int i = 0; i < packetTimes; ++i) {
      const uint64_t base = captured;
      capture(channels, frames, [base](uint32_t c, uint32_t f) { return tone(c, base + f); });
      captured += frames;
      peer->pump();
    }
  }
};

// Lengths of the blobs alone, in channel order, without the two-byte length field that precedes
// each blob in the payload.
std::vector<int64_t> blobLengths(const wire::NativeAudioPacket& p) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < p.payloadChannelCount(); ++i) out.push_back(p.opusBlobLength(i));
  return out;
}

// 8 channels of 300-byte frames (240 kb/s at 10 ms, constant bit rate):
// three entries of 302 bytes fit 1103, so 3 + 3 + 2 channels.
TEST_F(OpusTransmitTest, EightChannelsOfThreeHundredBytesPackThreeThreeTwo) {
  PCMTransmitSessionConfig s = opusSession("a", 480, 8, 240000);
  s.destinationStreamID = 901;
  peer->installSessions({s});
  capturePacketTimes(8, 480, 1);
  pumpAndRelease();
  ASSERT_EQ(sent.size(), 3u);

  const std::vector<uint8_t>& first = sent[0].bytes;
  // An outer header of 36 bytes and 938 bytes after it: the audio header takes 32, which puts the
  // first blob's length field at 36 + 32 = 68.
  ASSERT_EQ(first.size(), 974u);
  EXPECT_EQ(wire::ArdvexPacket::readUInt32(32, first), 938u);  // 32 + 3 x 302
  EXPECT_EQ(first[4], 1);                                       // audio
  EXPECT_EQ(first[5], 0x80 | 0x18 | 0x02);                      // active, part, last part, FEC
  EXPECT_EQ(wire::ArdvexPacket::readUInt32(16, first), 77u);    // source: stream
  EXPECT_EQ(wire::ArdvexPacket::readUInt32(20, first), 901u);   // destination stream
  EXPECT_EQ(wire::ArdvexPacket::readUInt32(24, first), 48000u);
  EXPECT_EQ(first[36], 1);                                      // audio header version
  EXPECT_EQ(first[37], 3);                                      // Opus
  EXPECT_EQ(wire::ArdvexPacket::readUInt16(56, first), 480u);   // frames
  EXPECT_EQ(wire::ArdvexPacket::readUInt16(58, first), 3u);     // channels
  EXPECT_EQ(wire::ArdvexPacket::readUInt16(64, first), 0u);     // frame offset
  EXPECT_EQ(wire::ArdvexPacket::readUInt16(66, first), 480u);   // payload frames
  EXPECT_EQ(wire::ArdvexPacket::readUInt16(68, first), 300u);   // first blob's length

  // First channel and channel count of each datagram. A fourth entry would make 4 x 302 = 1208
  // bytes, over the budget of 1103.
  const std::vector<std::pair<int64_t, int64_t>> groups = {{0, 3}, {3, 3}, {6, 2}};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const SentDatagram& d = sent[i];
    EXPECT_EQ(d.audio.codec(), Codec::opus);
    EXPECT_EQ(d.outer.status.rawValue & 0x1A, 0x1A);
    EXPECT_FALSE(d.outer.status.contains(wire::PacketStatus::voice));
    EXPECT_FALSE(d.outer.status.contains(wire::PacketStatus::sampleRateMismatch));
    EXPECT_EQ(d.outer.channel, groups[i].first);
    EXPECT_EQ(d.audio.channelOffset(), groups[i].first);
    EXPECT_EQ(d.audio.payloadChannelCount(), groups[i].second);
    EXPECT_EQ(blobLengths(d.audio), std::vector<int64_t>(static_cast<size_t>(groups[i].second), 300));
    // The three datagrams belong to one packet time and so share its sequence number; the channel
    // offset tells them apart.
    EXPECT_EQ(d.audio.sequenceNumber(), 0u);
  }
  // Each datagram is retained once for replay.
  EXPECT_EQ(bridge->retainedPackets("a", 0).size(), 3u);
}

TEST_F(OpusTransmitTest, OnlyAdjacentChannelsShareADatagram) {
  PCMTransmitSessionConfig s = opusSession("a", 480, 0, 64000);
  // The 0 in third place leaves network channel 2 unsent. Size is no obstacle here, as three
  // entries of 80 + 2 bytes make 246 of 1103, so the gap alone forces the second datagram.
  s.sendMap = {1, 2, 0, 4};  // network channels 0, 1 and 3
  s.sendGains.assign(4, 1.0f);
  peer->installSessions({s});
  capturePacketTimes(4, 480, 1);
  pumpAndRelease();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].audio.channelOffset(), 0);
  EXPECT_EQ(sent[0].audio.payloadChannelCount(), 2);
  EXPECT_EQ(sent[1].audio.channelOffset(), 3);
  EXPECT_EQ(sent[1].audio.payloadChannelCount(), 1);
}

// 60 ms at a constant 160 kb/s makes frames of exactly 1200 bytes: each
// fills a datagram of its own.
TEST_F(OpusTransmitTest, TwelveHundredByteFramesTravelAlone) {
  // With its length field a frame takes 1202 bytes, too many for the shared budget of 1103 but
  // within the limit of 1355 for a single one, so it is sent rather than dropped.
  peer->installSessions({opusSession("big", 2880, 2, 160000)});
  capturePacketTimes(2, 2880, 1);
  pumpAndRelease();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].audio.channelOffset(), static_cast<int64_t>(i));
    EXPECT_EQ(blobLengths(sent[i].audio), std::vector<int64_t>{1200});
  }
}

// libopus makes at most 1275 bytes per packet with in-band FEC on, so the
// sizes beyond are injected into the packing.
TEST_F(OpusTransmitTest, PackingGroupsAdjacentFramesWithinTheBudgetAndDropsFramesBeyondTheMTULimit) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> frames;  // channel, bytes
    std::vector<std::vector<int64_t>> datagrams;  // blob lengths
    std::vector<int64_t> firstChannels;
    int drops;
  };
  // Each length counts two bytes more in the payload. 550 + 550 needs 1104 and is split, while 550
  // + 549 needs 1103 and fits. For a frame on its own, 1353 makes exactly the 1355 allowed, and
  // 1354 is one too many.
  const std::vector<Case> cases = {
      {"a 1200-byte frame of channel 5 alone", {{3, 300}, {4, 1200}, {5, 300}}, {{300}, {1200}, {300}}, {3, 4, 5}, 0},
      {"a 1400-byte frame is dropped, its neighbours pack", {{3, 300}, {4, 1400}, {5, 300}, {6, 300}},
       {{300}, {300, 300}}, {3, 5}, 1},
      {"the budget is 1103 bytes with the length fields", {{0, 550}, {1, 550}, {2, 549}},
       {{550}, {550, 549}}, {0, 1}, 0},
      {"1353 bytes is the largest frame sent", {{0, 1353}, {1, 1354}}, {{1353}}, {0}, 1},
  };
  peer->installSessions({opusSession("a", 480, 8, 64000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session stays installed for the whole table, so what the previous case produced has to
    // be cleared.
    sent.clear();
    statuses.clear();
    peer->packInjectedOpusFrames("a", c.frames, 5);
    pumpAndRelease();
    peer->reportRealtimeEvents();
    ASSERT_EQ(sent.size(), c.datagrams.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(blobLengths(sent[i].audio), c.datagrams[i]);
      EXPECT_EQ(sent[i].audio.channelOffset(), c.firstChannels[i]);
      EXPECT_EQ(sent[i].audio.sequenceNumber(), 5u);
      const auto blob = sent[i].audio.opusBlob(0);
      // Injected frames carry their channel number plus one in the first byte, which shows that
      // the payload belongs to the channel named in the header.
      EXPECT_EQ(blob->front(), c.firstChannels[i] + 1);
    }
    ASSERT_EQ(statuses.size(), static_cast<size_t>(c.drops));
    if (c.drops > 0) {
      // In both cases that drop a frame it is the second one. The message counts its length field:
      // 1400 becomes 1402 and 1354 becomes 1356.
      const int64_t entry = c.frames[1].second + 2;
      EXPECT_EQ(statuses.front(), "Opus packet dropped: encoded channel " + std::to_string(entry) +
                                      "B exceeds MTU datagram limit 1355B");
    }
  }
}

TEST_F(OpusTransmitTest, AnInvalidFrameCountSendsNothingReportsOnceAndStillAdvancesTheSequences) {
  // 100 frames at 48 kHz is no Opus duration, so the whole route is disabled with one message
  // instead of one for each packet time.
  peer->installSessions({opusSession("odd", 100, 2, 64000)});
  capturePacketTimes(2, 100, 5);
  pumpAndRelease();
  peer->reportRealtimeEvents();
  capturePacketTimes(2, 100, 2);
  peer->reportRealtimeEvents();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(statuses,
            std::vector<std::string>{"Opus route disabled for odd: invalid Opus frame size 100 frames at 48000 Hz"});
  // Five packet times and then two, counted although nothing was sent.
  EXPECT_EQ(bridge->transmitRuntimeDebugState().sequenceBySessionID.at("odd"), 7u);
  EXPECT_EQ(bridge->transmitCounters().outboundOverflowCount, 1u);
}

TEST_F(OpusTransmitTest, SessionsOfTwoAndAHalfMillisecondsQueueEveryDatagramTwice) {
  struct Case {
    int64_t frames;
    size_t copies;
  };
  // 120 frames are 2.5 ms; the next longer Opus duration, 240 frames or 5 ms, already goes out
  // once.
  for (const Case& c : {Case{120, 2}, Case{240, 1}, Case{480, 1}}) {
    SCOPED_TRACE(c.frames);
    sent.clear();
    peer->installSessions({opusSession("a", c.frames, 2, 64000)});
    capturePacketTimes(2, static_cast<uint32_t>(c.frames), 1);
    pumpAndRelease();
    ASSERT_EQ(sent.size(), c.copies);
    EXPECT_EQ(sent.front().bytes, sent.back().bytes);
    EXPECT_EQ(bridge->retainedPackets("a", 0).size(), 1u);
    // Without the session the next case starts afresh, and sequence 0 is again the one to look up.
    peer->installSessions({});
  }
}

// The diagnostics say in-band FEC is on when the encoders of an active
// session run it: every Opus session's do, in audio mode as in voice mode.
TEST_F(OpusTransmitTest, DiagnosticsReportTheInBandFECTheEncodersRun) {
  struct Case {
    const char* name;
    Codec codec;
    bool voice;
    bool fec;
  };
  for (const Case& c : {Case{"PCM", Codec::pcm24, false, false}, Case{"Opus audio", Codec::opus, false, true},
                        Case{"Opus voice", Codec::opus, true, true}}) {
    SCOPED_TRACE(c.name);
    PCMTransmitSessionConfig s = c.codec == Codec::opus ? opusSession("a", 480, 2, 64000)
                                                        : session("a", c.codec, 480, 48000, 2);
    s.voiceMode = c.voice;
    peer->installSessions({s});
    capturePacketTimes(2, 480, 1);
    std::vector<PCMAudioDiagnostics> records;
    // Holds a reference to the local `records`, which is why the callback is cleared before the
    // end of the case.
    bridge->onDiagnostics = [&](const PCMAudioDiagnostics& d) { records.push_back(d); };
    peer->runDiagnosticsTick();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].effectiveFECEnabled, c.fec);
    bridge->onDiagnostics = nullptr;
    peer->installSessions({});
  }
}

// Each encoder a channel gets is logged once, with the settings it was
// made with, the next tick after the packet time that made it.
TEST_F(OpusTransmitTest, EachEncoderMadeIsLoggedOnceWithItsSettings) {
  struct Case {
    const char* name;
    int64_t frames;
    int channels;
    int64_t bitrate;
    bool voice;
    const char* tail;  // after "channel=N"
  };
  for (const Case& c : {Case{"10 ms audio: complexity 5", 480, 3, 96000, false,
                             " mode=audio sampleRate=48000 bitrate=96000 fec=true dred=0 complexity=5\n"},
                        Case{"voice: complexity 7, deep redundancy 50", 960, 1, 32000, true,
                             " mode=voice sampleRate=48000 bitrate=32000 fec=true dred=50 complexity=7\n"}}) {
    SCOPED_TRACE(c.name);
    PCMTransmitSessionConfig s = opusSession(c.name, c.frames, c.channels, c.bitrate);
    s.voiceMode = c.voice;
    peer->installSessions({s});
    capturePacketTimes(static_cast<uint32_t>(c.channels), static_cast<uint32_t>(c.frames), 1);
    const std::string log = loggedDuring([&] { peer->reportRealtimeEvents(); });
    for (int channel = 0; channel < c.channels; ++channel) {
      EXPECT_NE(log.find("[CodecLifecycle] event=opus-encoder-created stream=77 channel=" + std::to_string(channel) +
                         c.tail),
                std::string::npos)
          << log;
    }
    // With channels counted from 0, the first number beyond the session must be absent. The space
    // after it keeps channel=1 from matching channel=10.
    EXPECT_EQ(log.find("channel=" + std::to_string(c.channels) + " "), std::string::npos) << log;
    capturePacketTimes(static_cast<uint32_t>(c.channels), static_cast<uint32_t>(c.frames), 1);
    EXPECT_EQ(loggedDuring([&] { peer->reportRealtimeEvents(); }).find("opus-encoder-created"), std::string::npos);
    peer->installSessions({});
  }
}

TEST(OpusTransmitRulesTest, ComplexityFollowsPacketDurationAndChannelCount) {
  struct Case {
    int64_t frames;
    int channels;
    bool voice;
    int32_t complexity;
  };
  // Cases on either side of a limit pin it down: at 5 ms, 15 channels get 2 and 16 get 1; at 10
  // ms, 31 channels get 5 and 32 get 3. In voice mode, 16 channels at 2.5 ms get 7 where audio
  // gets 0.
  const std::vector<Case> cases = {
      {120, 16, false, 0}, {120, 8, false, 2}, {240, 16, false, 1}, {240, 15, false, 2},
      {960, 64, false, 5}, {480, 32, false, 3}, {480, 31, false, 5}, {120, 16, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " channels, voice " << c.voice);
    PCMTransmitSessionConfig s = CoreAudioPCMBridgeTestPeer::normalized(opusSession("a", c.frames, c.channels, 64000));
    s.voiceMode = c.voice;
    EXPECT_EQ(CoreAudioPCMBridgeTestPeer::opusComplexity(s), c.complexity);
  }
}

TEST(OpusTransmitRulesTest, EncodedBytesAreLimitedToTheBudgetWithSlack) {
  struct Case {
    int64_t bitrate;
    int64_t frames;
    int64_t limit;
  };
  // 128 kb/s x 10 ms = 160 bytes + 40 slack; 24 kb/s x 2.5 ms = 8 + 32,
  // below the 64-byte floor; 510 kb/s x 60 ms = 3825 + 956, capped at 4000.
  for (const Case& c : {Case{128000, 480, 200}, Case{24000, 120, 64}, Case{510000, 2880, 4000}}) {
    SCOPED_TRACE(testing::Message() << c.bitrate << " b/s at " << c.frames);
    EXPECT_EQ(CoreAudioPCMBridgeTestPeer::opusMaxEncodedBytes(opusSession("a", c.frames, 1, c.bitrate)), c.limit);
  }
}

// The encoder a transmit channel starts with, made here independently.
OpusEncoder referenceEncoder(int32_t complexity, int32_t bitrate) {
  // Each setting has to match what the engine applies to an audio session, since a difference can
  // change the bytes. A change there needs the same change here.
  OpusEncoder e = OpusEncoder::create(48000, 1, OpusApplication::audio).value();
  EXPECT_TRUE(e.setComplexity(complexity).ok());
  EXPECT_TRUE(e.setSignal(false).ok());
  EXPECT_TRUE(e.setBitrate(bitrate).ok());
  EXPECT_TRUE(e.setVBR(false).ok());
  EXPECT_TRUE(e.setInbandFEC(true).ok());
  EXPECT_TRUE(e.setPacketLossPercent(10).ok());
  EXPECT_TRUE(e.setDTX(false).ok());
  return e;
}

TEST_F(OpusTransmitTest, ParallelEncodingGivesTheBytesOfOneChannelAfterAnother) {
  constexpr int kChannels = 24;
  constexpr int kPacketTimes = 6;
  const PCMTransmitSessionConfig s = opusSession("a", 480, kChannels, 96000);
  peer->installSessions({s});
  capturePacketTimes(kChannels, 480, kPacketTimes);
  pumpAndRelease();

  // The engine's own rules supply the complexity and the room for each packet: 120 bytes and 30 of
  // slack, 150 in all. libopus is told the room, so a different size could alter its choices.
  const int32_t complexity = CoreAudioPCMBridgeTestPeer::opusComplexity(CoreAudioPCMBridgeTestPeer::normalized(s));
  const auto maxBytes = static_cast<size_t>(CoreAudioPCMBridgeTestPeer::opusMaxEncodedBytes(s));
  // expected[sequence][channel]
  std::vector<std::vector<std::vector<uint8_t>>> expected(kPacketTimes);
  // Channels outside, packet times inside: an encoder carries its history from frame to frame and
  // must see one channel's frames in order.
  for (int c = 0; c < kChannels; ++c) {
    OpusEncoder e = referenceEncoder(complexity, 96000);
    for (int t = 0; t < kPacketTimes; ++t) {
      std::vector<float> pcm(480);
      for (uint32_t f = 0; f < 480; ++f) pcm[f] = tone(static_cast<uint32_t>(c), static_cast<uint64_t>(t) * 480 + f);
      std::vector<uint8_t> out(maxBytes);
      const int32_t n = e.encode(pcm, 480, out).value();
      out.resize(static_cast<size_t>(n));
      expected[static_cast<size_t>(t)].push_back(out);
    }
  }
  size_t blobs = 0;
  for (const SentDatagram& d : sent) {
    for (int64_t i = 0; i < d.audio.payloadChannelCount(); ++i) {
      const auto blob = d.audio.opusBlob(i);
      ASSERT_TRUE(blob.has_value());
      const std::vector<uint8_t>& want =
          expected[d.audio.sequenceNumber()][static_cast<size_t>(d.audio.channelOffset() + i)];
      EXPECT_EQ(std::vector<uint8_t>(blob->begin(), blob->end()), want)
          << "sequence " << d.audio.sequenceNumber() << ", channel " << d.audio.channelOffset() + i;
      ++blobs;
    }
  }
  // The loop compares only what was sent, so this count of 24 x 6 = 144 shows that nothing is
  // missing.
  EXPECT_EQ(blobs, static_cast<size_t>(kChannels * kPacketTimes));
}

// Amplitude of the DFT bin at `hz` over `x` (sampled at 48 kHz).
double amplitudeAt(const std::vector<float>& x, double hz) {
  // Correlates with a rotating phasor; 2 / n turns the sum into the amplitude of a sine, exact
  // when `hz` fits the samples in whole periods.
  std::complex<double> sum;
  for (size_t n = 0; n < x.size(); ++n) {
    sum += static_cast<double>(x[n]) * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0);
  }
  return 2.0 * std::abs(sum) / static_cast<double>(x.size());
}

// Every channel carries two tones; decoded with libopus, each tone comes
// back at its own frequency (the strongest 5 Hz bin within ±100 Hz) and
// within 1 dB of its level.
TEST_F(OpusTransmitTest, DecodedChannelsReproduceTheirTones) {
  constexpr int kChannels = 4;
  constexpr int kPacketTimes = 40;
  // From 500 and 3000 Hz on channel 0 to 1250 and 6300 Hz on channel 3, so swapped channels would
  // miss their tones.
  const auto tones = [](int c) { return std::pair<double, double>{500.0 + 250.0 * c, 3000.0 + 1100.0 * c}; };
  peer->installSessions({opusSession("a", 480, kChannels, 128000)});
  uint64_t frame = 0;
  for (int t = 0; t < kPacketTimes; ++t) {
    const uint64_t base = frame;
    capture(kChannels, 480, [&tones, base](uint32_t c, uint32_t f) {
      const auto [a, b] = tones(static_cast<int>(c));
      const double time = static_cast<double>(base + f) / 48000.0;
      return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * a * time) +
                                0.15 * std::sin(2 * std::numbers::pi * b * time));
    });
    frame += 480;
    peer->pump();
  }
  pumpAndRelease();

  std::vector<std::vector<float>> decoded(kChannels);
  // One decoder for each channel, because a decoder's state follows a single stream. The datagrams
  // have to be in sequence order for the same reason.
  std::vector<OpusDecoder> decoders;
  for (int c = 0; c < kChannels; ++c) decoders.push_back(OpusDecoder::create(48000, 1).value());
  ASSERT_FALSE(sent.empty());
  for (const SentDatagram& d : sent) {
    for (int64_t i = 0; i < d.audio.payloadChannelCount(); ++i) {
      const auto c = static_cast<size_t>(d.audio.channelOffset() + i);
      const auto blob = d.audio.opusBlob(i);
      ASSERT_TRUE(blob.has_value());
      std::vector<float> out(480);
      const int32_t n = decoders[c].decode(*blob, out, 480, false).value();
      ASSERT_EQ(n, 480);
      decoded[c].insert(decoded[c].end(), out.begin(), out.end());
    }
  }
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    ASSERT_EQ(decoded[static_cast<size_t>(c)].size(), static_cast<size_t>(kPacketTimes * 480));
    // 0.2 s from 0.1 s on: past the encoder's start-up, a whole number of
    // periods of every 5 Hz bin.
    const std::vector<float> window(decoded[static_cast<size_t>(c)].begin() + 4800,
                                    decoded[static_cast<size_t>(c)].begin() + 4800 + 9600);
    const auto [a, b] = tones(c);
    for (const auto& [hz, level] : {std::pair{a, 0.3}, std::pair{b, 0.15}}) {
      SCOPED_TRACE(hz);
      double strongestHz = 0;
      double strongest = 0;
      // Steps of 5 match the window's resolution of 48000 / 9600 Hz. The values are whole numbers
      // and exact in a double, so strongestHz can be compared with hz for equality.
      for (double f = hz - 100; f <= hz + 100; f += 5) {
        const double amplitude = amplitudeAt(window, f);
        if (amplitude > strongest) {
          strongest = amplitude;
          strongestHz = f;
        }
      }
      EXPECT_EQ(strongestHz, hz);
      EXPECT_NEAR(20 * std::log10(strongest / level), 0.0, 1.0);
    }
  }
}

// After the first packet time has made the encoders and compressors, a
// 128-channel session allocates nothing, on the outbound thread or on any
// of the pool's lanes.
TEST_F(OpusTransmitTest, FromTheSecondPacketTimeA128ChannelSessionAllocatesNothing) {
  peer->installSessions({opusSession("wide", 480, 128, 128000)});
  audio::AudioBufferListStorage input(audio::AudioBufferLayout::interleaved(128), 480);
  input.setFrameCount(480);
  uint64_t frame = 0;
  size_t released = 0;
  // Replaces the callback with one that only counts, since storing the datagrams would allocate
  // memory itself.
  bridge->sendPreparedAudio = [&released](std::span<const uint8_t>, const std::optional<std::string>&) { ++released; };
  bridge->sendLevels = [](const wire::NativeLevelMessage&, const std::optional<std::string>&) {};
  const auto packetTime = [&] {
    for (uint32_t c = 0; c < 128; ++c) {
      // c % 16 keeps the highest tone at 300 + 170 x 15 = 2850 Hz; channel 127 would otherwise be
      // at 21890 Hz.
      for (uint32_t f = 0; f < 480; ++f) input.sample(c, f) = tone(c % 16, frame + f);
    }
    frame += 480;
    bridge->handleCaptureInput(input.list(), 480);
    peer->pump();
    clock.advance(0.01);
  };
  // Lets the first packet time make the 128 encoders and the other lasting objects before any
  // thread is counted.
  packetTime();
  EXPECT_EQ(peer->opusEncoderCount("wide"), 128);

  test::AllocationCounter counter;
  // Counting works by thread, so every lane has to be marked; if some were not reached, the zero
  // below would say nothing about them.
  ASSERT_TRUE(peer->onEveryOpusLane([&counter](size_t) { counter.markCurrentThread(); }));
  for (int i = 0; i < 30; ++i) packetTime();
  // Read before the unmarking, so that nothing done for that call is counted.
  const uint64_t allocations = counter.count();
  peer->onEveryOpusLane([](size_t) { test::AllocationCounter::unmarkCurrentThread(); });
  EXPECT_EQ(allocations, 0u);
  // 160-byte frames take 162 bytes each, so six share a datagram and 128 channels need 22. Thirty
  // packet times make 660, above the bound of 600, which shows that audio was really flowing while
  // nothing was allocated.
  EXPECT_GT(released, 30u * 20u);
}

}  // namespace
}  // namespace ardvex::engine
