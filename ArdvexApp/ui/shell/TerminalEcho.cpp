#include "ArdvexApp/ui/shell/TerminalEcho.h"

#include <unistd.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::ui {

bool TerminalEcho::isTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalEcho::TerminalEcho(app::BridgeAppState& state, FileLogger& log, std::FILE* out) : log_(log), out_(out) {
  // The line as it stands: what the state said while it was built (the
  // audio server away at launch) is no change the echo would hear.
  if (!state.statusText().empty()) {
    std::fprintf(out_, "Status: %s\n", state.statusText().c_str());
    std::fflush(out_);
  }
  connect(&state, &app::BridgeAppState::statusTextChanged, this, [this, &state] {
    std::fprintf(out_, "Status: %s\n", state.statusText().c_str());
    std::fflush(out_);
  });
  connect(&timer_, &QTimer::timeout, this, [this] { drain(); });
  timer_.start(kPollMilliseconds);
}

void TerminalEcho::drain() {
  // Only the lines after the last one written: the whole log (up to its
  // cap, days into a session) copied five times a second would cost the
  // GUI thread more the longer the program runs, and a line whose text
  // repeats the last one written would hide the lines before it.
  const std::string fresh = log_.linesSince(next_);
  if (fresh.empty()) return;
  std::fwrite(fresh.data(), 1, fresh.size(), out_);
  std::fflush(out_);
}

}  // namespace ardvex::ui
