/*
 * Checks how a change of transmit session configs is sorted into work. The current and next lists
 * are matched by session ID, and three sets come out: sessions whose backlog must be reset,
 * sessions whose encoder must be reset, and sessions whose destination stayed the same. In the
 * rows here an encoder reset comes with a backlog reset, but a changed destination or bit rate
 * resets the backlog alone. The last test covers when a changed value forces an Opus rebuild.
 */
#include "ArdvexCore/policies/ArdvexTransmitRuntimePolicy.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

namespace Runtime = ArdvexTransmitRuntimePolicy;

// Sessions differ only in ID and stream ID, so any other difference the policy reports comes from
// what a test changed afterwards.
PCMTransmitSessionConfig session(std::string id, uint32_t stream) {
  return PCMTransmitSessionConfig(std::move(id), stream, std::nullopt, "127.0.0.1:9000", {1, 2}, std::nullopt,
                                  std::nullopt, Codec::opus, 480, 48000, false, true, 96000);
}

struct Sets {
  Runtime::SessionIDSet backlog, encoder, stable;
};

Sets evaluate(const std::vector<PCMTransmitSessionConfig>& current,
              const std::vector<PCMTransmitSessionConfig>& next) {
  return {Runtime::backlogResetSessionIDs(current, next), Runtime::encoderResetSessionIDs(current, next),
          Runtime::stableDestinationSessionIDs(current, next)};
}

TEST(ArdvexTransmitRuntimePolicyTest, SingleFieldChanges) {
  struct Case {
    const char* name;
    // Edits the copy of session "a" in the next list; the current list keeps the original.
    std::function<void(PCMTransmitSessionConfig&)> change;
    // Expected membership of "a" in each set. Bit rate is the row that separates them: the backlog
    // resets, while the encoder and the destination stay.
    bool backlog, encoder, stable;
  } cases[] = {
      {"nothing", [](auto&) {}, false, false, true},
      {"send gains", [](auto& c) { c.sendGains = {0.5f, 0.0f}; }, false, false, true},
      {"send map and active channels",
       [](auto& c) {
         c.sendMap = {0, 0, 3};
         c.activeTransmitChannels = {2};
       },
       false, false, true},
      {"destination stream appears", [](auto& c) { c.destinationStreamID = 7; }, true, false, false},
      {"endpoint", [](auto& c) { c.endpointKey = "127.0.0.1:9001"; }, true, false, false},
      {"endpoint removed", [](auto& c) { c.endpointKey.reset(); }, true, false, false},
      {"stream ID", [](auto& c) { c.streamID = 99; }, true, false, false},
      {"bit rate", [](auto& c) { c.opusBitratePerChannel = 128000; }, true, false, true},
      {"frame count", [](auto& c) { c.packetFrameCount = 240; }, true, true, true},
      {"sample rate", [](auto& c) { c.sampleRate = 44100; }, true, true, true},
      {"voice mode", [](auto& c) { c.voiceMode = true; }, true, true, true},
      {"opus enabled", [](auto& c) { c.opusEnabled = false; }, true, true, true},
      {"codec", [](auto& c) { c.codec = Codec::pcm24; }, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PCMTransmitSessionConfig> current = {session("a", 1), session("b", 2)};
    auto next = current;
    // Session "b" stays untouched as a control: it must appear in neither reset set and must
    // remain stable.
    c.change(next[0]);
    const Sets sets = evaluate(current, next);
    EXPECT_EQ(sets.backlog, c.backlog ? Runtime::SessionIDSet{"a"} : Runtime::SessionIDSet{});
    EXPECT_EQ(sets.encoder, c.encoder ? Runtime::SessionIDSet{"a"} : Runtime::SessionIDSet{});
    // The outer parentheses keep the comma in {"a", "b"} from splitting the macro's arguments.
    EXPECT_EQ(sets.stable, (c.stable ? Runtime::SessionIDSet{"a", "b"} : Runtime::SessionIDSet{"b"}));
    EXPECT_EQ(Runtime::requiresBacklogReset(current, next), c.backlog);
  }
}

TEST(ArdvexTransmitRuntimePolicyTest, AddedAndRemovedSessions) {
  const std::vector<PCMTransmitSessionConfig> some = {session("a", 1), session("b", 2)};
  const std::vector<PCMTransmitSessionConfig> none;

  Sets sets = evaluate(none, some);  // only new sessions: nothing to reset, nothing stable
  EXPECT_TRUE(sets.backlog.empty());
  EXPECT_TRUE(sets.encoder.empty());
  EXPECT_TRUE(sets.stable.empty());
  EXPECT_FALSE(Runtime::requiresBacklogReset(none, some));

  sets = evaluate(some, none);  // every current session is gone
  // A removed session counts for both resets, unlike an added one, which is in no set.
  EXPECT_EQ(sets.backlog, (Runtime::SessionIDSet{"a", "b"}));
  EXPECT_EQ(sets.encoder, (Runtime::SessionIDSet{"a", "b"}));
  EXPECT_TRUE(sets.stable.empty());

  // "b" replaced by "c" with b's destination, order swapped: keyed by ID, not position.
  auto c = session("c", 2);
  sets = evaluate(some, {c, session("a", 1)});
  // Session "c" has b's stream ID but is still new, so it is not listed as stable, and "b" counts
  // as removed.
  EXPECT_EQ(sets.backlog, Runtime::SessionIDSet{"b"});
  EXPECT_EQ(sets.encoder, Runtime::SessionIDSet{"b"});
  EXPECT_EQ(sets.stable, Runtime::SessionIDSet{"a"});
}

TEST(ArdvexTransmitRuntimePolicyTest, RepeatedIDKeepsLastEntry) {
  auto changed = session("a", 1);
  changed.packetFrameCount = 240;
  // The later "a" overrides the 240-frame one and equals the current entry, so no change is seen.
  // If the first entry won, both reset sets would hold "a".
  const Sets sets = evaluate({session("a", 1)}, {changed, session("a", 1)});
  EXPECT_TRUE(sets.backlog.empty());
  EXPECT_TRUE(sets.encoder.empty());
  EXPECT_EQ(sets.stable, Runtime::SessionIDSet{"a"});
}

TEST(ArdvexTransmitRuntimePolicyTest, OpusRebuildRequired) {
  struct Case {
    int64_t oldValue, newValue;
    std::vector<Codec> codecs;
    bool rebuild;
  } cases[] = {
      {1, 2, {Codec::pcm16, Codec::opus}, true},
      {2, 2, {Codec::opus}, false},
      {1, 2, {Codec::pcm24}, false},
      {1, 2, {}, false},
      {1, 2, {Codec::voice}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oldValue << " -> " << c.newValue << ", " << c.codecs.size() << " codecs");
    // Both conditions are needed: a changed value and opus among the codecs. Voice does not count
    // as opus here.
    EXPECT_EQ(Runtime::opusRebuildRequired(c.oldValue, c.newValue, c.codecs), c.rebuild);
  }
}

}  // namespace
}  // namespace ardvex
