// The ardvex program: one instance per user, the dark window over the state
// object, the tray, and an orderly end on quit and on SIGTERM, SIGINT or
// SIGHUP.

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDesktopServices>
#include <QSessionManager>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/DarkAppearance.h"
#include "ArdvexApp/ui/shell/SingleInstance.h"
#include "ArdvexApp/ui/shell/SymbolGlyphs.h"
#include "ArdvexApp/ui/shell/TerminalEcho.h"
#include "ArdvexApp/ui/shell/TerminationSignals.h"
#include "ArdvexCore/devices/ProcessActivity.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "platform/desktop/widgets/SystemTrayIcon.h"
#include "platform/desktop/widgets/WidgetsUiServices.h"

using namespace ardvex;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ardvex"));
  QApplication::setApplicationVersion(QStringLiteral(ARDVEX_VERSION));
  // Names the program to the window system (WM_CLASS, app_id).
  QGuiApplication::setDesktopFileName(QStringLiteral("ardvex"));
  // Audio keeps running with every window closed.
  QApplication::setQuitOnLastWindowClosed(false);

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
  ui::applyDarkAppearance(application);

  auto platform = app::BridgeAppStatePlatform::processDefaults();
  if (!platform) {
    std::fprintf(stderr, "Ardvex: no home folder to keep settings in\n");
    return 1;
  }

  ui::ShellEnvironment environment;
  environment.dialogs = std::make_shared<platform::WidgetsUiServices>();
  environment.tray = std::make_shared<platform::SystemTrayIcon>(
      QIcon(QPixmap::fromImage(ui::drawSymbol(ui::Symbol::dialMedium, 14, QSize(18, 18), Qt::white, 1.3))));
  environment.makeState = [&platform](std::shared_ptr<platform::UiServices> services) {
    platform->ui = std::move(services);
    return std::make_unique<app::BridgeAppState>(std::move(*platform));
  };
  environment.beginActivity = [] { return devices::ProcessActivity::inhibitIdle("Ardvex", ui::AppDelegate::kActivityReason); };
  environment.endActivity = [](int token) { devices::ProcessActivity::endInhibit(token); };
  environment.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // exit(), not quit(): quit() first asks every window to close, which the
  // main window refuses (closing only hides it).
  environment.onTerminated = [] { QCoreApplication::exit(0); };
  environment.version = QStringLiteral(ARDVEX_VERSION);
  environment.site = QUrl(QStringLiteral(ARDVEX_SITE_URL));

  ui::AppDelegate shell(std::move(environment));
  instance.onShow = [&shell] { shell.showMainWindow(); };
  // Refusing the system only earns SIGKILL: these end in order, unasked.
  ui::TerminationSignals signals([&shell](int) { shell.terminateWithoutAsking(); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                   [&shell](QSessionManager& manager) { shell.commitData(manager); });

  shell.launch();
  std::unique_ptr<ui::TerminalEcho> echo;
  if (ui::TerminalEcho::isTerminal(STDERR_FILENO) && shell.state() != nullptr) {
    echo = std::make_unique<ui::TerminalEcho>(*shell.state(), FileLogger::shared(), stderr);
  }
  const int code = QApplication::exec();
  if (echo) echo->drain();
  return code;
}
