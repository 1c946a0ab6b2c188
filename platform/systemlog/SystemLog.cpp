#include "platform/systemlog/SystemLog.h"

#include <syslog.h>

#include <string>

namespace ardvex::platform {
namespace {
// openlog keeps the pointer it is given, so the ident must live as long as
// the process.
std::string& identStorage() {
  static std::string ident;
  return ident;
}
}  // namespace

void SystemLog::open(std::string_view ident) {
  identStorage() = ident;
  ::openlog(identStorage().c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
}

void SystemLog::write(Level level, std::string_view text) {
  int priority = level == Level::error ? LOG_ERR : LOG_DEBUG;
  // "%.*s": the text is never a format string.
  ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
}

SystemLog::Sink SystemLog::sink() {
  return [](Level level, std::string_view text) { write(level, text); };
}

}  // namespace ardvex::platform
