/*
 * Table-driven checks of the rules that pick an audio device and decide how much of a running
 * audio setup survives a device change. Device resolution takes a preferred UID, a previous
 * numeric ID and the current device list, and gives an ID or nothing. The clear and set decisions
 * depend on whether a runtime is active, and their results also have text forms, which are checked
 * in both directions. The tests share no state, so they may run in any order.
 */
#include "ArdvexCore/policies/ArdvexAudioDeviceSelectionPolicy.h"

#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using Device = ArdvexAudioDeviceSelectionPolicy::Device;

// The preferred UID is tried first, then the previous ID, and both count only if the device is
// marked usable. With neither to go by the result is nullopt, even when usable devices are listed,
// so no device is picked merely for being present.
TEST(ArdvexAudioDeviceSelectionPolicyTest, ResolveDeviceID) {
  struct Case {
    const char* name;
    std::optional<std::string> preferredUID;
    std::optional<uint32_t> previousDeviceID;
    // Each entry gives ID, UID and usability. List order matters where a UID appears twice: with 5
    // and 6 both "A", 5 is chosen, or 6 when 5 is unusable.
    std::vector<Device> devices;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"unusable preferred match falls back to usable previous", "A", 7u, {{5, "A", false}, {7, "B", true}}, 7u},
      {"first usable match wins", "A", {}, {{5, "A", true}, {6, "A", true}}, 5u},
      {"skips an unusable first match", "A", {}, {{5, "A", false}, {6, "A", true}}, 6u},
      {"preferred beats previous", "A", 7u, {{7, "B", true}, {5, "A", true}}, 5u},
      {"uid match is exact", "a", {}, {{5, "A", true}}, std::nullopt},
      {"no preference, previous still usable", {}, 7u, {{7, "B", true}}, 7u},
      {"previous no longer usable", {}, 7u, {{7, "B", false}}, std::nullopt},
      {"previous gone", "Z", 7u, {{5, "A", true}}, std::nullopt},
      {"nothing to go by", {}, {}, {{5, "A", true}, {7, "B", true}}, std::nullopt},
      {"empty list", "A", 7u, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexAudioDeviceSelectionPolicy::resolveDeviceID(c.preferredUID, c.previousDeviceID, c.devices),
              c.expected);
  }
}

TEST(ArdvexAudioDeviceSelectionPolicyTest, ClearAndSetActions) {
  using ArdvexAudioDeviceSelectionPolicy::clearAction;
  using ArdvexAudioDeviceSelectionPolicy::setAction;
  struct ClearCase {
    bool runtimeActive, keepsInput;
    ArdvexAudioDeviceClearAction expected;
  } clearCases[] = {{false, true, ArdvexAudioDeviceClearAction::noOp},
                    {false, false, ArdvexAudioDeviceClearAction::noOp},
                    {true, true, ArdvexAudioDeviceClearAction::preserveInputRuntime},
                    {true, false, ArdvexAudioDeviceClearAction::preserveAudioRuntime}};
  // Whether input is kept matters only while the runtime is active; both inactive rows give noOp.
  for (const ClearCase& c : clearCases) {
    SCOPED_TRACE(::testing::Message() << "clear " << c.runtimeActive << c.keepsInput);
    EXPECT_EQ(clearAction(c.runtimeActive, c.keepsInput), c.expected);
  }
  EXPECT_EQ(setAction(false), ArdvexAudioDeviceSetAction::noOp);
  EXPECT_EQ(setAction(true), ArdvexAudioDeviceSetAction::preserveTransportRuntime);
}

TEST(ArdvexAudioDeviceSelectionPolicyTest, RawTexts) {
  struct ClearCase {
    ArdvexAudioDeviceClearAction action;
    const char* raw;
  } clearCases[] = {{ArdvexAudioDeviceClearAction::preserveInputRuntime, "preserveInputRuntime"},
                    {ArdvexAudioDeviceClearAction::preserveAudioRuntime, "preserveAudioRuntime"},
                    {ArdvexAudioDeviceClearAction::noOp, "noOp"}};
  for (const ClearCase& c : clearCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.action), c.raw);
    EXPECT_EQ(audioDeviceClearActionFromRawValue(c.raw), c.action);
  }
  EXPECT_EQ(rawValue(ArdvexAudioDeviceSetAction::preserveTransportRuntime), "preserveTransportRuntime");
  EXPECT_EQ(audioDeviceSetActionFromRawValue("preserveTransportRuntime"),
            ArdvexAudioDeviceSetAction::preserveTransportRuntime);
  EXPECT_EQ(audioDeviceSetActionFromRawValue("noOp"), ArdvexAudioDeviceSetAction::noOp);
  // Parsing is exact: an empty text, another case or a trailing blank gives an empty result
  // instead of falling back to noOp.
  for (const char* bad : {"", "noop", "NoOp", "preserveInputRuntime "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(audioDeviceClearActionFromRawValue(bad));
    EXPECT_FALSE(audioDeviceSetActionFromRawValue(bad));
  }
  // The two enums share the text noOp but not their other values, so a clear action's text must
  // not parse as a set action.
  EXPECT_FALSE(audioDeviceSetActionFromRawValue("preserveInputRuntime"));
}

}  // namespace
}  // namespace ardvex
