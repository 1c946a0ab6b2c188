// The scheduled restart: its stored schedule, the 30 s check and the
// relaunch in place of this process.

#include <algorithm>
#include <cstring>
#include <ctime>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/PinVerifier.h"
#include "ArdvexCore/policies/ArdvexRestartSchedulePolicy.h"

namespace ardvex::app {
namespace {

constexpr const char* kDayKey = "ardvex.restart.scheduleDay";
constexpr const char* kHourKey = "ardvex.restart.hour";
constexpr const char* kMinuteKey = "ardvex.restart.minute";
constexpr const char* kFormatKey = "ardvex.restart.format24h";

}  // namespace

platform::Date BridgeAppState::wallClockDate() const {
  return platform::Date(std::chrono::milliseconds(platform_.scheduler->wallClockMilliseconds()));
}

std::string BridgeAppState::restartDateText(platform::Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(date));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

std::optional<platform::Date> BridgeAppState::nextRestartDateAfterNow() const {
  auto calendar = platform_.makeCalendar();
  if (!calendar) return std::nullopt;
  return ArdvexRestartSchedulePolicy::nextFireDate(restartScheduleDay(), int(restartHour()), int(restartMinute()),
                                                   wallClockDate(), *calendar);
}

// ---- The stored schedule.

void BridgeAppState::restoreRestartSchedule() {
  assertGuiThread();
  auto& settings = *platform_.settings;
  auto day = settings.textValue(kDayKey);
  BridgeAppStateFields::setRestartScheduleDay(
      day ? restartScheduleDayFromRawValue(*day).value_or(RestartScheduleDay::off) : RestartScheduleDay::off);
  BridgeAppStateFields::setRestartHour(std::clamp<int64_t>(settings.integerValue(kHourKey).value_or(3), 0, 23));
  BridgeAppStateFields::setRestartMinute(std::clamp<int64_t>(settings.integerValue(kMinuteKey).value_or(0), 0, 59));
  BridgeAppStateFields::setRestartTime24h(settings.boolValue(kFormatKey).value_or(false));

  // A lock handed over by the process before this one. The key goes at
  // once, whatever it held, so it never outlives this launch.
  auto handoff = settings.jsonValue(kLockHandoffKey);
  const bool emptyText = handoff && handoff->is_string() && handoff->get_ref<const std::string&>().empty();
  if (handoff && !emptyText) {
    settings.removeValue(kLockHandoffKey);
    if (auto failure = settings.flush()) reportStorageFailure(*failure);
    if (handoff->is_string() && PinVerifier::parse(handoff->get<std::string>())) {
      lockVerifier_ = handoff->get<std::string>();
      setIsUILocked(true);
      logStatus("App Lock re-engaged after scheduled restart");
    } else {
      logStatus("App Lock hand-off unreadable — removed; the interface stays unlocked");
    }
  }
  scheduleRestartTimer();
}

void BridgeAppState::saveRestartSchedule() {
  assertGuiThread();
  auto& settings = *platform_.settings;
  settings.setValue(kDayKey, std::string(rawValue(restartScheduleDay())));
  settings.setValue(kHourKey, restartHour());
  settings.setValue(kMinuteKey, restartMinute());
  settings.setValue(kFormatKey, restartTime24h());
}

// ---- Setters.

namespace {

// The setters' common steps: refused with a beep while locked; nothing
// when the (clamped) value is the one in effect; else stored, saved and,
// unless `rearm` is false, armed again.
template <class T, class Store>
void changeSchedule(BridgeAppState& state, T value, const T& current, Store store, bool rearm) {
  if (state.isUILocked()) {
    state.platform().ui->beep();
    return;
  }
  if (value == current) return;
  store(value);
  state.saveRestartSchedule();
  if (rearm) state.scheduleRestartTimer();
}

}  // namespace

void BridgeAppState::setRestartScheduleDay(RestartScheduleDay day) {
  assertGuiThread();
  changeSchedule(*this, day, restartScheduleDay(),
                 [this](RestartScheduleDay v) { BridgeAppStateFields::setRestartScheduleDay(v); }, true);
}

void BridgeAppState::setRestartHour(int64_t hour) {
  assertGuiThread();
  changeSchedule(*this, std::clamp<int64_t>(hour, 0, 23), restartHour(),
                 [this](int64_t v) { BridgeAppStateFields::setRestartHour(v); }, true);
}

void BridgeAppState::setRestartMinute(int64_t minute) {
  assertGuiThread();
  changeSchedule(*this, std::clamp<int64_t>(minute, 0, 59), restartMinute(),
                 [this](int64_t v) { BridgeAppStateFields::setRestartMinute(v); }, true);
}

void BridgeAppState::setRestartTime24h(bool value) {
  assertGuiThread();
  // Display only: the fire date does not move.
  changeSchedule(*this, value, restartTime24h(), [this](bool v) { BridgeAppStateFields::setRestartTime24h(v); },
                 false);
}

// ---- Arming and the check.

void BridgeAppState::scheduleRestartTimer() {
  assertGuiThread();
  restartScheduleTimer_.reset();
  nextRestartFireDate_ = nextRestartDateAfterNow();
  if (!nextRestartFireDate_) {
    logStatus("Auto-restart disabled");
    return;
  }
  // The timer dies with this object, so its callback never outlives it.
  restartScheduleTimer_ = platform_.scheduler->repeating(kRestartCheckPeriod, [this] { restartScheduleTick(); });
  logStatus("Auto-restart scheduled for " + restartDateText(*nextRestartFireDate_));
}

void BridgeAppState::restartScheduleTick() {
  assertGuiThread();
  switch (ArdvexRestartSchedulePolicy::fireDecision(nextRestartFireDate_, wallClockDate(), kRestartGraceSeconds)) {
    case ArdvexRestartSchedulePolicy::FireDecision::wait:
      return;
    case ArdvexRestartSchedulePolicy::FireDecision::fire:
      performScheduledRestart();
      return;
    case ArdvexRestartSchedulePolicy::FireDecision::skipMissed:
      logStatus(
          "Auto-restart window missed (machine slept across it) — skipping per policy, re-arming for the next "
          "occurrence");
      nextRestartFireDate_ = nextRestartDateAfterNow();
      return;
  }
}

// ---- The relaunch.

void BridgeAppState::performScheduledRestart() {
  assertGuiThread();
  restartScheduleTimer_.reset();
  logStatus("Scheduled auto-restart firing — relaunching Ardvex");
  if (isUILocked() && lockVerifier_) platform_.settings->setValue(kLockHandoffKey, *lockVerifier_);
  saveConfiguration();
  // Everything the next process reads must be on disk before this one goes.
  if (auto failure = platform_.settings->flush()) {
    failScheduledRestart(*failure, false);
    return;
  }
  for (const auto& account : platform_.secrets->flush(platform_.secretFlushTimeout)) {
    logStatus("Secret store did not finish with " + account + " in time");
  }
  if (int error = platform_.relauncher->checkProgram()) {
    failScheduledRestart(std::strerror(error), false);
    return;
  }
  stopAudioEngine();
  transport_->stop();
  // Returns only when the program could not take this process's place.
  if (int error = platform_.relauncher->exec()) failScheduledRestart(std::strerror(error), true);
}

void BridgeAppState::failScheduledRestart(const std::string& reason, bool engineStopped) {
  logStatus("Auto-restart relauncher failed to spawn: " + reason + " — aborting restart, re-arming");
  // This process keeps its lock; a later launch must not inherit it.
  platform_.settings->removeValue(kLockHandoffKey);
  if (auto failure = platform_.settings->flush()) reportStorageFailure(*failure);
  scheduleRestartTimer();
  if (engineStopped && engineEnabled()) startConnection(true, false);
}

}  // namespace ardvex::app
