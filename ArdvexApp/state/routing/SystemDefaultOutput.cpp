// System Default Output: resolved to the device the system plays through
// whenever the playback side opens, and followed while live when the
// system's default output changes, moving only the running output.

#include <exception>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"

namespace ardvex::app {

using devices::CoreAudioDeviceInfo;
using devices::CoreAudioDeviceScanner;

std::optional<CoreAudioDeviceInfo> BridgeAppState::resolvePlaybackDevice(const CoreAudioDeviceInfo& device) const {
  if (device.id != CoreAudioDeviceScanner::systemDefaultOutputDeviceID) return device;
  const auto id = CoreAudioDeviceScanner::defaultOutputDeviceID();
  if (!id) return std::nullopt;
  for (const auto& listed : audioDevices()) {
    if (listed.id == *id && listed.outputChannels >= 1) return listed;
  }
  return CoreAudioDeviceScanner::outputDeviceInfo(*id);
}

void BridgeAppState::followSystemDefaultOutput() {
  assertGuiThread();
  // The entry names the device the system plays on: kept true on every
  // change, followed or not, so that the page and the texts of a later
  // choice name the device in use.
  AudioDeviceList devices = audioDevices();
  for (auto& entry : devices) {
    if (entry.id != CoreAudioDeviceScanner::systemDefaultOutputDeviceID) continue;
    auto current = CoreAudioDeviceScanner::systemDefaultOutputDevice();
    if (current.name != entry.name || current.nominalSampleRate != entry.nominalSampleRate) {
      entry = std::move(current);
      setAudioDevices(std::move(devices));
    }
    break;
  }
  const auto selected = selectedOutputDevice();
  if (!selected || selected->id != CoreAudioDeviceScanner::systemDefaultOutputDeviceID) return;
  // While idle the next runtime start resolves the entry afresh.
  if (!isRunning()) return;
  const auto id = CoreAudioDeviceScanner::defaultOutputDeviceID();
  if (!id) {
    setStatusText("System Default Output: the system reports no active output device");
    logStatus(statusText());
    return;
  }
  if (id == lastBoundDefaultOutputID_) return;
  // Kept even when the move fails: only a further change tries again.
  lastBoundDefaultOutputID_ = id;
  refreshAudioDevices();
  try {
    audioEngine().restartOutput(*id);
  } catch (const std::exception& error) {
    setStatusText(std::string("Couldn't follow System Default Output: ") + error.what());
    logStatus(statusText());
    return;
  }
  resetLastAppliedReceiveRouteCaches();
  updateAudioRoutes();
  logStatus("System Default Output followed system change → device " + std::to_string(*id));
}

}  // namespace ardvex::app
