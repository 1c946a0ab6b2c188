/*
 * Exercises the Linux answer at two levels: the parser of Flatpak's info text on strings in
 * memory, then LinuxCaptureAuthorization choosing between no sandbox, Snap and Flatpak, the last
 * through a real temporary file.
 */
#include "platform/permissions/CaptureAuthorization.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(CaptureAuthorizationTest, FlatpakContextGrantsTheAudioServerOrNot) {
  struct Case {
    const char* name;
    const char* info;
    CaptureAuthorizationStatus expected;
  };
  const Case cases[] = {
      {"pulseaudio socket", "[Application]\nname=a\n\n[Context]\nshared=network;ipc;\nsockets=x11;pulseaudio;\n",
       CaptureAuthorizationStatus::authorized},
      {"pipewire file system", "[Context]\nfilesystems=home;xdg-run/pipewire-0;\n", CaptureAuthorizationStatus::authorized},
      {"no audio", "[Context]\nsockets=x11;wayland;\n", CaptureAuthorizationStatus::denied},
      {"taken away", "[Context]\nsockets=!pulseaudio;\n", CaptureAuthorizationStatus::denied},
      {"outside the context group", "[Application]\nsockets=pulseaudio\n[Context]\n", CaptureAuthorizationStatus::denied},
      {"empty", "", CaptureAuthorizationStatus::denied},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the expectation below sits on one line for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatpakCaptureAuthorization(c.info), c.expected);
  }
}

TEST(CaptureAuthorizationTest, OutsideASandboxCaptureIsAuthorizedAndARequestAnswersAtOnce) {
  // No file exists at this path, so the flag alone decides: false gives authorized, true gives
  // other.
  LinuxCaptureAuthorization plain("/nonexistent/.flatpak-info", false);
  EXPECT_EQ(plain.status(), CaptureAuthorizationStatus::authorized);
  int answered = 0;
  plain.requestAccess([&] { ++answered; });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(LinuxCaptureAuthorization("/nonexistent/.flatpak-info", true).status(), CaptureAuthorizationStatus::other);

  // A writable array, because mkstemp puts the chosen name over the X characters.
  char path[] = "/tmp/ardvex-flatpak-info-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // status() looks at it.
  std::ofstream(path) << "[Context]\nsockets=wayland;\n";
  EXPECT_EQ(LinuxCaptureAuthorization(path, false).status(), CaptureAuthorizationStatus::denied);
  std::remove(path);
}

}  // namespace
}  // namespace ardvex::platform
