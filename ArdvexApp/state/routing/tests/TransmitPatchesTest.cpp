// The Transmit page's matrix, gains and buttons on the model: routes in the
// routing table, gains in their map, and when the engine hears of it.

#include <gtest/gtest.h>

#include <cmath>

#include "ArdvexApp/state/routing/TransmitPatchRules.h"
#include "ArdvexApp/state/routing/tests/PatchHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = devices::InternalAudioEndpoint::Kind;
using Endpoint = devices::InternalAudioEndpoint;

// The display name is fixed at "In", so two capture devices in these tests differ only by `uid`,
// as the default "in-uid" and "usb" do.
Endpoint input(int64_t channel, const std::string& uid = "in-uid") { return {Kind::coreAudioInput, uid, "In", channel}; }
// The connection's route ID stands in as the device UID, which ties a destination to its row and
// is what patches() filters on.
Endpoint send(const Uuid& id, int64_t channel) {
  return {Kind::connectionOutput, BridgeAppState::connectionRouteID(id), "Connection Connect", channel};
}
// Destination channel -> source channel of the row's patches.
std::map<int64_t, int64_t> patches(const BridgeAppState& state, const Uuid& id) {
  // Keyed by destination because a connection channel takes one source, while one input may feed
  // several channels. The source's device UID is dropped, so channel 5 of "usb" and channel 5 of
  // "in-uid" look alike here.
  std::map<int64_t, int64_t> result;
  for (const auto& [destination, route] : state.bridgeRouting().routes()) {
    if (destination.deviceUID == BridgeAppState::connectionRouteID(id)) result[destination.channel] = route.source.channel;
  }
  return result;
}

TEST(TransmitPatchesTest, RouteRanges) {
  struct Case {
    std::vector<int64_t> channels;
    const char* text;
  } cases[] = {
      {{}, "\u2014"},           {{5}, "5"},           {{1, 3}, "1, 3"},        {{2, 3, 4, 8}, "2-4, 8"},
      {{1, 2, 3, 7, 9, 10}, "1-3, 7, 9-10"},          {{127, 128}, "127-128"},
  };
  // Two neighbours already form a range ("127-128"), a lone channel stands by itself, and an empty
  // list gives a dash rather than an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(transmitRouteRanges(c.channels), c.text);
  }
  PatchHarness h;
  // Patched out of order on purpose: the expected text is ascending, so it cannot depend on the
  // order of the toggles.
  for (int64_t channel : {9, 2, 3, 10}) h.state->toggleTransmitPatch(input(channel), send(h.id, channel));
  EXPECT_EQ(h.state->transmitRouteRanges(h.id), "2-3, 9-10");
  EXPECT_EQ(h.state->transmitRouteRanges(h.other), "\u2014");
}

TEST(TransmitPatchesTest, Toggles) {
  PatchHarness h;
  // The key is the row's route ID, a bar and the destination channel. The source is not part of
  // it, which is why a gain can outlive a change of input.
  const std::string gainKey = BridgeAppState::connectionRouteID(h.id) + "|3";
  struct Step {
    const char* what;
    Endpoint source;
    std::map<int64_t, int64_t> routes;
    std::string status;
    bool gainKept;
  } steps[] = {
      {"patch", input(1), {{3, 1}}, "Sending local input 1 -> connection channel 3", true},
      {"another input of the device moves it", input(2), {{3, 2}}, "Sending local input 2 -> connection channel 3",
       true},
      {"another device replaces it", input(5, "usb"), {{3, 5}}, "Sending local input 5 -> connection channel 3", true},
      {"the same source again switches it off", input(5, "usb"), {}, "Removed send input 5 -> connection 3", false},
  };
  // The steps share one harness and build on each other: each toggle meets the route the step
  // before left on channel 3.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The gain is put back before each toggle, and the saves are counted only after that, so both
    // checks below measure the toggle alone.
    h.state->setTransmitGains({{gainKey, 0.5f}});
    const int saves = h.saves();
    h.state->toggleTransmitPatch(step.source, send(h.id, 3));
    EXPECT_EQ(patches(*h.state, h.id), step.routes);
    EXPECT_EQ(h.state->statusText(), step.status);
    EXPECT_EQ(h.state->transmitGains().contains(gainKey), step.gainKept);
    EXPECT_EQ(h.saves(), saves + 1);
    EXPECT_TRUE(h.state->realtimeAudioRouteUpdatePending());
  }
  h.state->toggleTransmitPatch(input(1), send(h.id, 3));
  EXPECT_EQ(h.state->transmitGain(h.id, 3), 1.0f) << "a new patch starts at unity";
}

TEST(TransmitPatchesTest, Gains) {
  struct Case {
    double set;
    std::optional<float> stored;
  } cases[] = {{0.25, 0.25f}, {0.99995, std::nullopt}, {0.9999, std::nullopt}, {0.9998, 0.9998f},
               {1.5, std::nullopt}, {-1, 0.0f},        {0, 0.0f},            {std::nan(""), 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    PatchHarness h;
    // Starting from a stored 0.5 makes an expected nullopt mean that the entry was erased, not
    // that none was ever written.
    h.state->setTransmitGain(h.id, 2, 0.5);
    h.state->setTransmitGain(h.id, 2, c.set);
    const auto& gains = h.state->transmitGains();
    auto found = gains.find(BridgeAppState::connectionRouteID(h.id) + "|2");
    EXPECT_EQ(found != gains.end() ? std::optional<float>(found->second) : std::nullopt, c.stored);
    EXPECT_EQ(h.state->transmitGain(h.id, 2), c.stored.value_or(1.0f));
  }
}

TEST(TransmitPatchesTest, TenGainEditsWithin50msAreOneUpdate) {
  PatchHarness h;
  h.state->toggleTransmitPatch(input(1), send(h.id, 1));
  // Lets the update owed to the new patch go out first, so that `before` does not miss it.
  h.advance(50ms);
  const int64_t before = h.fullUpdates();
  for (int step = 1; step <= 10; ++step) {
    h.state->setTransmitGain(h.id, 1, 0.05 * step);
    h.advance(4ms);
  }
  // The edits fell at 0, 4, ... 36 ms and the clock now stands at 40 ms, so 50 ms have not passed
  // since even the first one.
  EXPECT_EQ(h.fullUpdates(), before);
  // Moves the clock to 86 ms, exactly 50 ms after the last edit at 36 ms.
  h.advance(46ms);
  EXPECT_EQ(h.fullUpdates(), before + 1);
  bool found = false;
  for (const auto& session : h.state->audioEngine().compatibility().appliedTransmitSessions()) {
    if (session.streamID != h.state->localStreamID(h.id)) continue;
    found = true;
    // Connection channel 1 is index 0, and the tenth edit set 0.05 * 10 = 0.5.
    EXPECT_EQ(session.sendGains[0], 0.5f) << "the last of the burst";
  }
  EXPECT_TRUE(found);
  h.advance(1s);
  EXPECT_EQ(h.fullUpdates(), before + 1);
  EXPECT_EQ(h.state->transmitGain(h.id, 1), 0.5f);
}

TEST(TransmitPatchesTest, AutoPatchOneToOne) {
  PatchHarness h;
  h.state->toggleTransmitPatch(input(1), send(h.id, 7));
  h.state->toggleTransmitPatch(input(1), send(h.other, 1));
  h.state->setTransmitGain(h.id, 2, 0.5);
  const int64_t before = h.fullUpdates();
  // Eight channels are asked for from input 9, but the patches stop at input 12, giving four. The
  // row's earlier patch on channel 7 is replaced, and the other row's is left alone.
  h.state->autoPatchTransmitOneToOne(h.id, 9, 8);
  EXPECT_EQ(patches(*h.state, h.id), (std::map<int64_t, int64_t>{{1, 9}, {2, 10}, {3, 11}, {4, 12}}));
  EXPECT_EQ(patches(*h.state, h.other), (std::map<int64_t, int64_t>{{1, 1}}));
  EXPECT_EQ(h.state->statusText(), "Sending 9-12 from In to connection channels 1-4");
  EXPECT_EQ(h.state->transmitGain(h.id, 2), 0.5f) << "gains stay";
  EXPECT_EQ(h.fullUpdates(), before + 1) << "at once, no debounce";
  const auto* route = h.state->bridgeRouting().route(send(h.id, 1));
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->destination.deviceName, "Connection Connect");
  EXPECT_EQ(route->source.deviceUID, "in-uid");

  h.state->setSelectedConnectionID(h.other);
  // With no row given the selected one is used. The start of 0 is raised to 1 and the count of
  // 1000 is cut to the 12 inputs.
  h.state->autoPatchTransmitOneToOne(std::nullopt, 0, 1000);
  EXPECT_EQ(h.state->statusText(), "Sending 1-12 from In to connection channels 1-12") << "the selected row";
  EXPECT_EQ(patches(*h.state, h.other).size(), 12u);

  h.state->setSelectedInputDeviceID(std::nullopt);
  // The device list is emptied as well as the selection, so no capture device remains to fall back
  // on. The refusal must leave the four patches in place.
  h.state->setAudioDevices({});
  h.state->autoPatchTransmitOneToOne(h.id, 1, 2);
  EXPECT_EQ(h.state->statusText(), "Choose a Transmit Capture Device first.");
  EXPECT_EQ(patches(*h.state, h.id).size(), 4u);
}

TEST(TransmitPatchesTest, ClearPatch) {
  PatchHarness h;
  h.state->toggleTransmitPatch(input(1), send(h.id, 1));
  h.state->toggleTransmitPatch(input(1), send(h.other, 1));
  h.state->setTransmitGain(h.id, 1, 0.5);
  h.state->setTransmitGain(h.other, 1, 0.5);
  // No answer is queued for the alert, and the state takes that as a cancel: the patch stays.
  h.state->clearTransmitPatches(h.id);
  ASSERT_EQ(h.m.ui->alerts.size(), 1u) << "cancelled";
  EXPECT_EQ(h.m.ui->alerts[0].title, "Clear Transmit Patches?");
  EXPECT_EQ(h.m.ui->alerts[0].message, "This will remove all Transmit patches for the selected connection output scope.");
  EXPECT_EQ(patches(*h.state, h.id).size(), 1u);

  // The second button is the one that confirms the clearing.
  h.m.ui->alertAnswers.push_back({platform::UiServices::kFirstButtonResponse + 1, std::nullopt});
  const int64_t before = h.fullUpdates();
  h.state->clearTransmitPatches(h.id);
  EXPECT_TRUE(patches(*h.state, h.id).empty());
  // Clearing takes the row's gains along with its routes; the other row keeps its own.
  EXPECT_EQ(h.state->transmitGains(),
            (TransmitGains{{BridgeAppState::connectionRouteID(h.other) + "|1", 0.5f}}));
  EXPECT_EQ(h.state->statusText(), "Transmit patches cleared");
  EXPECT_EQ(h.fullUpdates(), before + 1);

  // Blanked so that the check below sees a status written by this call, not the one left from the
  // last.
  h.state->setStatusText("");
  h.state->clearTransmitPatches(h.id);
  EXPECT_EQ(h.m.ui->alerts.size(), 2u) << "nothing patched: no question";
  EXPECT_EQ(h.state->statusText(), "Transmit patches cleared");

  // Neither a given nor a selected row: the "default" scope.
  h.state->setSelectedConnectionID(std::nullopt);
  // Written straight into the routing table, next to the other row's route: three routes in all,
  // of which only the one under the default UID may go.
  h.state->bridgeRouting().toggleRoute(input(1), send(Uuid::random(), 1));
  h.state->bridgeRouting().toggleRoute(input(2), {Kind::connectionOutput, "connection-connect-default", "", 1});
  h.state->clearTransmitPatches(std::nullopt);
  EXPECT_EQ(h.state->bridgeRouting().routes().size(), 2u) << "only the default scope's route went";

  h.state->setIsUILocked(true);
  h.state->clearTransmitPatches(h.other);
  h.state->toggleTransmitPatch(input(3), send(h.other, 3));
  h.state->setTransmitGain(h.other, 1, 1);
  h.state->autoPatchTransmitOneToOne(h.other, 1, 2);
  // One beep for each of the four calls refused under the lock. The alert count still being 2 also
  // shows that clearing the default scope asked nothing.
  EXPECT_EQ(h.m.ui->beeps, 4);
  EXPECT_EQ(h.m.ui->alerts.size(), 2u);
  EXPECT_EQ(patches(*h.state, h.other), (std::map<int64_t, int64_t>{{1, 1}}));
}

}  // namespace
}  // namespace ardvex::app::test
