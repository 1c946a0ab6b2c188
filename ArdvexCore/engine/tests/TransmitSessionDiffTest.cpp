/*
 * Checks what installing a changed session list does to sessions that are already sending. Each
 * case starts from the same running state, with audio sent and more still queued, then edits a
 * copy of the base list, installs it and compares the state before and after. The tests separate
 * several costs: dropping the queued sends, dropping the encoders, restarting the sequence
 * numbers, losing compressors, and fading from the last sample when a gain or patch changes.
 * Sessions the edit does not touch must keep their queue and numbering. Later tests cover a
 * session added while others run, and the encoders and status reports that outlive a bit-rate
 * change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ArdvexCore/engine/tests/EngineTransmitFixture.h"
#include "ArdvexCore/policies/ArdvexTransmitRuntimePolicy.h"

namespace ardvex::engine {
namespace {

using Sessions = std::vector<PCMTransmitSessionConfig>;
using IDs = std::set<std::string>;

// "a": 4 Opus channels fed from capture channels 1 to 4; "b": 2 PCM
// channels. Capture channel k carries the constant 0.1 k, so the last
// sample sent on a channel names its source.
Sessions baseSessions() {
  PCMTransmitSessionConfig a = session("a", Codec::opus, 480, 48000, 4, 77);
  a.opusEnabled = true;
  PCMTransmitSessionConfig b = session("b", Codec::pcm24, 480, 48000, 2, 78);
  return {a, b};
}

// One session's state at a moment, taken before and after an install so that the two can be
// compared. The lastSampleValid flag is read from channel 0 alone and stands for the whole
// session.
struct Observed {
  uint32_t sequence = 0;
  int64_t encoders = 0;
  int64_t updateCount = 0;
  size_t pendingAudio = 0;
  size_t pendingLevels = 0;
  bool lastSampleValid = false;
};

struct TransmitSessionDiffTest : EngineTransmitFixture {
  // Installs the base sessions and sends two packet times in one block: the
  // first goes at once, the second stays queued (the clock does not move).
  void startBase() {
    // Installing an empty list first removes what the previous case left behind, so sequence
    // numbers and update counts start again from zero. Without it, a case would inherit the edits
    // and counts of the one before.
    peer->installSessions({});
    peer->installSessions(baseSessions());
    // 960 frames are two packet times of 480.
    capture(4, 960, [](uint32_t c, uint32_t) { return 0.1f * static_cast<float>(c + 1); });
    peer->pump();
  }

  // Works only for an installed session, because the at lookups need the ID to be present. A test
  // that removes a session has to query the state another way.
  Observed observe(const std::string& id) {
    Observed o;
    const PCMTransmitRuntimeDebugState state = bridge->transmitRuntimeDebugState();
    o.sequence = state.sequenceBySessionID.at(id);
    o.updateCount = state.destinationUpdateCountsBySessionID.at(id);
    o.encoders = peer->opusEncoderCount(id);
    std::tie(o.pendingAudio, o.pendingLevels) = peer->pendingSendsOf(id);
    o.lastSampleValid = peer->transition(id, 0).lastSampleValid;
    return o;
  }
};

struct Change {
  const char* name;
  void (*apply)(Sessions&);  // a plain pointer: the cases capture nothing
};

// The cases a diff must get right, each from the same running start.
TEST_F(TransmitSessionDiffTest, EdgeCases) {
  // The three sets are what the policy functions must return for the change. The reset set also
  // decides what is expected of the bridge after the install, so policy and bridge are held to the
  // same answer.
  struct Case {
    Change change;
    IDs reset, encoderReset, stable;
    std::vector<std::pair<int, float>> crossfades;  // channel, start value
    bool sequenceKept;
    bool encodersKept;
  };
  // Map entries count capture channels from 1 while send channels count from 0. Send channel 1
  // therefore last carried 0.2 and send channel 2 carried 0.3, and a fade starts from that old
  // value. A gain step of 0.00005 is too small to start one. New packet frames drop the encoders
  // but keep the numbering, while a new endpoint keeps the encoders but restarts the numbering and
  // is no longer a stable destination.
  const std::vector<Case> cases = {
      {{"identical sessions", [](Sessions&) {}}, {}, {}, {"a", "b"}, {}, true, true},
      {{"gain 1.0 -> 0.5 on channel 1", [](Sessions& s) { s[0].sendGains[1] = 0.5f; }},
       {}, {}, {"a", "b"}, {{1, 0.2f}}, true, true},
      {{"gain change of 0.00005", [](Sessions& s) { s[0].sendGains[1] = 0.99995f; }},
       {}, {}, {"a", "b"}, {}, true, true},
      {{"channel 2 re-patched from capture 3 to 4", [](Sessions& s) { s[0].sendMap[2] = 4; }},
       {}, {}, {"a", "b"}, {{2, 0.3f}}, true, true},
      {{"packet frames 480 -> 960", [](Sessions& s) { s[0].packetFrameCount = 960; }},
       {"a"}, {"a"}, {"a", "b"}, {}, true, false},
      {{"bit rate only", [](Sessions& s) { s[0].opusBitratePerChannel = 96000; }},
       {"a"}, {}, {"a", "b"}, {}, true, true},
      {{"endpoint key", [](Sessions& s) { s[0].endpointKey = "10.0.0.3:32102"; }},
       {"a"}, {}, {"b"}, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.name);
    startBase();
    const Observed before = observe("a");
    // The sequence already stands at 2 although the second packet time is still queued, so numbers
    // are used up before the datagrams leave. The queue must not be empty here, or finding it
    // empty after a reset would prove nothing.
    ASSERT_EQ(before.sequence, 2u);
    ASSERT_EQ(before.encoders, 4);
    ASSERT_GT(before.pendingAudio, 0u);
    const Observed otherBefore = observe("b");
    const uint64_t generation = peer->preparedSendGeneration();

    Sessions next = baseSessions();
    c.change.apply(next);
    Sessions previous = baseSessions();
    // Both lists are normalized in the same way, so the policy sees no difference except the
    // applied change.
    for (auto* list : {&previous, &next}) {
      for (auto& s : *list) s = CoreAudioPCMBridgeTestPeer::normalized(s);
    }
    EXPECT_EQ(ArdvexTransmitRuntimePolicy::backlogResetSessionIDs(previous, next), c.reset);
    EXPECT_EQ(ArdvexTransmitRuntimePolicy::encoderResetSessionIDs(previous, next), c.encoderReset);
    EXPECT_EQ(ArdvexTransmitRuntimePolicy::stableDestinationSessionIDs(previous, next), c.stable);
    peer->installSessions(next);

    const bool reset = c.reset.contains("a");
    const Observed after = observe("a");
    // The generation moves by exactly one for an install that drops queued sends, and stays put
    // otherwise.
    EXPECT_EQ(peer->preparedSendGeneration() - generation, reset ? 1u : 0u);
    EXPECT_EQ(after.pendingAudio, reset ? 0u : before.pendingAudio);
    EXPECT_EQ(after.pendingLevels, reset ? 0u : before.pendingLevels);
    // A destination dropped by the reset is made afresh.
    EXPECT_EQ(after.updateCount, reset ? 0 : before.updateCount + 1);
    // A reset that keeps the numbering does not reuse the numbers of the packets it dropped: the
    // next one is still 2.
    EXPECT_EQ(after.sequence, c.sequenceKept ? 2u : 0u);
    EXPECT_EQ(after.lastSampleValid, c.sequenceKept);
    // Dropped encoders are not replaced by the install itself, so the count is 0 right after it.
    EXPECT_EQ(after.encoders, c.encodersKept ? 4 : 0);
    for (int channel = 0; channel < 4; ++channel) {
      SCOPED_TRACE(channel);
      const auto t = peer->transition("a", channel);
      const auto it = std::find_if(c.crossfades.begin(), c.crossfades.end(),
                                   [channel](const auto& f) { return f.first == channel; });
      // No audio is captured after the install, so a fade still has its full length to run: 96
      // frames, which is 2 ms at 48 kHz.
      EXPECT_EQ(t.remaining, it == c.crossfades.end() ? 0 : 96);
      if (it != c.crossfades.end()) {
        EXPECT_FLOAT_EQ(t.start, it->second);
      }
    }
    // The other session is never disturbed.
    const Observed other = observe("b");
    EXPECT_EQ(other.sequence, otherBefore.sequence);
    EXPECT_EQ(other.pendingAudio, otherBefore.pendingAudio);
    // The count rises for this session too, because an install updates every destination it keeps,
    // changed or not.
    EXPECT_EQ(other.updateCount, otherBefore.updateCount + 1);
  }
}

TEST_F(TransmitSessionDiffTest, ANewSessionIsNeverResetAndGetsAFreshDestination) {
  startBase();
  const uint64_t generation = peer->preparedSendGeneration();
  Sessions next = baseSessions();
  next.push_back(session("c", Codec::pcm24, 480, 48000, 2, 79));
  // Set before the session is installed, so that its first packet takes up the owner's numbering.
  bridge->setTransmitSequences("c", 40, 50);
  peer->installSessions(next);
  EXPECT_EQ(peer->preparedSendGeneration(), generation);
  const Observed c = observe("c");
  EXPECT_EQ(c.updateCount, 0);
  EXPECT_EQ(c.sequence, 40u);  // the owner's preset, not a reset
  EXPECT_GT(observe("a").pendingAudio, 0u);
}

// What each kind of change costs session "a": its backlog, its encoders,
// its sequence numbering, the compressors of its channels.
TEST_F(TransmitSessionDiffTest, WhatAChangeCosts) {
  struct Case {
    Change change;
    bool backlogReset;
    int64_t encoders;
    std::optional<uint32_t> sequence;  // none: the session is gone
    std::vector<int> compressors;
  };
  const std::vector<int> all = {0, 1, 2, 3};
  // Every change that drops the backlog also drops all compressors, while unpatching a channel
  // drops only that channel's. Codec, packet frames, voice mode and the Opus flag cost the
  // encoders but keep the numbering at 2. Stream IDs and the endpoint do the opposite: the four
  // encoders stay and the numbering starts again at 0.
  const std::vector<Case> cases = {
      {{"send map: channel 3 unpatched", [](Sessions& s) { s[0].sendMap[3] = 0; }}, false, 4, 2, {0, 1, 2}},
      {{"send gains", [](Sessions& s) { s[0].sendGains.assign(4, 0.5f); }}, false, 4, 2, all},
      {{"Opus bit rate", [](Sessions& s) { s[0].opusBitratePerChannel = 32000; }}, true, 4, 2, {}},
      {{"codec", [](Sessions& s) { s[0].codec = Codec::pcm24; }}, true, 0, 2, {}},
      {{"packet frames", [](Sessions& s) { s[0].packetFrameCount = 240; }}, true, 0, 2, {}},
      {{"voice mode", [](Sessions& s) { s[0].voiceMode = true; }}, true, 0, 2, {}},
      {{"Opus flag", [](Sessions& s) { s[0].opusEnabled = false; }}, true, 0, 2, {}},
      {{"stream ID", [](Sessions& s) { s[0].streamID = 99; }}, true, 4, 0, {}},
      {{"destination stream ID", [](Sessions& s) { s[0].destinationStreamID = 5; }}, true, 4, 0, {}},
      {{"endpoint key", [](Sessions& s) { s[0].endpointKey = "10.0.0.9:1"; }}, true, 4, 0, {}},
      {{"session removed", [](Sessions& s) { s.erase(s.begin()); }}, true, 0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.name);
    startBase();
    // All four channels must have a compressor beforehand, or a shorter list afterwards could not
    // be put down to the change.
    ASSERT_EQ(peer->compressorChannels("a"), all);
    const uint64_t generation = peer->preparedSendGeneration();
    Sessions next = baseSessions();
    c.change.apply(next);
    peer->installSessions(next);
    EXPECT_EQ(peer->preparedSendGeneration() - generation, c.backlogReset ? 1u : 0u);
    EXPECT_EQ(peer->opusEncoderCount("a"), c.encoders);
    EXPECT_EQ(peer->compressorChannels("a"), c.compressors);
    const auto sequences = bridge->transmitRuntimeDebugState().sequenceBySessionID;
    if (c.sequence) {
      EXPECT_EQ(sequences.at("a"), *c.sequence);
      // The queue is empty exactly when a reset was expected, so this also catches a reset that
      // should not have happened.
      EXPECT_EQ(peer->pendingSendsOf("a").first == 0, c.backlogReset);
    } else {
      EXPECT_FALSE(sequences.contains("a"));
      EXPECT_EQ(peer->pendingSendsOf("a"), (std::pair<size_t, size_t>{0, 0}));
    }
  }
}

// Encoders kept across a bit-rate change take the new rate at once.
TEST_F(TransmitSessionDiffTest, KeptEncodersTakeTheNewBitRateAndSendAtOnce) {
  startBase();
  Sessions next = baseSessions();
  next[0].opusBitratePerChannel = 128000;
  peer->installSessions(next);
  // Forgets the datagrams sent at the old rate, which would fail the length check below.
  sent.clear();
  capture(4, 480, [](uint32_t c, uint32_t f) { return 0.2f * std::sin(0.03f * static_cast<float>(f * (c + 1))); });
  pumpAndRelease();
  size_t blobs = 0;
  for (const SentDatagram& d : sent) {
    if (d.audio.codec() != Codec::opus) continue;
    // The bit-rate change dropped the queued packet time but kept the numbering, so the one
    // captured now follows 0 and 1.
    EXPECT_EQ(d.audio.sequenceNumber(), 2u);
    for (int64_t i = 0; i < d.audio.payloadChannelCount(); ++i) {
      // 128000 x 0.010 / 8 = 160 bytes for each channel.
      EXPECT_EQ(d.audio.opusBlobLength(i), 160);  // 128 kb/s x 10 ms at a constant rate
      ++blobs;
    }
  }
  // One blob for each of the four channels, added up over the datagrams, so it does not matter how
  // the channels are divided among them.
  EXPECT_EQ(blobs, 4u);
  EXPECT_EQ(peer->opusEncoderCount("a"), 4);
}

// A report is said once per session; an encoder reset of the session
// forgets it, a bit-rate change does not.
TEST_F(TransmitSessionDiffTest, AnEncoderResetForgetsTheSessionsReports) {
  std::vector<std::string> statuses;
  bridge->onStatus = [&statuses](const std::string& text) { statuses.push_back(text); };
  // 100 frames at 48 kHz is not an Opus frame length (the shortest is 120, or 2.5 ms), so this
  // session gives the engine something to report.
  PCMTransmitSessionConfig odd = session("odd", Codec::opus, 100, 48000, 1);
  const auto runAndReport = [&] {
    capture(1, 100, [](uint32_t, uint32_t) { return 0.0f; });
    peer->pump();
    peer->reportRealtimeEvents();
  };
  peer->installSessions({odd});
  runAndReport();
  odd.opusBitratePerChannel = 32000;  // backlog reset only
  peer->installSessions({odd});
  runAndReport();
  // Two runs but one status: the second run, after the bit-rate change, stays silent.
  EXPECT_EQ(statuses.size(), 1u);
  odd.voiceMode = true;  // encoder reset
  peer->installSessions({odd});
  runAndReport();
  EXPECT_EQ(statuses.size(), 2u);
}

}  // namespace
}  // namespace ardvex::engine
