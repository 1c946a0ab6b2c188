/*
 * Drives a prebuffer state through fill, playback and underrun, then checks its JSON form.
 * Reaching the target depth ends prebuffering and arms firstPacketAfterFill, a played fragment
 * clears it, and an underrun starts the fill again; these checks share one object, so their order
 * matters. The JSON tests encode a sample record and decode it from both order-keeping and
 * key-sorting nlohmann objects, then damage one key at a time and expect a throw.
 */
#include "ArdvexCore/policies/JitterPrebufferState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

namespace ardvex {
namespace {

TEST(JitterPrebufferStateTest, PrebufferingEndsAtTargetAndRestartsOnUnderrun) {
  EXPECT_EQ(JitterPrebufferState(-5).audioBufferMs, 0);
  EXPECT_EQ(JitterPrebufferState(0).audioBufferMs, 0);

  JitterPrebufferState s(40);
  EXPECT_TRUE(s.preBufferActive);
  EXPECT_FALSE(s.firstPacketAfterFill);
  // The target is inclusive: 39.9 ms against 40 keeps filling, exactly 40 ends it. The depth is 3
  // both times, so the milliseconds decide.
  s.updateDepth(3, 39.9);
  EXPECT_TRUE(s.preBufferActive);
  EXPECT_EQ(s.jitterDepth, 3);
  s.updateDepth(3, 40);
  EXPECT_FALSE(s.preBufferActive);
  EXPECT_TRUE(s.firstPacketAfterFill);

  s.didPlayFragment();
  EXPECT_FALSE(s.firstPacketAfterFill);
  EXPECT_EQ(s.jitterDepth, 2);
  // Filling again without an underrun does not re-arm firstPacketAfterFill.
  s.updateDepth(5, 80);
  EXPECT_FALSE(s.firstPacketAfterFill);

  s.updateDepth(-4, 0);
  EXPECT_EQ(s.jitterDepth, 0);
  s.didPlayFragment();
  EXPECT_EQ(s.jitterDepth, 0);

  s.recordUnderrun();
  EXPECT_EQ(s.underruns, 1);
  EXPECT_TRUE(s.preBufferActive);
  s.updateDepth(2, 40);
  EXPECT_FALSE(s.preBufferActive);
  EXPECT_TRUE(s.firstPacketAfterFill);

  s.recordLateFragment();
  s.recordDroppedFragment();
  s.recordDroppedFragment();
  EXPECT_EQ(s.lateFragments, 1);
  EXPECT_EQ(s.droppedFragments, 2);
  EXPECT_EQ(s.overruns, 0);
}

// Flags are the opposite of a new state's and the numbers all differ, so a field lost or swapped
// in the JSON shows up.
JitterPrebufferState sample() {
  JitterPrebufferState s(42.5);
  s.preBufferActive = false;
  s.firstPacketAfterFill = true;
  s.jitterDepth = 4;
  s.lateFragments = 5;
  s.droppedFragments = 6;
  s.underruns = 7;
  s.overruns = 8'000'000'000;  // beyond 32 bits
  return s;
}

// Regression: an encoder into plain nlohmann::json, whose objects sort their
// keys, wrote "droppedFragments" first. Only the order-keeping flavour can
// take the record now, so no caller can pick the sorting one by mistake.
static_assert(!std::is_constructible_v<nlohmann::json, JitterPrebufferState>);

TEST(JitterPrebufferStateTest, JsonRoundTripInFieldOrder) {
  const JitterPrebufferState s = sample();
  const std::string text = toJSONText(s);
  EXPECT_EQ(text, R"({"audioBufferMs":42.5,"preBufferActive":false,"firstPacketAfterFill":true,"jitterDepth":4,)"
                  R"("lateFragments":5,"droppedFragments":6,"underruns":7,"overruns":8000000000})");
  EXPECT_EQ(nlohmann::ordered_json(s).dump(), text);
  EXPECT_EQ(nlohmann::ordered_json::parse(text).get<JitterPrebufferState>(), s);
  // Plain json sorts its keys, so this decode works only if fields are found by name, not by
  // position.
  const nlohmann::json plain = nlohmann::json::parse(text);
  EXPECT_EQ(plain.get<JitterPrebufferState>(), s);
  // An integral target is still a number of milliseconds.
  nlohmann::json integral = plain;
  integral["audioBufferMs"] = 40;
  EXPECT_EQ(integral.get<JitterPrebufferState>().audioBufferMs, 40.0);
}

TEST(JitterPrebufferStateTest, DecodeRequiresEveryKeyWithItsType) {
  const nlohmann::json valid = nlohmann::json::parse(toJSONText(sample()));
  for (const char* key : {"audioBufferMs", "preBufferActive", "firstPacketAfterFill", "jitterDepth", "lateFragments",
                          "droppedFragments", "underruns", "overruns"}) {
    SCOPED_TRACE(key);
    nlohmann::json missing = valid;
    missing.erase(key);
    JitterPrebufferState target(10);
    // Called directly on an existing object, since get() would build a new one and could not show
    // a half-written target.
    EXPECT_THROW(from_json(missing, target), nlohmann::json::exception);
    EXPECT_EQ(target, JitterPrebufferState(10));  // a failed decode changes nothing
  }

  // Nothing is converted: 1 is no bool, true is no count, 2.5 is not cut to 2. The underruns value
  // is 2^64 - 1, too large for a signed 64-bit integer.
  struct Case {
    const char* key;
    nlohmann::json value;
  } wrongTypes[] = {
      {"audioBufferMs", "40"},    {"audioBufferMs", nullptr},         {"preBufferActive", 1},
      {"firstPacketAfterFill", "true"}, {"jitterDepth", 2.5},        {"lateFragments", true},
      {"underruns", 18446744073709551615ull}, {"overruns", "8"},
  };
  for (const auto& c : wrongTypes) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value.dump());
    nlohmann::json wrong = valid;
    wrong[c.key] = c.value;
    EXPECT_THROW(wrong.get<JitterPrebufferState>(), nlohmann::json::exception);
  }
  EXPECT_THROW(nlohmann::json::array().get<JitterPrebufferState>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace ardvex
