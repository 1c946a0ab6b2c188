/*
 * Checks how the platform's capture authorization becomes the app's microphone access, and that a
 * request goes to the platform only while the status is undetermined. The fake authorization
 * carries the current status, the answer that a request will get and a count of the requests made.
 */
#include "ArdvexApp/state/model/MicrophoneAccess.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

using platform::CaptureAuthorizationStatus;

TEST(MicrophoneAccessTest, MapsThePlatformStatus) {
  // Restricted and denied both come out as denied, so the platform's status cannot be told back
  // from the app's value.
  const std::pair<CaptureAuthorizationStatus, MicrophoneAccess> cases[] = {
      {CaptureAuthorizationStatus::notDetermined, MicrophoneAccess::notDetermined},
      {CaptureAuthorizationStatus::restricted, MicrophoneAccess::denied},
      {CaptureAuthorizationStatus::denied, MicrophoneAccess::denied},
      {CaptureAuthorizationStatus::authorized, MicrophoneAccess::authorized},
      {CaptureAuthorizationStatus::other, MicrophoneAccess::unknown},
  };
  for (const auto& [status, access] : cases) {
    SCOPED_TRACE(caseName(access));
    EXPECT_EQ(microphoneAccess(status), access);
  }
  EXPECT_EQ(caseName(MicrophoneAccess::notDetermined), "notDetermined");
}

TEST(MicrophoneAccessTest, RequestAsksOnlyWhileUndetermined) {
  platform::FakeCaptureAuthorization authorization;
  authorization.current = CaptureAuthorizationStatus::notDetermined;
  authorization.answer = CaptureAuthorizationStatus::denied;
  std::optional<MicrophoneAccess> result;
  requestMicrophoneAccess(authorization, [&](MicrophoneAccess a) { result = a; });
  // Read straight after the call: with the fake, the callback has run by the time the request
  // returns.
  EXPECT_EQ(result, MicrophoneAccess::denied);
  EXPECT_EQ(authorization.requests, 1);
  // The answer has become the current status, so this second request finds it settled and the
  // count stays at 1.
  requestMicrophoneAccess(authorization, [&](MicrophoneAccess a) { result = a; });
  EXPECT_EQ(authorization.requests, 1);
  EXPECT_EQ(currentMicrophoneAccess(authorization), MicrophoneAccess::denied);
}

}  // namespace
}  // namespace ardvex::app
