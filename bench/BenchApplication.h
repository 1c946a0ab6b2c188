#pragma once

// The one Qt application of a bench program, made on first use: the state
// object's timers and queues need an event loop. Widget benches take
// theirs from BenchWidgetsApplication.h.
//
// The application is held here and destroyed by the program's main
// (bench/QtBenchMain.cpp) once the benchmarks have run, before returning:
// an application destroyed during exit, after Qt's own statics, crashed in
// its input devices' destructors and made the program fail.

#include <QCoreApplication>

#include <memory>

namespace ardvex::bench {

inline char* benchProgramName() {
  static char name[] = "ardvex-bench";
  return name;
}

inline int& benchArgc() {
  static int argc = 1;
  return argc;
}

inline char** benchArgv() {
  static char* argv[] = {benchProgramName(), nullptr};
  return argv;
}

inline std::unique_ptr<QCoreApplication>& benchApplication() {
  static std::unique_ptr<QCoreApplication> application;
  return application;
}

inline QCoreApplication& ensureCoreApplication() {
  auto& application = benchApplication();
  if (!application) application = std::make_unique<QCoreApplication>(benchArgc(), benchArgv());
  return *application;
}

// Called by main after the last benchmark.
inline void destroyBenchApplication() { benchApplication().reset(); }

}  // namespace ardvex::bench
