#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <QObject>
#include <QTimer>

namespace ardvex {
class FileLogger;
}
namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

// Copies the status line and the session log to a terminal, for a user who
// started the program from one (or runs it offscreen). Only a terminal:
// the program keeps no log on disk, and a pipe or file on stderr would
// become one. The log's new lines are looked for on a short timer on the
// GUI thread. GUI thread.
class TerminalEcho : public QObject {
 public:
  static constexpr int kPollMilliseconds = 200;

  // Echoes to `out` (a terminal); reads `log`.
  TerminalEcho(app::BridgeAppState& state, FileLogger& log, std::FILE* out);

  // Writes the log's lines that were not written yet.
  void drain();

  // True when `fd` is a terminal.
  static bool isTerminal(int fd);

 private:
  FileLogger& log_;
  std::FILE* out_;
  // The log's next line not written yet.
  uint64_t next_ = 0;
  QTimer timer_;
};

}  // namespace ardvex::ui
