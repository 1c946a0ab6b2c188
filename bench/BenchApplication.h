#pragma once

// The one Qt application of a bench program, made on first use: the state
// object's timers and queues need an event loop, the widgets a QApplication.
// Widget benches run offscreen unless a platform is named, with DejaVu Sans
// pinned so their figures compare across machines.

#include <QApplication>
#include <QCoreApplication>
#include <QFont>

namespace ardvex::bench {

inline char* benchProgramName() {
  static char name[] = "ardvex-bench";
  return name;
}

inline QCoreApplication& ensureCoreApplication() {
  static int argc = 1;
  static char* argv[] = {benchProgramName(), nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

inline QApplication& ensureWidgetsApplication() {
  static int argc = 1;
  static char* argv[] = {benchProgramName(), nullptr};
  static QApplication& app = [&]() -> QApplication& {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication widgets(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    return widgets;
  }();
  return app;
}

}  // namespace ardvex::bench
