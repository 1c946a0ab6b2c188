#pragma once

#include <functional>
#include <string_view>

namespace ardvex::platform {

// The system log, for programs without a window: failures at error level,
// progress at debug level. One ident per process (syslog keeps a single
// one), set once by `open` before the first line; lines written before then
// carry the program's name.
//
// Components that log take a `SystemLog::Sink`, so that tests can read
// what they would have written; `SystemLog::sink()` is the real one.
class SystemLog {
 public:
  enum class Level { error, debug };
  using Sink = std::function<void(Level, std::string_view)>;

  // Sets the ident ("ardvex-broker", "ardvex") and tags lines with the pid.
  // Called once, on the main thread, before any other thread logs.
  static void open(std::string_view ident);
  // Writes one line. Any thread; never from a realtime path (it may block).
  static void write(Level level, std::string_view text);
  // A sink that writes here.
  static Sink sink();
};

}  // namespace ardvex::platform
