/*
 * Drives the interface lock of BridgeAppState through scripted alert answers and compares the
 * alerts, the lock flag, the status text and the log with expected values. A test queues answers
 * in the fake UI's alertAnswers, calls lockInterface or unlockInterface, then reads the alerts
 * recorded since a remembered index. The restart tests follow the lock from one state object to
 * the next: performScheduledRestart stores a verifier under kLockHandoffKey, and
 * restoreRestartSchedule on a new state takes it up. The last test checks confirmQuit with the
 * same scripted alerts.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/lifecycle/PinVerifier.h"
#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "platform/settings/FileSettingsStore.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Answer = platform::UiServices::AlertAnswer;

// Carries two matching PINs along with the second button's response, so the cancelled cases prove
// that the button decides and the typed texts are ignored. At the unlock prompt 1234 would be the
// right PIN, yet the lock stays.
const Answer kCancel{platform::UiServices::kFirstButtonResponse + 1, std::make_pair(std::string("1234"), std::string("1234"))};

// Replaces the queued answers and locks through the real prompt, so that prompt is recorded as an
// alert too and callers take their alert index afterwards. A failing ASSERT leaves only this
// helper; the calling test runs on.
void lockWith(BridgeAppState& state, TestMachine& m, const std::string& pin) {
  m.ui->alertAnswers = {typed(pin, pin)};
  state.lockInterface();
  ASSERT_TRUE(state.isUILocked());
}

// The texts of the alerts shown since `from`: "title / message".
std::vector<std::string> alertsSince(const TestMachine& m, size_t from) {
  std::vector<std::string> texts;
  for (size_t i = from; i < m.ui->alerts.size(); ++i) texts.push_back(m.ui->alerts[i].title + " / " + m.ui->alerts[i].message);
  return texts;
}

const std::string kLockPrompt =
    "Lock Ardvex / Enter a PIN to lock the interface against changes. Audio keeps running. The PIN is not saved — "
    "quitting is blocked while locked, and restarting Ardvex clears the lock.";
const std::string kUnlockPrompt = "Unlock Ardvex / Enter the PIN to unlock the interface.";

// One answer to a lock or unlock prompt: the alerts shown and the lock after.
struct PromptCase {
  const char* name;
  Answer answer;
  std::vector<std::string> alerts;
  bool locked;
};

// Locking needs the first button and the same PIN in both fields. A refused answer leaves no
// verifier behind, keeps the status text as it was and does not end editing.
TEST(InterfaceLockTest, LockingAsksForAPINTwice) {
  const PromptCase cases[] = {
      {"cancelled", kCancel, {kLockPrompt}, false},
      {"empty", typed("", "1234"), {kLockPrompt, "Lock Ardvex / PIN cannot be empty."}, false},
      {"both empty", typed("", ""), {kLockPrompt, "Lock Ardvex / PIN cannot be empty."}, false},
      {"mismatch", typed("1234", "1243"), {kLockPrompt, "Lock Ardvex / PIN and confirmation do not match."}, false},
      {"locked", typed("1234", "1234"), {kLockPrompt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    // Reading the lines drops those logged while the state was built, so the check at the end of
    // the loop sees only what lockInterface adds.
    m.newLines("Bridge");
    m.ui->alertAnswers = {c.answer};
    state.lockInterface();
    EXPECT_EQ(alertsSince(m, 0), c.alerts);
    EXPECT_EQ(state.isUILocked(), c.locked);
    // The verifier has to come and go with the lock flag; a refused PIN must not leave one behind.
    EXPECT_EQ(state.holdsLockVerifier(), c.locked);
    EXPECT_EQ(state.statusText(), c.locked ? "Ardvex locked" : kStatusWithoutAudioDevices);
    EXPECT_EQ(m.ui->editingEnded, c.locked ? 1 : 0);
    EXPECT_TRUE(m.newLines("Bridge").empty()) << "the lock is not logged";
  }
  TestMachine m;
  BridgeAppState state(m.platform());
  m.ui->alertAnswers = {kCancel};
  state.lockInterface();
  const auto& prompt = m.ui->alerts.at(0);
  // The order matters: typed() answers with the first button, which has to be Lock, and kCancel
  // with the one after it.
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Lock", "Cancel"}));
  EXPECT_TRUE(prompt.warning);
  EXPECT_EQ(prompt.pinFieldPlaceholders, std::make_pair(std::string("PIN"), std::string("Confirm PIN")));
}

// Both fields have to match the PIN given at locking. A wrong PIN and two differing fields get the
// same message, so the alert does not tell which field was off.
TEST(InterfaceLockTest, UnlockingNeedsThePINInBothFields) {
  const PromptCase cases[] = {
      {"cancelled", kCancel, {kUnlockPrompt}, true},
      {"only the first field", typed("1234", ""), {kUnlockPrompt, "Unlock Ardvex / Incorrect PIN."}, true},
      {"only the second field", typed("", "1234"), {kUnlockPrompt, "Unlock Ardvex / Incorrect PIN."}, true},
      {"wrong PIN twice", typed("4321", "4321"), {kUnlockPrompt, "Unlock Ardvex / Incorrect PIN."}, true},
      {"fields differ", typed("1234", "12345"), {kUnlockPrompt, "Unlock Ardvex / Incorrect PIN."}, true},
      {"right PIN", typed("1234", "1234"), {kUnlockPrompt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    lockWith(state, m, "1234");
    // Taken after lockWith, whose own lock prompt would otherwise show up among the alerts of the
    // unlock.
    const size_t before = m.ui->alerts.size();
    m.ui->alertAnswers = {c.answer};
    state.unlockInterface();
    EXPECT_EQ(alertsSince(m, before), c.alerts);
    EXPECT_EQ(state.isUILocked(), c.locked);
    EXPECT_EQ(state.holdsLockVerifier(), c.locked);
    if (!c.locked) {
      EXPECT_EQ(state.statusText(), "Ardvex unlocked");
    }
  }
  // Unlocking while not locked holds no PIN to match.
  TestMachine m;
  BridgeAppState state(m.platform());
  m.ui->alertAnswers = {typed("1234", "1234")};
  state.unlockInterface();
  EXPECT_EQ(alertsSince(m, 0), (std::vector<std::string>{kUnlockPrompt, "Unlock Ardvex / Incorrect PIN."}));
}

// The pause after failure n is 2^(n-1) seconds, capped at 60: the seventh failure would give 64
// and gets 60. Attempts refused during a pause neither count as failures nor extend it, because
// the next try goes through at the end of the original pause.
TEST(InterfaceLockTest, WrongPINsBackOffOnTheClock) {
  TestMachine m;
  BridgeAppState state(m.platform());
  lockWith(state, m, "1234");
  // Each step: advance the clock, try; nothing typed means the back-off
  // answered without a prompt.
  struct Step {
    std::chrono::milliseconds after;
    std::optional<std::string> pin;
    std::string alert;
  };
  const std::string wrong = "Unlock Ardvex / Incorrect PIN.";
  auto wait = [](int n) {
    return "Unlock Ardvex / Too many incorrect PINs. Try again in " + std::to_string(n) + (n == 1 ? " second." : " seconds.");
  };
  // The time left is told in whole seconds, rounded up: 1 ms after the third failure 3999 ms
  // remain and the text says 4 seconds, and with 1 ms left it still says 1 second. At the exact
  // end of the pause an attempt is let through, as the two 500 ms steps show.
  const Step steps[] = {
      {0ms, "1111", wrong},      // 1 failure: 1 s
      {500ms, {}, wait(1)},
      {500ms, "1111", wrong},    // 2 failures: 2 s
      {1000ms, {}, wait(1)},
      {999ms, {}, wait(1)},
      {1ms, "1111", wrong},      // 3 failures: 4 s
      {1ms, {}, wait(4)},
      {3999ms, "1111", wrong},   // 4: 8 s
      {7000ms, {}, wait(1)},
      {1000ms, "1111", wrong},   // 5: 16 s
      {16s, "1111", wrong},      // 6: 32 s
      {32s, "1111", wrong},      // 7: 60 s, not 64
      {0ms, {}, wait(60)},
      {59s, {}, wait(1)},
      {1s, "1111", wrong},       // 8: still 60 s
      {30s, {}, wait(30)},
      {30s, "1234", ""},         // success resets
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(i);
    m.scheduler->advance(step.after);
    const size_t before = m.ui->alerts.size();
    // Steps without a PIN queue no answer, since the back-off has to reply before a prompt is
    // shown.
    if (step.pin) m.ui->alertAnswers = {typed(*step.pin, *step.pin)};
    state.unlockInterface();
    auto shown = alertsSince(m, before);
    std::vector<std::string> expected;
    if (step.pin) expected.push_back(kUnlockPrompt);
    if (!step.alert.empty()) expected.push_back(step.alert);
    EXPECT_EQ(shown, expected);
    // An answer left over from this step must not reach a prompt of the next one.
    m.ui->alertAnswers.clear();
  }
  EXPECT_FALSE(state.isUILocked());
  // A new lock and a single wrong PIN show that the success cleared the count. With the eight
  // earlier failures still counted, the pause would be 60 seconds and not 1.
  lockWith(state, m, "5678");
  m.ui->alertAnswers = {typed("1", "1")};
  state.unlockInterface();
  const size_t before = m.ui->alerts.size();
  state.unlockInterface();
  EXPECT_EQ(alertsSince(m, before), std::vector<std::string>{wait(1)}) << "back to the first pause";
}

// Two states over one settings folder play the process before and the process after the restart.
// The second must be locked, accept the same PIN, and find the hand-off already consumed.
TEST(InterfaceLockTest, ALockedRestartStartsTheNextProcessLockedWithTheSamePIN) {
  TestMachine m;
  // A store backed by files is needed here, because the lock has to travel through the disk and
  // not through a shared object.
  m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
  const std::string pin = "864209";
  {
    BridgeAppState first(m.platform());
    first.restoreRestartSchedule();
    lockWith(first, m, pin);
    std::optional<std::string> handedOver;
    // Opens a second store on the folder at the moment of the exec, so it sees only what has
    // reached the disk by then. A value still held in the first store's memory would leave
    // handedOver unset.
    m.relauncher->onExec = [&] {
      handedOver = platform::FileSettingsStore(m.settingsFolder).textValue(BridgeAppState::kLockHandoffKey);
    };
    first.performScheduledRestart();
    ASSERT_EQ(m.relauncher->execs, 1);
    ASSERT_TRUE(handedOver) << "written and flushed before the exec";
    EXPECT_TRUE(PinVerifier::parse(*handedOver));
    // Only the derived verifier may be stored; the PIN itself must not turn up in any file under
    // the machine's root.
    EXPECT_FALSE(anyFileHolds(m.root, pin));
  }
  // Loads the folder afresh, as a newly started process would, instead of reusing the first
  // store's memory.
  m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
  BridgeAppState second(m.platform());
  m.newLines("Bridge");
  second.restoreRestartSchedule();
  EXPECT_TRUE(second.isUILocked());
  // The lock is taken up before the schedule is armed or reported as off, and the log keeps that
  // order.
  EXPECT_EQ(m.newLines("Bridge"),
            (std::vector<std::string>{"App Lock re-engaged after scheduled restart", "Auto-restart disabled"}));
  // The hand-off works for one launch. Were the key kept, in memory or on disk, a later launch
  // would lock itself again with an old PIN.
  EXPECT_FALSE(m.settings->jsonValue(BridgeAppState::kLockHandoffKey));
  EXPECT_FALSE(platform::FileSettingsStore(m.settingsFolder).jsonValue(BridgeAppState::kLockHandoffKey))
      << "removed on disk at launch";
  m.ui->alertAnswers = {typed(pin, pin)};
  second.unlockInterface();
  EXPECT_FALSE(second.isUILocked());
  EXPECT_FALSE(anyFileHolds(m.root, pin));
}

TEST(InterfaceLockTest, AnUnlockedRestartHandsNothingOver) {
  TestMachine m;
  BridgeAppState state(m.platform());
  state.performScheduledRestart();
  EXPECT_EQ(m.relauncher->execs, 1);
  EXPECT_FALSE(m.settings->jsonValue(BridgeAppState::kLockHandoffKey));
}

// A launch locks only on a text that PinVerifier can parse. Anything reported as unreadable is
// removed and leaves the interface unlocked, so a damaged value cannot shut the user out.
TEST(InterfaceLockTest, OnlyAWellFormedHandOffLocksTheNextLaunch) {
  const std::string valid = PinVerifier::make("1234", 8).value();
  struct Case {
    const char* name;
    nlohmann::json stored;
    bool locked;
    bool keyLeft;
    std::vector<std::string> log;
  };
  const std::string unreadable = "App Lock hand-off unreadable — removed; the interface stays unlocked";
  // The iteration case is one above 10000000, the highest count the parser accepts. The number
  // 1234 shows that a value which is not text is refused and not converted.
  const Case cases[] = {
      {"verifier", valid, true, false, {"App Lock re-engaged after scheduled restart"}},
      {"a PIN in the clear", "1234", false, false, {unreadable}},
      {"a number", 1234, false, false, {unreadable}},
      {"too many iterations", "pbkdf2-sha256$10000001$AAECAwQFBgcICQoLDA0ODw==$oNCs4eO5peWpZXM8MGUdRebd/Uv8TI0RC7CQ7Ngh0N4=",
       false, false, {unreadable}},
      {"empty", "", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    // The value has to be in the store before restoreRestartSchedule runs, as that call reads the
    // hand-off.
    m.settings->setValue(BridgeAppState::kLockHandoffKey, c.stored);
    BridgeAppState state(m.platform());
    m.newLines("Bridge");
    state.restoreRestartSchedule();
    EXPECT_EQ(state.isUILocked(), c.locked);
    EXPECT_EQ(m.settings->jsonValue(BridgeAppState::kLockHandoffKey).has_value(), c.keyLeft);
    auto lines = m.newLines("Bridge");
    lines.pop_back();  // "Auto-restart disabled"
    EXPECT_EQ(lines, c.log);
  }
}

// Asks on every quit, even when idle. The warning about active sessions appears while connecting,
// while connected and during a startup delay, but not in the error state.
TEST(QuitConfirmationTest, EveryQuitAsksAndActiveSessionsAreNamed) {
  const std::string active = "Active audio/connect sessions will stop when Ardvex quits.";
  struct Case {
    const char* name;
    ConnectionState connection;
    bool startupDelay;
    int response;
    std::string message;
    bool quits;
  };
  // The buttons are Cancel and then Quit, so 1000 picks Cancel and 1001 picks Quit. That is the
  // reverse of the lock prompt, where the first button carries out the action.
  const Case cases[] = {
      {"idle, quit", ConnectionState::idle, false, 1001, "", true},
      {"idle, cancel", ConnectionState::idle, false, 1000, "", false},
      {"error", ConnectionState::error, false, 1001, "", true},
      {"connecting", ConnectionState::connecting, false, 1001, active, true},
      {"connected, cancel", ConnectionState::connected, false, 1000, active, false},
      {"startup delay", ConnectionState::idle, true, 1001, active, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    state.setConnectionState(c.connection);
    state.setStartupDelayActive(c.startupDelay);
    m.ui->alertAnswers = {{c.response, std::nullopt}};
    EXPECT_EQ(state.confirmQuit(), c.quits);
    // Stops the case here if no alert was shown, since the next lines index the first one.
    ASSERT_EQ(m.ui->alerts.size(), 1u);
    EXPECT_EQ(m.ui->alerts[0].title, "Quit Ardvex?");
    EXPECT_EQ(m.ui->alerts[0].message, c.message);
    EXPECT_EQ(m.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
  }
}

}  // namespace
}  // namespace ardvex::app::test
