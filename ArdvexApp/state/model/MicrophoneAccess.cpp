/*
 * Translates the platform's capture permission into the application's four cases and asks the user
 * when it is still open. Every result goes through microphoneAccess, whether read at once or after
 * a request.
 */
#include "ArdvexApp/state/model/MicrophoneAccess.h"

namespace ardvex::app {

std::string_view caseName(MicrophoneAccess access) {
  switch (access) {
    case MicrophoneAccess::unknown: return "unknown";
    case MicrophoneAccess::notDetermined: return "notDetermined";
    case MicrophoneAccess::authorized: return "authorized";
    case MicrophoneAccess::denied: return "denied";
  }
  // Reached only by a value outside the enumeration, as each case above returns.
  return "unknown";
}

MicrophoneAccess microphoneAccess(platform::CaptureAuthorizationStatus status) {
  using Status = platform::CaptureAuthorizationStatus;
  switch (status) {
    case Status::notDetermined: return MicrophoneAccess::notDetermined;
    case Status::restricted:
    case Status::denied: return MicrophoneAccess::denied;
    case Status::authorized: return MicrophoneAccess::authorized;
    case Status::other: return MicrophoneAccess::unknown;
  }
  return MicrophoneAccess::unknown;
}

MicrophoneAccess currentMicrophoneAccess(const platform::CaptureAuthorization& authorization) {
  return microphoneAccess(authorization.status());
}

void requestMicrophoneAccess(platform::CaptureAuthorization& authorization,
                             std::function<void(MicrophoneAccess)> done) {
  // Reads the status afresh when it runs instead of relying on an answer passed in. The reference
  // captured here is why `authorization` must outlive the request; an empty `done` is allowed.
  auto finish = [&authorization, done = std::move(done)] {
    if (done) done(currentMicrophoneAccess(authorization));
  };
  if (authorization.status() != platform::CaptureAuthorizationStatus::notDetermined) {
    // With the permission already settled, `done` runs before this function returns, so callers
    // must be ready for it by then.
    finish();
    return;
  }
  authorization.requestAccess(std::move(finish));
}

}  // namespace ardvex::app
