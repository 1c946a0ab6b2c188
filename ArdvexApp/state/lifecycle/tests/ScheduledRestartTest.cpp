/*
 * Tests the scheduled restart: reading the stored schedule, arming the next occurrence, the
 * periodic check and the relaunch itself. Most tests build a RestartHarness at a fixed Monday
 * midnight, change the schedule, move the fake clock and compare log lines and the count of execs.
 * The relaunch tests look at the state from inside the exec callback, or through journalling
 * stores that note each step along with what was running. The fake exec returns, so the tests can
 * also examine the state after a relaunch.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "ArdvexApp/state/routing/tests/DeviceTestSupport.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

const std::string kDisabled = "Auto-restart disabled";
// Logged in place of a restart when the check comes 120 seconds or more after the planned time.
const std::string kMissed =
    "Auto-restart window missed (machine slept across it) — skipping per policy, re-arming for the next occurrence";
const std::string kFiring = "Scheduled auto-restart firing — relaunching Ardvex";

std::string scheduledFor(const std::string& date) { return "Auto-restart scheduled for " + date; }

// A state on a Monday at midnight UTC, its schedule restored.
struct RestartHarness {
  // The clock is set before the state is built, so the schedule is restored against the chosen
  // time. The last line drops the log of that start, which lets tests compare only what they
  // cause.
  explicit RestartHarness(std::time_t wall = kMonday20240101) {
    setWallClock(m, wall);
    state = std::make_unique<BridgeAppState>(m.platform());
    state->restoreRestartSchedule();
    m.newLines("Bridge");
  }
  ~RestartHarness() { state.reset(); }

  // Declared before the state, which is built on this machine's services and has to be gone before
  // they are.
  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
};

// With nothing stored the schedule is off, yet the time still has its default of 03:00. No timer
// runs and there is no fire date.
TEST(ScheduledRestartTest, NoKeysReadAsOffAtThreeInTwelveHourForm) {
  TestMachine m;
  BridgeAppState state(m.platform());
  m.newLines("Bridge");
  state.restoreRestartSchedule();
  EXPECT_EQ(state.restartScheduleDay(), RestartScheduleDay::off);
  EXPECT_EQ(state.restartHour(), 3);
  EXPECT_EQ(state.restartMinute(), 0);
  EXPECT_FALSE(state.restartTime24h());
  EXPECT_EQ(m.newLines("Bridge"), std::vector<std::string>{kDisabled});
  EXPECT_FALSE(state.restartScheduleTimerRunning());
  EXPECT_FALSE(state.nextRestartFireDate());
}

// Each stored value is judged by itself: a bad day turns the schedule off but keeps a good time,
// and a bad hour falls back to 3 without touching the minute.
TEST(ScheduledRestartTest, StoredValuesAreReadWithDefaultsAndClamps) {
  struct Case {
    const char* name;
    // Held as raw JSON so that a case can store values of the wrong type.
    nlohmann::json day, hour, minute, format;
    RestartScheduleDay expectedDay;
    int64_t expectedHour, expectedMinute;
    bool expectedFormat;
  };
  // Out-of-range numbers are clamped, so 30 becomes 23 and -5 becomes 0, while values of the wrong
  // kind take the default. An hour of 2.5 gives the default 3 and is not rounded, just as 0.5
  // gives minute 0; 7.0 counts as the integer 7. Day names are case-sensitive, so Monday with a
  // capital reads as off.
  const Case cases[] = {
      {"in range", "friday", 22, 45, true, RestartScheduleDay::friday, 22, 45, true},
      {"clamped", "everyday", 30, -5, false, RestartScheduleDay::everyday, 23, 0, false},
      {"unknown day", "Monday", 4, 0, false, RestartScheduleDay::off, 4, 0, false},
      {"integral float", "sunday", 7.0, 15.0, false, RestartScheduleDay::sunday, 7, 15, false},
      {"fraction", "sunday", 2.5, 0.5, false, RestartScheduleDay::sunday, 3, 0, false},
      {"wrong types", 3, "4", true, "yes", RestartScheduleDay::off, 3, 0, false},
      {"nulls", nullptr, nullptr, nullptr, nullptr, RestartScheduleDay::off, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    m.settings->setValue("ardvex.restart.scheduleDay", c.day);
    m.settings->setValue("ardvex.restart.hour", c.hour);
    m.settings->setValue("ardvex.restart.minute", c.minute);
    m.settings->setValue("ardvex.restart.format24h", c.format);
    BridgeAppState state(m.platform());
    state.restoreRestartSchedule();
    EXPECT_EQ(state.restartScheduleDay(), c.expectedDay);
    EXPECT_EQ(state.restartHour(), c.expectedHour);
    EXPECT_EQ(state.restartMinute(), c.expectedMinute);
    EXPECT_EQ(state.restartTime24h(), c.expectedFormat);
  }
}

TEST(ScheduledRestartTest, ArmingFindsTheNextOccurrenceInUTC) {
  struct Case {
    RestartScheduleDay day;
    int64_t hour, minute;
    std::time_t now;
    std::string expected;
  };
  // In the Monday 03:30 case it is already 04:00 on that Monday, so the next occurrence is a full
  // week later, on 8 January. Likewise a time equal to now counts as past and moves to the next
  // day.
  const Case cases[] = {
      {RestartScheduleDay::everyday, 3, 0, kMonday20240101, "2024-01-01 03:00:00 +0000"},
      {RestartScheduleDay::everyday, 0, 0, kMonday20240101, "2024-01-02 00:00:00 +0000"},  // strictly after
      {RestartScheduleDay::tuesday, 23, 59, kMonday20240101, "2024-01-02 23:59:00 +0000"},
      {RestartScheduleDay::monday, 3, 30, kMonday20240101 + 4 * 3600, "2024-01-08 03:30:00 +0000"},
      {RestartScheduleDay::sunday, 12, 5, kMonday20240101, "2024-01-07 12:05:00 +0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    RestartHarness h(c.now);
    // The time is set while the schedule is still off, and choosing the day then arms it. The last
    // log line is therefore the one for the complete schedule.
    h.state->setRestartHour(c.hour);
    h.state->setRestartMinute(c.minute);
    h.state->setRestartScheduleDay(c.day);
    EXPECT_EQ(h.m.newLines("Bridge").back(), scheduledFor(c.expected));
    ASSERT_TRUE(h.state->nextRestartFireDate());
    // The stored date is checked as well as the log line, since the check compares the clock with
    // the former.
    EXPECT_EQ(BridgeAppState::restartDateText(*h.state->nextRestartFireDate()), c.expected);
    EXPECT_TRUE(h.state->restartScheduleTimerRunning());
  }
}

// A setter clamps first and then compares with the current value. Only a real change is saved and
// arms the schedule again; with the interface locked the setters beep and change nothing.
TEST(ScheduledRestartTest, SettersClampSaveAndReArmOnlyOnChange) {
  RestartHarness h;
  auto& settings = fakeSettings(h.m);
  h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{scheduledFor("2024-01-01 03:00:00 +0000")});
  EXPECT_EQ(settings.textValue("ardvex.restart.scheduleDay"), "everyday");

  // 24 is clamped to 23, and the clamped value is what gets stored and scheduled.
  h.state->setRestartHour(24);
  EXPECT_EQ(h.state->restartHour(), 23);
  EXPECT_EQ(settings.integerValue("ardvex.restart.hour"), 23);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{scheduledFor("2024-01-01 23:00:00 +0000")});

  // None of the next three calls changes a value: -1 is clamped to the present minute 0, and the
  // hour and day are already set. So there must be no log line and no further write of the hour.
  const int hourWrites = settings.writeCount("ardvex.restart.hour");
  h.state->setRestartHour(23);
  h.state->setRestartMinute(-1);  // 0, as it is
  h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  EXPECT_EQ(settings.writeCount("ardvex.restart.hour"), hourWrites);

  // The display form saves the keys and nothing else.
  const auto fireDate = h.state->nextRestartFireDate();
  h.state->setRestartTime24h(true);
  EXPECT_EQ(settings.boolValue("ardvex.restart.format24h"), true);
  // The hour is written once more although it did not change, because the display form is saved
  // along with the schedule keys. The unchanged fire date and the silent log show that nothing was
  // armed again.
  EXPECT_EQ(settings.writeCount("ardvex.restart.hour"), hourWrites + 1);
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  EXPECT_EQ(h.state->nextRestartFireDate(), fireDate);

  h.state->setRestartScheduleDay(RestartScheduleDay::off);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{kDisabled});
  EXPECT_FALSE(h.state->restartScheduleTimerRunning());

  // Sets the flag directly, without a PIN, as only the refusal by the setters matters here.
  h.state->setIsUILocked(true);
  h.state->setRestartScheduleDay(RestartScheduleDay::friday);
  h.state->setRestartHour(5);
  h.state->setRestartMinute(5);
  h.state->setRestartTime24h(false);
  // One beep for each of the four refused setters. The values checked below are those from before
  // the lock.
  EXPECT_EQ(h.m.ui->beeps, 4);
  EXPECT_EQ(h.state->restartScheduleDay(), RestartScheduleDay::off);
  EXPECT_EQ(h.state->restartHour(), 23);
  EXPECT_EQ(h.state->restartMinute(), 0);
  EXPECT_TRUE(h.state->restartTime24h());
}

// The restart happens from the planned second up to, but not including, 120 seconds later: 119
// seconds late still restarts and 120 seconds late is skipped. This keeps a machine that slept
// through the time from restarting long afterwards.
TEST(ScheduledRestartTest, TheCheckFiresWithinTheGraceAndSkipsAfterIt) {
  const std::time_t fire = kMonday20240101 + 3 * 3600;
  struct Case {
    std::time_t at;
    bool restarts;
  };
  for (const Case c : {Case{fire - 1, false}, Case{fire, true}, Case{fire + 119, true}, Case{fire + 120, false}}) {
    SCOPED_TRACE(c.at - fire);
    RestartHarness h;
    h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
    h.m.newLines("Bridge");
    // Places the wall clock at the exact second of the case, and the check is then called by hand,
    // so the result does not depend on when the timer would have run.
    setWallClock(h.m, c.at);
    h.state->restartScheduleTick();
    EXPECT_EQ(h.m.relauncher->execs, c.restarts ? 1 : 0);
    auto lines = h.m.newLines("Bridge");
    if (c.at == fire + 120) {
      EXPECT_EQ(lines, std::vector<std::string>{kMissed});
      // The skipped day is not made up for; the schedule moves on to the next occurrence and the
      // timer keeps running.
      EXPECT_EQ(BridgeAppState::restartDateText(*h.state->nextRestartFireDate()), "2024-01-02 03:00:00 +0000");
      EXPECT_TRUE(h.state->restartScheduleTimerRunning());
    } else if (!c.restarts) {
      // One second early, the check does nothing and logs nothing.
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(ScheduledRestartTest, TheThirtySecondTimerDrivesTheCheck) {
  // Starts 45 seconds before 03:00. The first timer run comes 15 seconds early and does nothing;
  // the second comes 15 seconds late, inside the grace period, and restarts.
  RestartHarness h(kMonday20240101 + 3 * 3600 - 45);
  h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
  h.m.scheduler->advance(30s);
  EXPECT_EQ(h.m.relauncher->execs, 0);
  h.m.scheduler->advance(30s);
  EXPECT_EQ(h.m.relauncher->execs, 1);
  // The relaunch stops the timer, so a later run cannot start a second restart.
  EXPECT_FALSE(h.state->restartScheduleTimerRunning());
}

TEST(ScheduledRestartTest, TheRelaunchSavesFlushesStopsThenExecs) {
  RestartHarness h;
  h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->setEngineEnabled(true);
  h.state->startConnection(false, false);
  // The socket has to be open beforehand, or finding it closed at the exec would prove nothing.
  ASSERT_TRUE(h.state->transport().isSocketOpen());
  h.m.newLines("Bridge");
  const int flushes = fakeSettings(h.m).flushCount();
  // These start with values that fail the checks below, so the test also fails if the exec
  // callback is never called.
  bool socketOpenAtExec = true;
  bool engineRunningAtExec = true;
  int flushesAtExec = 0;
  int checksAtExec = 0;
  bool timerAtExec = true;
  // Samples the state during the exec. Looking only after performScheduledRestart returns could
  // not tell what was stopped or flushed before the exec and what after it.
  h.m.relauncher->onExec = [&] {
    socketOpenAtExec = h.state->transport().isSocketOpen();
    engineRunningAtExec = h.state->audioEngine().isRunning();
    flushesAtExec = fakeSettings(h.m).flushCount();
    checksAtExec = h.m.relauncher->checks;
    timerAtExec = h.state->restartScheduleTimerRunning();
  };
  h.state->performScheduledRestart();
  EXPECT_EQ(h.m.relauncher->execs, 1);
  EXPECT_FALSE(socketOpenAtExec);
  EXPECT_FALSE(engineRunningAtExec);
  EXPECT_GT(flushesAtExec, flushes);
  EXPECT_EQ(checksAtExec, 1);
  EXPECT_FALSE(timerAtExec);
  EXPECT_EQ(h.m.newLines("Bridge").front(), kFiring);
  // Looks at the flushed values, as those are what the next process would find; a value that was
  // set but not flushed would not count.
  EXPECT_FALSE(fakeSettings(h.m).flushedValues().contains(BridgeAppState::kLockHandoffKey)) << "unlocked: no hand-off";
  EXPECT_TRUE(fakeSettings(h.m).flushedValues().contains("Ardvex.Configuration.v1"));
}

// What the relaunch did, in order, with what was running at each step:
// the stores and the relauncher of the state below report here.
struct RelaunchJournal {
  // "engine+socket", "engine", "socket" or "-"; unset while the state is
  // being built or torn down, when nothing is noted.
  std::function<std::string()> running;
  // One entry per step, such as "check (engine+socket)", in the order in which the steps began.
  std::vector<std::string> events;
  void note(const std::string& what) {
    // The running text is worked out before the entry is added, so while the very first step is
    // being noted the list is still empty. TheRelaunchStopsARunningEngineAndTransportLast relies
    // on this.
    if (running) events.push_back(what + " (" + running() + ")");
  }
};

// Wraps a settings store and passes every call on. Changes and flushes are noted first; reads are
// passed on silently, as they say nothing about the order of the relaunch.
class JournalledSettings final : public platform::SettingsStore {
 public:
  JournalledSettings(std::shared_ptr<platform::SettingsStore> inner, RelaunchJournal& journal)
      : inner_(std::move(inner)), journal_(journal) {}
  platform::SettingsLoadState loadState() const override { return inner_->loadState(); }
  std::string loadError() const override { return inner_->loadError(); }
  std::optional<std::filesystem::path> setAsidePath() const override { return inner_->setAsidePath(); }
  std::optional<bool> boolValue(std::string_view key) const override { return inner_->boolValue(key); }
  std::optional<int64_t> integerValue(std::string_view key) const override { return inner_->integerValue(key); }
  std::optional<std::string> textValue(std::string_view key) const override { return inner_->textValue(key); }
  std::optional<nlohmann::json> jsonValue(std::string_view key) const override { return inner_->jsonValue(key); }
  void setValue(std::string_view key, nlohmann::json value) override {
    // Noted before the inner call, so the entry shows what was running when the step began.
    journal_.note("set " + std::string(key));
    inner_->setValue(key, std::move(value));
  }
  void removeValue(std::string_view key) override {
    journal_.note("remove " + std::string(key));
    inner_->removeValue(key);
  }
  std::optional<std::string> flush() override {
    journal_.note("flush settings");
    return inner_->flush();
  }
  void setSaveFailureHandler(std::function<void(const std::string&)> handler) override {
    inner_->setSaveFailureHandler(std::move(handler));
  }

 private:
  std::shared_ptr<platform::SettingsStore> inner_;
  // Held by reference, so the journal has to outlive the store and any state that uses it.
  RelaunchJournal& journal_;
};

// Wraps a secret store in the same way, but notes only the flush; single reads, writes and
// removals pass through unrecorded.
class JournalledSecrets final : public platform::SecretStore {
 public:
  JournalledSecrets(std::shared_ptr<platform::SecretStore> inner, RelaunchJournal& journal)
      : inner_(std::move(inner)), journal_(journal) {}
  ReadResult read(std::string_view account, std::chrono::milliseconds timeout) override {
    return inner_->read(account, timeout);
  }
  using platform::SecretStore::write;
  // The using-declaration above keeps other overloads of write in the base class visible, which
  // this override would otherwise hide.
  void write(std::string_view account, std::string secret, WriteDone done) override {
    inner_->write(account, std::move(secret), std::move(done));
  }
  void remove(std::string_view account) override { inner_->remove(account); }
  std::vector<std::string> flush(std::chrono::milliseconds timeout) override {
    journal_.note("flush secrets");
    return inner_->flush(timeout);
  }
  bool usesFileFallback() const override { return inner_->usesFileFallback(); }
  void setFailureHandler(std::function<void(const std::string&)> handler) override {
    inner_->setFailureHandler(std::move(handler));
  }

 private:
  std::shared_ptr<platform::SecretStore> inner_;
  RelaunchJournal& journal_;
};

// Stands in for the relauncher with a check and an exec that both report success. The exec returns
// without replacing the process, so the test can go on and read the journal.
class JournalledRelauncher final : public platform::Relauncher {
 public:
  explicit JournalledRelauncher(RelaunchJournal& journal)
      : Relauncher({"ardvex"}, [] { return std::string("/usr/bin/ardvex"); }), journal_(journal) {}
  int checkProgram() const override {
    journal_.note("check");
    return 0;
  }
  int exec() override {
    journal_.note("exec");
    return 0;
  }

 private:
  RelaunchJournal& journal_;
};

// A locked state whose engine runs on fake devices and whose transport
// listens on loopback. The relaunch logs with its timer already off, hands
// the lock over, saves, flushes both stores and checks the program with
// everything still running; only then are the engine and the transport
// stopped, and the exec comes last.
TEST(ScheduledRestartTest, TheRelaunchStopsARunningEngineAndTransportLast) {
  // Declared first so that it is destroyed last: the stores and the relauncher below hold
  // references to it.
  RelaunchJournal journal;
  DeviceHarness h;
  // The harness comes with a state on the plain services. It is dropped so that a new one can be
  // built on the journalling ones.
  h.state.reset();
  auto platform = h.m.platform();
  // Wraps the machine's own store, so fakeSettings(h.m) still sees what was written and flushed.
  platform.settings = std::make_shared<JournalledSettings>(h.m.settings, journal);
  platform.secrets = std::make_shared<JournalledSecrets>(h.m.secrets, journal);
  platform.relauncher = std::make_shared<JournalledRelauncher>(journal);
  setWallClock(h.m, kMonday20240101);
  // Loopback is the only interface offered, which keeps the socket off real networks and fixes the
  // bind address checked below.
  h.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.1", "255.0.0.0")};
  h.state = std::make_unique<BridgeAppState>(platform);
  auto& state = *h.state;
  // Stops the journal before the state goes.
  const std::unique_ptr<RelaunchJournal, void (*)(RelaunchJournal*)> quiet(&journal,
                                                                          [](RelaunchJournal* j) { j->running = {}; });
  // Set only once the state exists, because it asks the state's engine and transport. Until then
  // note drops the steps.
  journal.running = [&] {
    const bool engine = state.audioEngine().isRunning();
    const bool socket = state.transport().isSocketOpen();
    return engine && socket ? "engine+socket" : engine ? "engine" : socket ? "socket" : "-";
  };
  const auto mic = h.addDevice({.name = "Mic", .inputs = 2, .outputs = 0});
  const auto desk = h.addDevice({.name = "Desk", .inputs = 0, .outputs = 2});
  state.setSelectedInputDeviceID(mic.id);
  state.setSelectedOutputDeviceID(desk.id);
  state.setSelectedNetworkInterfaceID(std::string("lo"));
  state.setUdpListenPort(std::to_string(freeUDPPort()));
  state.restoreRestartSchedule();
  // The schedule is set before locking, since a locked interface refuses schedule changes.
  state.setRestartScheduleDay(RestartScheduleDay::everyday);
  h.m.ui->alertAnswers = {typed("2468", "2468")};
  state.lockInterface();
  ASSERT_TRUE(state.isUILocked());
  state.setEngineEnabled(true);
  state.startConnection(false, false);
  // The engine and the socket must both be running before the relaunch, or the "engine+socket"
  // entries could not show what is stopped late.
  ASSERT_TRUE(state.audioEngine().isRunning());
  ASSERT_TRUE(state.transport().isSocketOpen());
  EXPECT_EQ(state.transport().configuration().bindHost, "127.0.0.1");
  ASSERT_TRUE(state.restartScheduleTimerRunning());
  h.m.newLines("Bridge");
  // Drops the settings writes made while setting up, so the first entry belongs to the relaunch.
  journal.events.clear();

  bool timerOffAtFirstStep = false;
  bool loggedAtFirstStep = false;
  // Keeps a copy of the earlier function in inner and adds a look at the timer and the log at the
  // first noted step. Without the copy the new function would end up calling itself.
  journal.running = [&, inner = journal.running] {
    if (journal.events.empty()) {
      timerOffAtFirstStep = !state.restartScheduleTimerRunning();
      loggedAtFirstStep = h.m.logged("Bridge", kFiring);
    }
    return inner();
  };
  state.performScheduledRestart();

  EXPECT_TRUE(timerOffAtFirstStep);
  EXPECT_TRUE(loggedAtFirstStep);
  std::vector<std::string> steps;
  for (const auto& event : journal.events) {
    // Drops only writes of other settings keys. Flushes, the check, the exec and removals all
    // stay, so dropping the hand-off after the exec would show up as an extra step.
    if (!event.starts_with("set ") || event.starts_with("set " + std::string(BridgeAppState::kLockHandoffKey)) ||
        event.starts_with("set " + std::string(kConfigurationSettingsKey))) {
      steps.push_back(event);
    }
  }
  const std::vector<std::string> expected = {
      "set " + std::string(BridgeAppState::kLockHandoffKey) + " (engine+socket)",
      "set " + std::string(kConfigurationSettingsKey) + " (engine+socket)",
      "flush settings (engine+socket)",
      "flush secrets (engine+socket)",
      "check (engine+socket)",
      "exec (-)",
  };
  // The whole list is compared, so a missing, repeated or reordered step fails too. The program is
  // checked while audio still runs, which means a failing check need not interrupt it.
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(fakeSettings(h.m).flushedValues().contains(BridgeAppState::kLockHandoffKey));
  EXPECT_EQ(h.m.newLines("Bridge").front(), kFiring);
}

// Fails the relaunch at three points: the program check, the exec and the settings flush. Each
// time the running process has to carry on as before, locked and with its schedule armed, and the
// hand-off has to be gone.
TEST(ScheduledRestartTest, AFailedRelaunchReportsRemovesTheHandOffAndReArms) {
  struct Case {
    const char* name;
    int checkError, execError;
    std::optional<std::string> flushFailure;
    std::string reason;
  };
  const Case cases[] = {
      {"not executable", EACCES, 0, {}, std::strerror(EACCES)},
      {"exec returned", 0, ENOENT, {}, std::strerror(ENOENT)},
      {"settings not written", 0, 0, "disk full", "Settings could not be saved: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartHarness h;
    h.state->setRestartScheduleDay(RestartScheduleDay::everyday);
    h.m.ui->alertAnswers = {typed("2468", "2468")};
    h.state->lockInterface();
    ASSERT_TRUE(h.state->isUILocked());
    h.m.relauncher->checkResult = c.checkError;
    h.m.relauncher->execResult = c.execError;
    // An unset value means that saving works, so only the third case makes the flush fail.
    fakeSettings(h.m).failSaves(c.flushFailure);
    h.m.newLines("Bridge");
    h.state->performScheduledRestart();
    fakeSettings(h.m).failSaves(std::nullopt);
    auto lines = h.m.newLines("Bridge");
    // (A store that cannot write also says so when the hand-off is dropped.)
    const std::vector<std::string> expected = {
        kFiring, "Auto-restart relauncher failed to spawn: " + c.reason + " — aborting restart, re-arming"};
    // Only the first two lines are compared here, because a failing store may add its own line
    // after them. The minimum keeps the range valid when fewer lines were logged.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(std::min<size_t>(2, lines.size()))),
              expected);
    EXPECT_EQ(lines.back(), scheduledFor("2024-01-01 03:00:00 +0000"));
    // A hand-off left in the store would lock the next ordinary launch, although no restart took
    // place.
    EXPECT_FALSE(h.m.settings->jsonValue(BridgeAppState::kLockHandoffKey));
    EXPECT_TRUE(h.state->isUILocked());
    EXPECT_TRUE(h.state->restartScheduleTimerRunning());
    // The exec is reached only when both the flush and the program check succeeded, so just the
    // ENOENT case counts one.
    EXPECT_EQ(h.m.relauncher->execs, c.execError ? 1 : 0);
  }
}

// By the time the exec returns, the relaunch has already stopped the engine and closed the socket.
// An open socket and the connecting state afterwards show that the connections were started again.
TEST(ScheduledRestartTest, AReturnedExecRestartsTheConnections) {
  RestartHarness h;
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->setEngineEnabled(true);
  h.state->startConnection(false, false);
  ASSERT_TRUE(h.state->transport().isSocketOpen());
  h.m.relauncher->execResult = ENOEXEC;
  h.state->performScheduledRestart();
  EXPECT_TRUE(h.state->transport().isSocketOpen());
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
}

}  // namespace
}  // namespace ardvex::app::test
