#pragma once

#include <functional>
#include <string_view>

#include "platform/permissions/CaptureAuthorization.h"

namespace ardvex::app {

// The microphone permission as the application shows it.
enum class MicrophoneAccess { unknown, notDetermined, authorized, denied };

// The case name, as log texts print it ("authorized").
std::string_view caseName(MicrophoneAccess access);

// not determined → notDetermined, restricted and denied → denied,
// authorized → authorized, anything else → unknown.
MicrophoneAccess microphoneAccess(platform::CaptureAuthorizationStatus status);

// The permission now; never prompts.
MicrophoneAccess currentMicrophoneAccess(const platform::CaptureAuthorization& authorization);

// Asks the user while the permission is not determined, then reads it again
// and hands the result to `done` (on the thread the answer arrives on; on
// Linux at once, on the calling thread, as nothing is ever asked).
// `authorization` must outlive the answer.
void requestMicrophoneAccess(platform::CaptureAuthorization& authorization,
                             std::function<void(MicrophoneAccess)> done);

}  // namespace ardvex::app
