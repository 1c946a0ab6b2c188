#pragma once

// The one Qt application of a bench program, made on first use: the state
// object's timers and queues need an event loop. Widget benches take
// theirs from BenchWidgetsApplication.h.

#include <QCoreApplication>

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

}  // namespace ardvex::bench
