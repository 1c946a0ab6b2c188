/*
 * Applies the process-wide Qt settings and puts together what the shell runs on: saved-state
 * defaults, audio server, dialogs, tray and a set of callbacks. The audio connection is shared
 * between the returned struct and the defaults, so both refer to the same server. The defaults
 * wait in a shared holder until makeState moves them into the application state.
 */
#include "ArdvexApp/ui/shell/ProgramEnvironment.h"

#include <chrono>
#include <clocale>

#include <QApplication>
#include <QDesktopServices>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/shell/DarkAppearance.h"
#include "ArdvexApp/ui/shell/SymbolGlyphs.h"
#include "ArdvexCore/devices/ProcessActivity.h"
#include "platform/audio/PipeWireAudioServerConnection.h"
#include "platform/desktop/widgets/SystemTrayIcon.h"
#include "platform/desktop/widgets/WidgetsUiServices.h"

namespace ardvex::ui {

void prepareApplication(QApplication& application) {
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Ardvex"));
  QApplication::setApplicationVersion(QStringLiteral(ARDVEX_VERSION));
  // Names the program to the window system (WM_CLASS, app_id).
  QGuiApplication::setDesktopFileName(QStringLiteral("ardvex"));
  // Audio keeps running with every window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  applyDarkAppearance(application);
}

std::optional<ProgramEnvironment> makeProgramEnvironment(std::string& error) {
  auto defaults = app::BridgeAppStatePlatform::processDefaults();
  if (!defaults) {
    error = "no home folder to keep settings in";
    return std::nullopt;
  }
  audio::PipeWireAudioServerConnection::Options audioOptions;
  audioOptions.hardware.clientName = "Ardvex";
  auto audioServer = std::make_shared<audio::PipeWireAudioServerConnection>(audioOptions);
  // The outcome is not looked at: start-up goes on with the same connection object whether or not
  // the server has answered.
  audioServer->waitForFirstAttempt(std::chrono::seconds(2));
  // Has to happen before the defaults are moved into the holder below.
  defaults->audioServer = audioServer;

  ProgramEnvironment program;
  program.audioServer = audioServer;
  ShellEnvironment& environment = program.shell;
  environment.dialogs = std::make_shared<platform::WidgetsUiServices>();
  // Needs the QApplication to exist, because a QPixmap cannot be made before it. A 14 high glyph
  // on 18x18 leaves 2 pixels on each side.
  environment.tray = std::make_shared<platform::SystemTrayIcon>(
      QIcon(QPixmap::fromImage(drawSymbol(Symbol::dialMedium, 14, QSize(18, 18), Qt::white, 1.3))));
  // The lambda's copy of this pointer keeps the defaults alive after this function returns.
  auto platform = std::make_shared<app::BridgeAppStatePlatform>(std::move(*defaults));
  environment.makeState = [platform](std::shared_ptr<platform::UiServices> services) {
    platform->ui = std::move(services);
    // Hands over the held defaults, so makeState is for one call: a second would get whatever the
    // first left behind.
    return std::make_unique<app::BridgeAppState>(std::move(*platform));
  };
  environment.beginActivity = [] { return devices::ProcessActivity::inhibitIdle("Ardvex", AppDelegate::kActivityReason); };
  environment.endActivity = [](int token) { devices::ProcessActivity::endInhibit(token); };
  environment.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // exit(), not quit(): quit() first asks every window to close, which the
  // main window refuses (closing only hides it).
  environment.onTerminated = [] { QCoreApplication::exit(0); };
  environment.version = QStringLiteral(ARDVEX_VERSION);
  environment.site = QUrl(QStringLiteral(ARDVEX_SITE_URL));
  return program;
}

}  // namespace ardvex::ui
