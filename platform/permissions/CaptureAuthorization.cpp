/*
 * Works out from the sandbox around the process whether it may capture audio. A Flatpak info file
 * that opens decides alone: its [Context] section must grant the PulseAudio socket or the PipeWire
 * one, or the answer is denied. Only without that file does the snap flag count, giving other, and
 * with neither the answer is authorized.
 */
#include "platform/permissions/CaptureAuthorization.h"

#include <fstream>
#include <sstream>
#include <string>

namespace ardvex::platform {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the ";"-separated list holds `item` (Flatpak writes "!item" for a
// permission taken away, which does not count).
bool listHolds(std::string_view list, std::string_view item) {
  // Items are compared whole, so "!pulseaudio" does not match "pulseaudio".
  while (!list.empty()) {
    auto end = list.find(';');
    if (trimmed(list.substr(0, end)) == item) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

CaptureAuthorizationStatus flatpakCaptureAuthorization(std::string_view flatpakInfo) {
  bool inContext = false;
  while (!flatpakInfo.empty()) {
    auto end = flatpakInfo.find('\n');
    std::string_view line = trimmed(flatpakInfo.substr(0, end));
    // A last line without a newline uses up the whole remainder, which ends the loop.
    flatpakInfo.remove_prefix(end == std::string_view::npos ? flatpakInfo.size() : end + 1);
    if (line.starts_with('[')) {
      // Any other section header switches matching off again, so the same keys elsewhere grant
      // nothing.
      inContext = line == "[Context]";
      continue;
    }
    if (!inContext) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    if ((key == "sockets" && listHolds(value, "pulseaudio")) ||
        (key == "filesystems" && listHolds(value, "xdg-run/pipewire-0"))) {
      return CaptureAuthorizationStatus::authorized;
    }
  }
  return CaptureAuthorizationStatus::denied;
}

CaptureAuthorizationStatus LinuxCaptureAuthorization::status() const {
  std::ifstream file(flatpakInfo_);
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    return flatpakCaptureAuthorization(text.str());
  }
  if (insideSnap_) return CaptureAuthorizationStatus::other;
  // No sandbox: the audio server serves every local client.
  return CaptureAuthorizationStatus::authorized;
}

}  // namespace ardvex::platform
