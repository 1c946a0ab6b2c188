#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "platform/audio/AudioServerConnection.h"

class QApplication;

namespace ardvex::ui {

// What the `ardvex` program runs its shell with, made one way for main and
// for the tests that build the window through the program's own launch path.
struct ProgramEnvironment {
  // The user's audio server, connected before the state reads a device.
  std::shared_ptr<audio::AudioServerConnection> audioServer;
  ShellEnvironment shell;
};

// The application-wide settings, before any window exists: the names the
// window system and the settings know the program by, the dark appearance,
// and the "C" numeric locale (Qt gave the process the user's, under which
// the C runtime writes "5,0": every number the program writes reads the
// same under any locale).
void prepareApplication(QApplication& application);

// The machine's defaults (folders, stores, buses, the system tray, the
// desktop's dialogs) and the audio server. The server is sought on a thread
// of its own and waited for up to 2 s, so that its devices are listed from
// the start when it answers, and sought again every 2 s while it does not.
// Nothing, with `error` set, when there is no home folder to keep settings in.
std::optional<ProgramEnvironment> makeProgramEnvironment(std::string& error);

}  // namespace ardvex::ui
