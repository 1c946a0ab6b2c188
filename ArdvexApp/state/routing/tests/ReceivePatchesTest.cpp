// The Receive page's matrix, mix editor and buttons on the model: what each
// edit stores and says, what it refuses, and that a burst of edits reaches
// the engine once.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <tuple>

#include "ArdvexApp/state/routing/tests/PatchHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Mixes = std::map<std::string, double>;

// Flattens the crosspoint table to key and level, so a case can compare the whole table at once
// and an unexpected extra or missing cell fails it. Keys have the form connection UUID, colon,
// "rx->out".
Mixes mixes(const BridgeAppState& state) {
  Mixes result;
  for (const auto& [key, crosspoint] : state.receiveCrosspoints()) result[key] = crosspoint.mixValue;
  return result;
}

TEST(ReceivePatchesTest, Edits) {
  // One row per edit. The stored function receives the UUID strings of h.id and h.other, because
  // the table keys contain IDs that are known once the harness exists. The changed flag stands for
  // three expectations at once: a save happened, a runtime update is pending, and that update
  // needs routes. Refused edits must leave all three untouched and still explain themselves in the
  // status text.
  struct Case {
    const char* what;
    std::function<void(PatchHarness&)> edit;
    std::string status;
    std::function<Mixes(const std::string& b, const std::string& c)> stored;
    bool changed;
  } cases[] = {
      {"a first toggle patches at unity", [](PatchHarness& h) { h.state->toggleReceivePatch(h.id, 1, 2); },
       "Patched RX 1 -> OUT 2", [](auto& b, auto&) { return Mixes{{b + ":1->2", 10.0}}; }, true},
      {"a second toggle restores the cell",
       [](PatchHarness& h) {
         // Two toggles on the same cell must cancel out: the first stores 1->2 at 10.0, the second
         // erases the entry instead of keeping it at level 0. The status checked is that of the
         // second toggle.
         h.state->toggleReceivePatch(h.id, 1, 2);
         h.state->toggleReceivePatch(h.id, 1, 2);
       },
       "Removed Receive patch RX 1 -> OUT 2", [](auto&, auto&) { return Mixes{}; }, true},
      {"a mix on a new cell", [](PatchHarness& h) { h.state->setReceiveMix(h.id, 1, 1, 5.0); },
       "Receive mix RX 1 -> OUT 1 set to 5.0", [](auto& b, auto&) { return Mixes{{b + ":1->1", 5.0}}; }, true},
      {"a mix above 10 stores unity", [](PatchHarness& h) { h.state->setReceiveMix(h.id, 3, 4, 12); },
       "Receive mix RX 3 -> OUT 4 set to 10.0", [](auto& b, auto&) { return Mixes{{b + ":3->4", 10.0}}; }, true},
      {"a mix of 0 on an unpatched cell still reports the removal",
       [](PatchHarness& h) { h.state->setReceiveMix(h.id, 2, 2, -3); }, "Removed Receive patch RX 2 -> OUT 2",
       [](auto&, auto&) { return Mixes{}; }, true},
      {"a NaN mix removes the cell",
       [](PatchHarness& h) {
         // Patch first, so there is a cell for the NaN to remove. NaN is treated like a level of 0
         // or below: the entry goes away and no NaN reaches the table.
         h.state->toggleReceivePatch(h.id, 2, 2);
         h.state->setReceiveMix(h.id, 2, 2, std::nan(""));
       },
       "Removed Receive patch RX 2 -> OUT 2", [](auto&, auto&) { return Mixes{}; }, true},
      {"OUT beyond the playback device", [](PatchHarness& h) { h.state->toggleReceivePatch(h.id, 1, 11); },
       "OUT 11 is not available on Out (10 outputs).", [](auto&, auto&) { return Mixes{}; }, false},
      {"RX 0", [](PatchHarness& h) { h.state->setReceiveMix(h.id, 0, 1, 5); },
       "RX 0 is not available on Studio B (128 channels).", [](auto&, auto&) { return Mixes{}; }, false},
      {"a row no longer listed has no channels",
       [](PatchHarness& h) { h.state->toggleReceivePatch(Uuid::random(), 1, 1); },
       "RX 1 is not available on selected Ardvex Connection (0 channels).", [](auto&, auto&) { return Mixes{}; },
       false},
      {"no playback device",
       [](PatchHarness& h) {
         // Without a selected device the output count is 0, so even OUT 1 is out of range and the
         // message falls back to a generic device name. As changed is false for this case,
         // dropping the selection must not save or queue an update either.
         h.state->setSelectedOutputDeviceID(std::nullopt);
         h.state->toggleReceivePatch(h.id, 1, 1);
       },
       "OUT 1 is not available on selected playback device (0 outputs).", [](auto&, auto&) { return Mixes{}; },
       false},
      {"Auto Patch 1:1 from 5, 8 channels, on 10 outputs",
       [](PatchHarness& h) {
         // This cell lies outside the range patched below, yet it is absent from the expected
         // table: auto patch replaces the row's crosspoints rather than adding to them. The 1->1
         // of the other row must survive.
         h.state->toggleReceivePatch(h.id, 1, 1);
         h.state->toggleReceivePatch(h.other, 1, 1);
         // Eight channels from 5 would run to 12, but the device has 10 outputs, so the run is cut
         // to 5-10, six cells. The next case starts at 11, past the end, and is pulled back to the
         // single cell 10->10.
         h.state->autoPatchReceiveOneToOne(h.id, 5, 8);
       },
       "Receive 1:1 patched 5-10 to Out (10 outputs available)",
       [](auto& b, auto& c) {
         return Mixes{{b + ":5->5", 10.0}, {b + ":6->6", 10.0}, {b + ":7->7", 10.0},
                      {b + ":8->8", 10.0}, {b + ":9->9", 10.0}, {b + ":10->10", 10.0}, {c + ":1->1", 10.0}};
       },
       true},
      {"Auto Patch 1:1 from 11 starts at the last output",
       [](PatchHarness& h) { h.state->autoPatchReceiveOneToOne(h.id, 11, 8); },
       "Receive 1:1 patched 10-10 to Out (10 outputs available)",
       [](auto& b, auto&) { return Mixes{{b + ":10->10", 10.0}}; }, true},
      {"Auto Patch 1:1 without a playback device",
       [](PatchHarness& h) {
         h.state->setSelectedOutputDeviceID(std::nullopt);
         h.state->autoPatchReceiveOneToOne(h.id, 1, 8);
       },
       "Choose a Receive Playback Device first.", [](auto&, auto&) { return Mixes{}; }, false},
      {"Clear Patch on a row without crosspoints asks nothing",
       [](PatchHarness& h) {
         // The crosspoint sits on the other row, so the table is not empty while the row being
         // cleared is. Whether to ask therefore depends on the row's own crosspoints, not on the
         // table as a whole.
         h.state->toggleReceivePatch(h.other, 2, 2);
         h.state->clearReceivePatches(h.id);
       },
       "Receive patches cleared", [](auto&, auto& c) { return Mixes{{c + ":2->2", 10.0}}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchHarness h;
    // Baseline taken after construction, so saves made while the harness is set up don't count.
    // The later test is "greater than" because some edits consist of several steps and may save
    // more than once.
    const int saves = h.saves();
    c.edit(h);
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_EQ(mixes(*h.state), c.stored(h.id.uuidString(), h.other.uuidString()));
    EXPECT_EQ(h.saves() > saves, c.changed);
    // The clock is not advanced after the edit, so a scheduled update is still waiting here and
    // can be seen as pending.
    EXPECT_EQ(h.state->realtimeReceiveRuntimeUpdatePending(), c.changed);
    EXPECT_EQ(h.state->pendingReceiveRuntimeNeedsRoutes(), c.changed);
    // Neither an accepted edit nor an out-of-range one interrupts the user: the status text is the
    // sole feedback in these cases.
    EXPECT_TRUE(h.m.ui->alerts.empty());
    EXPECT_EQ(h.m.ui->beeps, 0);
  }
}

TEST(ReceivePatchesTest, QueriesReadTheStoredCrosspoints) {
  PatchHarness h;
  const std::string b = h.key();
  ReceiveCrosspoints stored;
  // These levels and channels are put straight into the table, without the limits the edit calls
  // apply, so the queries have to cope with them. On reading, 15.0 becomes 10.0, while -1.0 and
  // NaN become 0.0.
  for (auto [rx, out, mix] : std::vector<std::tuple<int64_t, int64_t, double>>{
           {1, 1, 5.0}, {2, 2, 15.0}, {3, 3, -1.0}, {4, 4, std::nan("")}, {200, 1, 10.0}}) {
    ReceiveCrosspoint crosspoint{b, rx, out, mix};
    stored[crosspoint.id()] = crosspoint;
  }
  h.state->setReceiveCrosspoints(stored);
  struct Case {
    int64_t rx, out;
    double mix;
    // Being patched depends on an entry existing, not on its level: cells 3 and 4 read as 0.0 and
    // still count as patched. The absent cell 5 reads as 10.0, the level a first toggle would give
    // it.
    bool patched;
  } cases[] = {{1, 1, 5.0, true}, {2, 2, 10.0, true}, {3, 3, 0.0, true}, {4, 4, 0.0, true}, {5, 5, 10.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("RX " + std::to_string(c.rx));
    EXPECT_EQ(h.state->receiveMixValue(h.id, c.rx, c.out), c.mix);
    EXPECT_EQ(h.state->isReceivePatched(h.id, c.rx, c.out), c.patched);
  }
  EXPECT_EQ(h.state->receiveMixValue(std::nullopt, 1, 1), 10.0);
  EXPECT_FALSE(h.state->isReceivePatched(std::nullopt, 1, 1));
  // Counts what is stored for the row, including RX 200, whereas the patch count below leaves out
  // channels the row doesn't have.
  EXPECT_EQ(h.state->receiveCrosspointsForConnection(h.id), 5);
  EXPECT_EQ(h.state->receivePatchCount(h.id), 4) << "RX 200 is beyond the capacity and stays stored";
  EXPECT_EQ(h.state->receiveCrosspointsForConnection(std::nullopt), 0);
}

TEST(ReceivePatchesTest, AToggleIsStoredAndReadBackIdentically) {
  // Each toggle writes the whole table: levels of every shape around it must
  // come back exactly, and in the text earlier versions wrote.
  PatchHarness h;
  const std::string b = h.key();
  ReceiveCrosspoints stored;
  // 10.0 / 3 and 0.1 + 0.2 have no short decimal form and need 17 significant digits to survive,
  // while 0.29 and 9.99 must not grow extra digits.
  for (auto [rx, out, mix] : std::vector<std::tuple<int64_t, int64_t, double>>{{1, 1, 5.0},
                                                                               {2, 3, 7.5},
                                                                               {3, 3, 0.25},
                                                                               {4, 1, 10.0 / 3},
                                                                               {5, 5, 0.1 + 0.2},
                                                                               {6, 6, 0.001},
                                                                               {7, 7, 0.0},
                                                                               {8, 8, 9.99},
                                                                               {9, 9, 0.29}}) {
    ReceiveCrosspoint crosspoint{b, rx, out, mix};
    stored[crosspoint.id()] = crosspoint;
  }
  h.state->setReceiveCrosspoints(stored);
  const int saves = h.saves();
  h.state->toggleReceivePatch(h.id, 10, 2);
  // Fatal on failure, because the text read next has to be the one this toggle wrote. The clock
  // hasn't moved, so the save must happen within the call.
  ASSERT_EQ(h.saves(), saves + 1) << "the toggle's own save, not a later one";

  const auto text = fakeSettings(h.m).textValue(kConfigurationSettingsKey).value_or("");
  // Builds the exact JSON of one crosspoint, so field order and the lack of spaces are part of
  // what is checked. The closing brace ends the number: a level of "10" can't match the start of a
  // longer one. Whole levels are written without a decimal point.
  const auto entry = [&](const std::string& cell, int64_t rx, int64_t out, const std::string& mix) {
    return "\"" + b + ":" + cell + "\":{\"connectionID\":\"" + b + "\",\"receiveChannel\":" + std::to_string(rx) +
           ",\"outputChannel\":" + std::to_string(out) + ",\"mixValue\":" + mix + "}";
  };
  for (const auto& expected : {entry("10->2", 10, 2, "10"), entry("2->3", 2, 3, "7.5"), entry("3->3", 3, 3, "0.25"),
                               entry("4->1", 4, 1, "3.3333333333333335"), entry("5->5", 5, 5, "0.30000000000000004"),
                               entry("6->6", 6, 6, "0.001"), entry("7->7", 7, 7, "0"), entry("9->9", 9, 9, "0.29")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }

  const ReceiveCrosspoints saved = h.state->receiveCrosspoints();
  ASSERT_EQ(saved.size(), stored.size() + 1);
  // The old state is destroyed before its successor is built. Assigning the new one directly would
  // construct it while the old one was still alive on the same platform.
  h.state.reset();
  // Uses the same fake platform, so the table can come back only through the settings saved above.
  h.state = std::make_unique<BridgeAppState>(h.m.platform());
  EXPECT_EQ(h.state->receiveCrosspoints(), saved);
  for (const auto& [key, crosspoint] : saved) {
    SCOPED_TRACE(key);
    // Comparing bits is stricter than comparing doubles, where 0.0 and -0.0 are equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(h.state->receiveCrosspoints().at(key).mixValue),
              std::bit_cast<uint64_t>(crosspoint.mixValue));
  }
}

TEST(ReceivePatchesTest, NoConnectionAndTheLock) {
  PatchHarness h;
  h.state->toggleReceivePatch(std::nullopt, 1, 1);
  EXPECT_EQ(h.state->statusText(), "Select an Ardvex Connection before editing Receive routes.");
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Receive route edit blocked: no selected Connection"});
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].title, "Receive Route Not Changed");
  EXPECT_EQ(h.m.ui->alerts[0].message, "Select an Ardvex Connection before editing Receive routes.");
  // Removing without a connection gets its own wording and, as the alert count further down shows,
  // no alert.
  h.state->removeReceivePatches(std::nullopt);
  EXPECT_EQ(h.state->statusText(), "Select an Ardvex Connection before clearing Receive routes.");

  h.state->toggleReceivePatch(h.id, 1, 1);
  h.state->setIsUILocked(true);
  // A marker text set after locking, like the table and save count taken next, so any trace left
  // by the blocked calls shows up as a difference.
  h.state->setStatusText("before");
  const auto before = h.state->receiveCrosspoints();
  const int saves = h.saves();
  h.state->toggleReceivePatch(h.id, 2, 2);
  h.state->setReceiveMix(h.id, 1, 1, 5);
  // The row has a patch, so this call would ask for confirmation if unlocked. The lock must be
  // checked before the question is put.
  h.state->clearReceivePatches(h.id);
  h.state->removeReceivePatches(h.id);
  h.state->autoPatchReceiveOneToOne(h.id, 1, 8);
  // One beep for each of the five locked calls, and none from the refusals before the lock. The
  // single alert counted next is the one from the first toggle.
  EXPECT_EQ(h.m.ui->beeps, 5);
  EXPECT_EQ(h.m.ui->alerts.size(), 1u) << "Clear Patch asks nothing while locked";
  EXPECT_EQ(h.state->receiveCrosspoints(), before);
  EXPECT_EQ(h.state->statusText(), "before");
  EXPECT_EQ(h.saves(), saves);
  EXPECT_TRUE(h.state->isReceivePatched(h.id, 1, 1)) << "queries still answer";
}

TEST(ReceivePatchesTest, ClearPatchAsksWhenThereIsSomethingToClear) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
    PatchHarness h;
    h.state->toggleReceivePatch(h.id, 1, 1);
    h.state->toggleReceivePatch(h.other, 1, 1);
    // The answer is queued before the call that asks. Answers count from the first button, so
    // Cancel is the base value and Clear is one above it, which ties this to the button order
    // checked below.
    h.m.ui->alertAnswers.push_back({confirm ? platform::UiServices::kFirstButtonResponse + 1
                                            : platform::UiServices::kFirstButtonResponse,
                                    std::nullopt});
    h.state->clearReceivePatches(h.id);
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].title, "Clear Receive Patches?");
    EXPECT_EQ(h.m.ui->alerts[0].message,
              "This will remove all Receive routes for the selected Ardvex Connection.");
    EXPECT_EQ(h.m.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Clear"}));
    EXPECT_EQ(h.state->isReceivePatched(h.id, 1, 1), !confirm);
    EXPECT_TRUE(h.state->isReceivePatched(h.other, 1, 1)) << "other rows keep theirs";
  }
}

TEST(ReceivePatchesTest, PaintDragReachesTheEngineOnce) {
  PatchHarness h;
  for (int64_t channel = 1; channel <= 10; ++channel) {
    // Nine gaps of 4 ms put the last edit at 36 ms. A wait counted from the first edit would end
    // at 50 ms, inside the 49 ms advance below, so silence until 86 ms proves that each edit
    // restarts the wait.
    if (channel > 1) h.advance(4ms);
    h.state->toggleReceivePatch(h.id, channel, channel);
  }
  h.advance(49ms);
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty()) << "50 ms after the last edit, not before";
  h.advance(1ms);
  // Reading the new lines also consumes them, so the check after the extra second sees later
  // records alone and proves there is no second flush.
  EXPECT_EQ(h.m.newLines("RuntimeAudit").front(), "event=receive-runtime-update-flush routes=true running=false");
  h.advance(1s);
  EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());
}

TEST(ReceivePatchesTest, WhoIsReceiving) {
  using Status = ArdvexConnectionStatus;
  // The row and its receive switch must both be on and a stream must be mapped. Given that, even a
  // disconnected row counts as receiving, but an unknown one doesn't. For a warning the reason
  // text decides: a password mismatch means no, missing audio means yes.
  struct Case {
    const char* what;
    Status status;
    std::string reason;
    bool enabled, receiveEnabled, mapped, receiving;
  } cases[] = {
      {"connected", Status::subscribed, "", true, true, true, true},
      {"validating", Status::validating, "", true, true, true, true},
      {"disconnected with its mapping", Status::disconnected, "", true, true, true, true},
      {"unknown", Status::unknown, "", true, true, true, false},
      {"no stream mapped", Status::subscribed, "", true, true, false, false},
      {"receive off", Status::subscribed, "", true, false, true, false},
      {"row off", Status::subscribed, "", false, true, true, false},
      {"warning, a configuration error", Status::warning, "Password mismatch", true, true, true, false},
      {"warning, transient", Status::warning, "No audio", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchHarness h;
    // A copy of the rows, so the edits take effect only once they are handed back through
    // setConnections.
    auto rows = h.state->connections();
    rows[0].status = c.status;
    rows[0].statusReason = c.reason;
    rows[0].enabled = c.enabled;
    rows[0].receiveEnabled = c.receiveEnabled;
    h.state->setConnections(rows);
    // The table maps a stream ID to its connection, so finding a row's stream means looking for
    // the row among the values.
    if (c.mapped) h.state->runtimeTables().connectionStreamIDs[77] = h.id;
    EXPECT_EQ(h.state->isConnectionReceiving(h.id), c.receiving);
  }
  PatchHarness h;
  EXPECT_FALSE(h.state->isConnectionReceiving(Uuid::random()));
  EXPECT_FALSE(h.state->isConnectionReceiving(std::nullopt));
}

}  // namespace
}  // namespace ardvex::app::test
