#pragma once

// The QApplication of a widget bench, made on first use: offscreen unless
// a platform is named, with DejaVu Sans pinned so figures compare across
// machines. Held and destroyed as BenchApplication.h says.

#include <QApplication>
#include <QFont>

#include <cassert>

#include "bench/BenchApplication.h"

namespace ardvex::bench {

inline QApplication& ensureWidgetsApplication() {
  auto& application = benchApplication();
  if (!application) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    application = std::make_unique<QApplication>(benchArgc(), benchArgv());
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  }
  auto* widgets = qobject_cast<QApplication*>(application.get());
  assert(widgets && "a widget bench made a core application first");
  return *widgets;
}

}  // namespace ardvex::bench
