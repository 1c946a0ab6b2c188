#pragma once

// The QApplication of a widget bench, made on first use: offscreen unless
// a platform is named, with DejaVu Sans pinned so figures compare across
// machines.

#include <QApplication>
#include <QFont>

#include "bench/BenchApplication.h"

namespace ardvex::bench {

inline QApplication& ensureWidgetsApplication() {
  static int argc = 1;
  static char* argv[] = {benchProgramName(), nullptr};
  static QApplication& app = []() -> QApplication& {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication widgets(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    return widgets;
  }();
  return app;
}

}  // namespace ardvex::bench
