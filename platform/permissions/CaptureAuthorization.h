#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ardvex::platform {

// What the system says about this process capturing audio from input
// devices.
enum class CaptureAuthorizationStatus { notDetermined, restricted, denied, authorized, other };

class CaptureAuthorization {
 public:
  virtual ~CaptureAuthorization() = default;
  // Never prompts.
  virtual CaptureAuthorizationStatus status() const = 0;
  // Asks the user when the status is not determined and calls `done` once
  // the question is settled (at once when there is nothing to ask), on any
  // thread.
  virtual void requestAccess(std::function<void()> done) = 0;
};

// The Linux answer: authorized outside a sandbox, the sandbox's own
// permissions inside Flatpak, other inside Snap.
class LinuxCaptureAuthorization final : public CaptureAuthorization {
 public:
  LinuxCaptureAuthorization(std::filesystem::path flatpakInfo, bool insideSnap)
      : flatpakInfo_(std::move(flatpakInfo)), insideSnap_(insideSnap) {}

  CaptureAuthorizationStatus status() const override;
  void requestAccess(std::function<void()> done) override {
    if (done) done();
  }

 private:
  std::filesystem::path flatpakInfo_;
  bool insideSnap_;
};

// The audio server as the Flatpak sandbox described by `flatpakInfo` (the
// text of /.flatpak-info) grants it: authorized with the "pulseaudio"
// socket or the "xdg-run/pipewire-0" file system in its [Context], else
// denied.
CaptureAuthorizationStatus flatpakCaptureAuthorization(std::string_view flatpakInfo);

class FakeCaptureAuthorization final : public CaptureAuthorization {
 public:
  CaptureAuthorizationStatus current = CaptureAuthorizationStatus::authorized;
  // What a request leaves when the status was not determined.
  CaptureAuthorizationStatus answer = CaptureAuthorizationStatus::authorized;
  int requests = 0;

  CaptureAuthorizationStatus status() const override { return current; }
  void requestAccess(std::function<void()> done) override {
    ++requests;
    if (current == CaptureAuthorizationStatus::notDetermined) current = answer;
    if (done) done();
  }
};

}  // namespace ardvex::platform
