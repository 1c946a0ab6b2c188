// Following the devices in use: loss, and nominal rate changes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/WeakOwner.h"

namespace ardvex::devices {

namespace {

// These texts are both dispatch keys and log wording. handleDeviceChange compares its reason by
// content with the rate and starvation texts, and whatever matches neither takes the device-loss
// path.
constexpr const char* kAvailabilityChanged = "device availability changed";
constexpr const char* kSampleRateChanged = "sample rate changed";
constexpr const char* kInputStarved = "input starved";
// Two rates closer than this count as equal: 44100.0 against 44100.3 is no change.
constexpr double kRateTolerance = 0.5;      // Hz
constexpr double kRestartDebounce = 1.0;    // s
// A capture restart per device at most this often. A source that truly
// gives nothing (a server that suspended it) starves again right after each
// restart: the spacing then doubles, up to a minute, so that it neither
// keeps the engine restarting nor fills the session log; a restart that
// held for two spacings brings it back to the first.
constexpr double kStarvedRestartSpacing = 5.0;      // s
// Starting from 5 s the doubling gives 10, 20 and 40, then 60 rather than 80.
constexpr double kStarvedRestartSpacingMax = 60.0;  // s

struct ListenedProperty {
  uint32_t selector;
  const char* reason;
};
// Installing and removing both walk this table, so the selectors stay in step. A new row also
// needs its own branch in handleDeviceChange, or its notification is treated as a possible device
// loss.
constexpr ListenedProperty kListened[] = {
    {audio::AudioDeviceProperty::kDeviceIsAlive, kAvailabilityChanged},
    {audio::AudioDeviceProperty::kNominalSampleRate, kSampleRateChanged},
    {audio::AudioDeviceProperty::kInputStarved, kInputStarved},
};

}  // namespace

// Starts from a clean slate by dropping the previous listeners. An ID of 0 is skipped, and when
// one device serves both sides the observed set keeps it from being registered twice.
void HALAudioEngine::installDeviceListeners(uint32_t in, uint32_t out) {
  removeDeviceListeners();
  for (const uint32_t device : {in, out}) {
    if (device == 0 || observedDeviceIDs_.contains(device)) continue;
    observedDeviceIDs_.insert(device);
    for (const ListenedProperty& property : kListened) {
      const audio::AudioPropertyAddress address = audio::globalProperty(property.selector);
      if (!audio::hasProperty(device, address)) continue;
      // The device and reason are captured by value because the block runs long after this loop
      // has moved on.
      auto block = platform::weakly(shared_from_this(),
                                    [device, reason = std::string(property.reason)](
                                        HALAudioEngine& engine, uint32_t, const audio::AudioPropertyAddress*) {
                                      engine.handleDeviceChange(device, reason);
                                    });
      audio::AudioPropertyListenerID id = audio::AudioPropertyListenerID::none;
      // A listener that cannot be added simply never fires.
      audio::addPropertyListener(device, address, *listenerQueue_, std::move(block), &id);
      // The key is the same device and selector pair that removeDeviceListeners looks up.
      deviceListenerBlocks_[{device, property.selector}] = id;
    }
  }
}

void HALAudioEngine::removeDeviceListeners() {
  for (const uint32_t device : observedDeviceIDs_) {
    for (const ListenedProperty& property : kListened) {
      const audio::AudioPropertyAddress address = audio::globalProperty(property.selector);
      const auto found = deviceListenerBlocks_.find({device, property.selector});
      // A device that went away lacks the property: its listeners went with it.
      if (found == deviceListenerBlocks_.end() || !audio::hasProperty(device, address)) continue;
      audio::removePropertyListener(device, address, found->second);
    }
  }
  // Both containers are emptied even for listeners skipped above, so a following install does not
  // take a returned device for one already observed.
  observedDeviceIDs_.clear();
  deviceListenerBlocks_.clear();
}

// A device counts as gone when it no longer has the alive property, or when the property reads 0.
bool HALAudioEngine::deviceIsGone(uint32_t device) {
  const audio::AudioPropertyAddress address = audio::globalProperty(audio::AudioDeviceProperty::kDeviceIsAlive);
  if (!audio::hasProperty(device, address)) return true;
  uint32_t alive = 0;
  uint32_t size = sizeof alive;
  // A failed read answers false, so a passing query error does not stop the engine.
  return audio::getPropertyData(device, address, &size, &alive) == audio::kAudioOK && alive == 0;
}

// Entry point of all the listener blocks. It holds lifecycleMutex_ throughout, so the two handlers
// it calls rely on the lock and do not take it; they queue their restarts instead of running them
// here.
void HALAudioEngine::handleDeviceChange(uint32_t device, const std::string& reason) {
  Lock lock(lifecycleMutex_);
  if (stoppingForDeviceChange_) return;
  if (reason == kSampleRateChanged) {
    handleSampleRateChange(device);
    return;
  }
  if (reason == kInputStarved) {
    handleInputStarved(device);
    return;
  }
  // Only a device that is gone and feeds a side stops anything: a
  // notification for an unused or still living device leaves the engine be.
  const bool inputSide = currentInputDeviceID_ == device;
  // A side without a device has an empty ID, which equals no device number. If one device feeds
  // both sides, neither partial stop below applies and the engine stops fully.
  const bool outputSide = currentOutputDeviceID_ == device;
  if ((!inputSide && !outputSide) || !deviceIsGone(device)) return;
  // While this is set, further notifications, starvation restarts and rate rechecks return early.
  // Each partial stop clears it once it has succeeded.
  stoppingForDeviceChange_ = true;
  // Cleared before any unit is stopped. The input-loss path stores 1 again once capture is down,
  // because playback goes on.
  ioRunning_.store(0, std::memory_order_release);
  if (outputSide && !inputSide) {
    try {
      stopOutputLocked();
      status("HAL AudioUnit output device went away; receive buffer preserved — pick a new output device");
      stoppingForDeviceChange_ = false;
      return;
    } catch (const engine::PCMBridgeError&) {
      // Falls through to the full stop.
    }
  }
  // Without an output unit there is no playback to preserve, so losing the input then leads to the
  // full stop.
  if (inputSide && !outputSide && outputUnit_) {
    try {
      stopInputLocked();
      ioRunning_.store(1, std::memory_order_release);
      status("HAL AudioUnit input device went away; playback preserved — pick a new input device");
      stoppingForDeviceChange_ = false;
      return;
    } catch (const engine::PCMBridgeError&) {
      // Falls through to the full stop.
    }
  }
  status("HAL AudioUnit stopped: Core Audio " + reason + " on device " + std::to_string(device) +
         ". Press Start Connect after devices settle.");
  stopLocked();
}

// Expects lifecycleMutex_ to be held. An unreadable rate is ignored and leaves the records
// untouched.
void HALAudioEngine::handleSampleRateChange(uint32_t device) {
  const std::optional<double> rate = nominalSampleRate(device);
  if (!rate) return;
  // Drops repeated notifications of a rate already seen. The first one for a device finds no entry
  // and counts as a change.
  if (const auto last = lastObservedSampleRateByDevice_.find(device);
      last != lastObservedSampleRateByDevice_.end() && std::abs(last->second - *rate) < kRateTolerance) {
    return;
  }
  // Recorded before the debounce check, so repeats of this rate inside the window end above; the
  // recheck compares with the running rate and does not depend on this entry.
  lastObservedSampleRateByDevice_[device] = *rate;
  const double now = options_.clock();
  if (const auto last = lastSampleRateRestartAtByDevice_.find(device);
      last != lastSampleRateRestartAtByDevice_.end() && now - last->second < kRestartDebounce) {
    // Inside the window: the change is not lost. One look at the window's
    // end restarts whichever side then runs at another rate than the device.
    if (pendingRateRechecks_.insert(device).second) {
      // With the last restart at 10.0 s and now 10.3 s, 0.7 s remain, a delay of 700000000 ns. The
      // set admits one pending recheck per device, however many changes arrive meanwhile.
      const double remaining = kRestartDebounce - (now - last->second);
      std::function<void()> work =
          platform::weakly(shared_from_this(), [device](HALAudioEngine& engine) { engine.recheckSampleRate(device); });
      const auto delay = std::chrono::nanoseconds(std::llround(remaining * 1e9));
      if (options_.scheduleRateRecheck) {
        options_.scheduleRateRecheck(delay, std::move(work));
      } else {
        restartQueue_->asyncAfter(delay, std::move(work));
      }
    }
    return;
  }
  // Stamped before the sides are looked at, so a change on a device that feeds neither side opens
  // the window too.
  lastSampleRateRestartAtByDevice_[device] = now;
  const bool inputAffected = currentInputDeviceID_ == device;
  const bool outputAffected = currentOutputDeviceID_ == device;
  if (!inputAffected && !outputAffected) return;
  char text[96];
  std::snprintf(text, sizeof text, "HAL: device %u sample rate %.0f Hz, restarting engine", device, *rate);
  status(text);
  // Queued because restartAfterSampleRateChange takes lifecycleMutex_ itself, which this call
  // still holds. Only the two flags travel along; the device IDs are read again when the task
  // runs.
  restartQueue_->async(platform::weakly(shared_from_this(), [inputAffected, outputAffected](HALAudioEngine& engine) {
    engine.restartAfterSampleRateChange(inputAffected, outputAffected);
  }));
}

// Expects lifecycleMutex_ to be held. Only a living device that currently feeds the input unit is
// restarted; a dead one is left to the availability notification.
void HALAudioEngine::handleInputStarved(uint32_t device) {
  if (currentInputDeviceID_ != device || !inputUnit_ || deviceIsGone(device)) return;
  const double now = options_.clock();
  StarvedRestarts& restarts = starvedRestartsByDevice_[device];
  if (restarts.lastAt) {
    const double since = now - *restarts.lastAt;
    if (since < restarts.spacing) return;
    // With a spacing of 5 s, starving again after 6 s restarts and raises it to 10. A report 7 s
    // later is dropped, one at 12 s restarts and raises it to 20, and one after 40 s or more would
    // set it back to 5.
    restarts.spacing = since < 2 * restarts.spacing ? std::min(2 * restarts.spacing, kStarvedRestartSpacingMax)
                                                    : kStarvedRestartSpacing;
  } else {
    restarts.spacing = kStarvedRestartSpacing;
  }
  // Only accepted reports move this time. Dropped ones leave it alone, so a steady stream of
  // reports cannot push the next restart away.
  restarts.lastAt = now;
  const std::string name =
      audio::getStringProperty(device, audio::globalProperty(audio::AudioDeviceProperty::kObjectName)).value_or("");
  status("HAL: input device \"" + name + "\" (" + std::to_string(device) +
         ") delivered no audio, restarting capture");
  restartQueue_->async(
      platform::weakly(shared_from_this(), [device](HALAudioEngine& engine) { engine.restartStarvedInput(device); }));
}

// Runs later on restartQueue_, so it takes the lock anew and checks the state again instead of
// relying on what handleInputStarved saw.
void HALAudioEngine::restartStarvedInput(uint32_t device) {
  Lock lock(lifecycleMutex_);
  // Stopped, moved to another device or restarted for a rate since: the
  // starved unit is gone already.
  if (stoppingForDeviceChange_ || currentInputDeviceID_ != device || !inputUnit_) return;
  try {
    restartInputLocked(device);
  } catch (const engine::PCMBridgeError& error) {
    // A capture restart that fails ends in the full stop, playback included.
    status(std::string("HAL capture restart failed: ") + error.what());
    stopLocked();
  }
}

void HALAudioEngine::restartAfterSampleRateChange(bool inputAffected, bool outputAffected) {
  Lock lock(lifecycleMutex_);
  restartSides(inputAffected, outputAffected);
}

// The delayed look arranged by handleSampleRateChange for a change inside the debounce window.
void HALAudioEngine::recheckSampleRate(uint32_t device) {
  Lock lock(lifecycleMutex_);
  // Erased before any early return; otherwise the device could never get another recheck.
  pendingRateRechecks_.erase(device);
  if (stoppingForDeviceChange_) return;
  const std::optional<double> rate = nominalSampleRate(device);
  if (!rate) return;
  // Compares with the rate the side runs at, not the last one observed. If the device went from
  // 44100 to 48000 and back within the window, nothing is restarted.
  const bool inputAffected =
      currentInputDeviceID_ == device && std::abs(currentInputSampleRate_ - *rate) >= kRateTolerance;
  const bool outputAffected =
      currentOutputDeviceID_ == device && std::abs(currentOutputSampleRate_ - *rate) >= kRateTolerance;
  if (!inputAffected && !outputAffected) return;
  // This restart opens a new debounce window, just as a direct one does.
  lastSampleRateRestartAtByDevice_[device] = options_.clock();
  char text[96];
  std::snprintf(text, sizeof text, "HAL: device %u sample rate %.0f Hz, restarting engine", device, *rate);
  status(text);
  restartSides(inputAffected, outputAffected);
}

// Both callers hold lifecycleMutex_. Both flags come from comparisons with one device, so when
// both are set the input's ID serves the output too. If the input has lost its device since, that
// case falls to the last branch and restarts the output alone. A PCMBridgeError from either
// restart leads to the full stop.
void HALAudioEngine::restartSides(bool inputAffected, bool outputAffected) {
  try {
    if (inputAffected && outputAffected && currentInputDeviceID_) {
      const uint32_t device = *currentInputDeviceID_;
      restartInputLocked(device);
      restartOutputLocked(device);
    } else if (inputAffected && !outputAffected) {
      if (currentInputDeviceID_) restartInputLocked(*currentInputDeviceID_);
    } else if (outputAffected) {
      if (currentOutputDeviceID_) restartOutputLocked(*currentOutputDeviceID_);
    }
  } catch (const engine::PCMBridgeError& error) {
    status(std::string("HAL restart on rate change failed: ") + error.what());
    stopLocked();
  }
}

}  // namespace ardvex::devices
