// Hog mode on the playback device and the two General-page switches, on a
// fake playback device whose hog-mode property a case may refuse or lack.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Drives the exclusive-access and automatic-latency switches and judges them by what they leave
// behind: beeps, saved settings, audit and Bridge lines, the recorded holder and the hog owner on
// the device. The harness puts a write filter on Desk that counts hog-mode writes and answers with
// a status the test picks. The table tests build a fresh harness per row, clear what the setup
// logged, flip a switch and compare. The latency test also steps the scheduler by hand to reach
// the delayed flush.
struct HogHarness : DeviceHarness {
  HogHarness() {
    desk = addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
    fake(desk).setPropertyWriteFilter([this](const audio::AudioPropertyAddress& address, std::vector<unsigned char>&) {
      if (!(address == hogAddress())) return audio::kAudioOK;
      // Counted before the status is returned, so a refused write counts too; that is why the -16
      // row expects one write.
      ++hogWrites;
      return hogStatus;
    });
  }
  devices::CoreAudioDeviceInfo desk;
  int hogWrites = 0;
  audio::AudioStatus hogStatus = audio::kAudioOK;
};

TEST(ExclusiveAccessTest, SwitchFollowsStateAndDevice) {
  // The hog owner is a process ID, so a device taken by this test reads back as our own pid, and
  // -1 means nobody holds it.
  const int32_t self = int32_t(::getpid());
  struct Case {
    const char* what;
    bool locked = false;
    bool running = false;
    bool wanted = true;
    bool playback = true;
    bool held = false;  // Desk taken through the switch before
    audio::AudioStatus hogStatus = audio::kAudioOK;
    bool hogProperty = true;
    // Expected.
    int beeps = 0;
    // A change that sticks is saved once. The two rows that ask for on and end up off expect 2.
    int saves = 1;
    Strings audit = {};
    Strings bridge = {};
    std::string status = {};
    Strings alerts = {};
    // The locked row keeps this default: the plain setter has already stored true, and the locked
    // handler beeps without undoing it.
    bool switchAfter = true;
    bool heldAfter = false;
    // The row without a hog property sets 0 here, but its owner is not compared.
    int32_t owner = -1;
    int hogWrites = 0;
  } cases[] = {
      {.what = "locked: a beep only", .locked = true, .running = true, .beeps = 1, .saves = 0},
      {.what = "idle, on: saved and audited, nothing taken",
       .audit = {"event=exclusive-access-change enabled=true running=false device=Desk"}},
      {.what = "idle, off with Desk held: released",
       .wanted = false,
       .held = true,
       .audit = {"event=exclusive-access-change enabled=false running=false device=Desk"},
       .bridge = {"Exclusive access released on Desk"},
       .switchAfter = false,
       .hogWrites = 1},
      {.what = "live, on without a playback device",
       .running = true,
       .playback = false,
       .saves = 2,
       .audit = {"event=exclusive-access-change enabled=true running=true device=none"},
       .bridge = {"Choose a Receive Playback Device before enabling Exclusive Access."},
       .status = "Choose a Receive Playback Device before enabling Exclusive Access.",
       .alerts = {"Exclusive Access: Choose a Receive Playback Device before enabling Exclusive Access."},
       .switchAfter = false},
      {.what = "live, on: taken",
       .running = true,
       .audit = {"event=exclusive-access-change enabled=true running=true device=Desk"},
       .bridge = {"Exclusive access acquired on Desk"},
       .status = "Exclusive access acquired on Desk",
       .heldAfter = true,
       .owner = self,
       .hogWrites = 1},
      {.what = "live, on: refused by the device",
       .running = true,
       .hogStatus = -16,
       .saves = 2,
       .audit = {"event=exclusive-access-change enabled=true running=true device=Desk"},
       .bridge = {"Couldn't set hog mode on playback device Desk: Unable to set hog mode: -16"},
       .status = "Couldn't set hog mode on playback device Desk: Unable to set hog mode: -16",
       .alerts = {"Exclusive Access: Couldn't set hog mode on playback device Desk: Unable to set hog mode: -16"},
       .switchAfter = false,
       .hogWrites = 1},
      {.what = "live, on: already held, no second write and no line",
       .running = true,
       .held = true,
       .audit = {"event=exclusive-access-change enabled=true running=true device=Desk"},
       .status = "Exclusive access acquired on Desk",
       .heldAfter = true,
       .owner = self},
      {.what = "live, on: a device without hog mode counts as held",
       .running = true,
       .hogProperty = false,
       .audit = {"event=exclusive-access-change enabled=true running=true device=Desk"},
       .bridge = {"Exclusive access acquired on Desk"},
       .status = "Exclusive access acquired on Desk",
       .heldAfter = true,
       .owner = 0},
      {.what = "live, off: released",
       .running = true,
       .wanted = false,
       .held = true,
       .audit = {"event=exclusive-access-change enabled=false running=true device=Desk"},
       .bridge = {"Exclusive access released on Desk"},
       .status = "Exclusive access disabled",
       .switchAfter = false,
       .hogWrites = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HogHarness h;
    if (c.playback) h.state->setSelectedOutputDeviceID(h.desk.id);
    // Must come before the switch is used, so the acquire meets a device that lacks the property.
    if (!c.hogProperty) h.fake(h.desk).properties().remove(DeviceHarness::hogAddress());
    if (c.held) {
      // The switch has to be on first, since acquiring while it is off does nothing.
      h.state->setOpenExclusiveAccess(true);
      h.state->acquireExclusiveAccess(h.desk);
      ASSERT_EQ(h.hogOwner(h.desk), self);
    }
    // Taking Desk in the setup was itself a hog write. Resetting here makes the count cover the
    // switch alone, so the already-held row can expect 0.
    h.hogWrites = 0;
    // Set after the setup, which needs its own acquire to succeed.
    h.hogStatus = c.hogStatus;
    // Reading the new lines also consumes them, so the later comparisons see just what follows.
    h.m.newLines("Bridge");
    h.m.newLines("RuntimeAudit");
    h.state->setStatusText("");
    const int savesBefore = h.saves();
    // Runs after the baselines are taken, so a save or a Bridge or audit line made by going live
    // would fail the row.
    if (c.running) h.live();
    h.state->setIsUILocked(c.locked);
    // The call with a value stores the wanted state, as the page's control would; the call without
    // one then acts on it.
    h.state->setOpenExclusiveAccess(c.wanted);
    h.state->setOpenExclusiveAccess();

    EXPECT_EQ(h.m.ui->beeps, c.beeps);
    EXPECT_EQ(h.saves() - savesBefore, c.saves);
    EXPECT_EQ(h.m.newLines("RuntimeAudit"), c.audit);
    EXPECT_EQ(h.m.newLines("Bridge"), c.bridge);
    EXPECT_EQ(h.state->statusText(), c.status);
    EXPECT_EQ(h.alertTexts(), c.alerts);
    EXPECT_EQ(h.state->openExclusiveAccess(), c.switchAfter);
    // Device ID and name are recorded and cleared together, and must agree with the hog owner
    // checked below.
    EXPECT_EQ(h.state->exclusiveAccessDeviceID(), c.heldAfter ? std::optional<uint32_t>(h.desk.id) : std::nullopt);
    EXPECT_EQ(h.state->exclusiveAccessDeviceName(), c.heldAfter ? std::optional<std::string>("Desk") : std::nullopt);
    if (c.hogProperty) {
      EXPECT_EQ(h.hogOwner(h.desk), c.owner);
    }
    EXPECT_EQ(h.hogWrites, c.hogWrites);
  }
}

TEST(ExclusiveAccessTest, AcquireTakesOneDeviceAtATimeAndNothingWhileOff) {
  HogHarness h;
  // Monitors has no write filter, so its hog writes are neither counted nor refused by hogStatus.
  const auto monitors = h.addDevice({.name = "Monitors", .inputs = 0, .outputs = 2});
  const int32_t self = int32_t(::getpid());

  h.state->acquireExclusiveAccess(h.desk);  // switch off: no effect, no error
  EXPECT_EQ(h.hogOwner(h.desk), -1);
  EXPECT_FALSE(h.state->exclusiveAccessDeviceID());

  h.state->setOpenExclusiveAccess(true);
  h.state->acquireExclusiveAccess(h.desk);
  // Taking a second device gives up the first: the log shows Desk released before Monitors is
  // acquired.
  h.state->acquireExclusiveAccess(monitors);
  EXPECT_EQ(h.hogOwner(h.desk), -1);
  EXPECT_EQ(h.hogOwner(monitors), self);
  EXPECT_EQ(h.state->exclusiveAccessDeviceID(), monitors.id);
  EXPECT_EQ(h.m.newLines("Bridge"), (Strings{"Exclusive access acquired on Desk", "Exclusive access released on Desk",
                                             "Exclusive access acquired on Monitors"}));

  // A refusal records nothing and passes the error on.
  h.hogStatus = -16;
  // Monitors is released before Desk is tried, so the refusal leaves no device held rather than
  // falling back to the previous one.
  EXPECT_THROW(h.state->acquireExclusiveAccess(h.desk), engine::PCMBridgeError);
  EXPECT_FALSE(h.state->exclusiveAccessDeviceID());
  EXPECT_EQ(h.m.newLines("Bridge"), (Strings{"Exclusive access released on Monitors"}));
}

TEST(ExclusiveAccessTest, GlobalLatencySwitch) {
  struct Case {
    const char* what;
    bool locked;
    bool running;
    Strings auditAt0;
    // Also decides the final engine switch. Live, false at 0 ms plus a flush line gives true;
    // locked, false with no flush stays false.
    Strings auditAt50ms;
    bool engineSwitchAt0;
    int beeps;
  } cases[] = {
      {"locked", true, true, {}, {}, false, 1},
      {"idle: the engine's switch at once, no route update", false, false,
       {"event=global-receive-latency-change enabled=true running=false routeUpdate=receive-routes-only"}, {}, true,
       0},
      {"live: one receive-only flush 50 ms later", false, true,
       {"event=global-receive-latency-change enabled=true running=true routeUpdate=receive-routes-only"},
       {"event=receive-runtime-update-flush routes=true running=true"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceHarness h;
    if (c.running) {
      h.live();
      // Hands the routes over beforehand, so the flush checked below comes from the switch and not
      // from a first route update.
      h.state->updateAudioRoutes();  // the engine has its routes
      h.m.newLines("RuntimeAudit");
    }
    h.state->setIsUILocked(c.locked);
    h.state->setAutomaticLatencyAdjustmentEnabled(true);
    h.state->setAutomaticLatencyAdjustmentEnabled();
    EXPECT_EQ(h.m.ui->beeps, c.beeps);
    EXPECT_EQ(h.m.newLines("RuntimeAudit"), c.auditAt0);
    EXPECT_EQ(h.state->audioEngine().compatibility().automaticLatencyAdjustmentEnabled(), c.engineSwitchAt0);
    // Stops 1 ms short of the 50 ms delay to show that nothing is flushed early; the next step
    // lands exactly on it.
    h.m.scheduler->advance(49ms);
    EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());
    h.m.scheduler->advance(1ms);
    // Route-update lines that accompany the flush are filtered out, leaving the flush line to
    // compare.
    EXPECT_EQ(h.newLinesWithout("RuntimeAudit", {"event=receive-routes-update"}), c.auditAt50ms);
    // Live, the flush handed the switch over with the routes.
    EXPECT_EQ(h.state->audioEngine().compatibility().automaticLatencyAdjustmentEnabled(),
              c.engineSwitchAt0 || !c.auditAt50ms.empty());
    // A further second without audit lines shows that the flush does not repeat.
    h.m.scheduler->advance(1s);
    EXPECT_TRUE(h.m.newLines("RuntimeAudit").empty());
  }
}

}  // namespace
}  // namespace ardvex::app::test
