// The ardvex program: one instance per user, the dark window over the state
// object, the tray, and an orderly end on quit and on SIGTERM, SIGINT or
// SIGHUP.

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QSessionManager>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/ProgramEnvironment.h"
#include "ArdvexApp/ui/shell/SingleInstance.h"
#include "ArdvexApp/ui/shell/TerminalEcho.h"
#include "ArdvexApp/ui/shell/TerminationSignals.h"
#include "ArdvexCore/policies/FileLogger.h"

using namespace ardvex;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ui::prepareApplication(application);

  // Before the settings store or the state exist: a second start only asks
  // the first to show itself.
  ui::SingleInstance instance;
  std::string reason;
  const std::string socketPath = ui::SingleInstance::defaultSocketPath(reason);
  if (!socketPath.empty()) {
    const auto claim = instance.claim(socketPath);
    if (claim.role == ui::SingleInstance::Role::secondary) return 0;
    reason = claim.reason;
  }
  if (!reason.empty()) std::fprintf(stderr, "Ardvex: running without the single-instance guard: %s\n", reason.c_str());

  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    std::fprintf(stderr, "No display: Ardvex runs offscreen; its session log follows. Ctrl+C quits.\n");
  }

  // The audio server outlives the shell (and the state in it): declared
  // first, it goes last, once the engine has stopped.
  std::string error;
  auto program = ui::makeProgramEnvironment(error);
  if (!program) {
    std::fprintf(stderr, "Ardvex: %s\n", error.c_str());
    return 1;
  }
  // Made with the state, before the launch's autostart: an alert raised
  // there waits offscreen for an answer no one can give, and its text only
  // reaches the user through the log.
  std::unique_ptr<ui::TerminalEcho> echo;
  if (ui::TerminalEcho::isTerminal(STDERR_FILENO)) {
    program->shell.makeState = [make = std::move(program->shell.makeState), &echo](auto dialogs) {
      auto state = make(std::move(dialogs));
      if (state) echo = std::make_unique<ui::TerminalEcho>(*state, FileLogger::shared(), stderr);
      return state;
    };
  }
  ui::AppDelegate shell(std::move(program->shell));
  instance.onShow = [&shell] { shell.showMainWindow(); };
  // Refusing the system only earns SIGKILL: these end in order, unasked.
  ui::TerminationSignals signals([&shell](int) { shell.terminateWithoutAsking(); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                   [&shell](QSessionManager& manager) { shell.commitData(manager); });

  shell.launch();
  const int code = QApplication::exec();
  if (echo) echo->drain();
  return code;
}
