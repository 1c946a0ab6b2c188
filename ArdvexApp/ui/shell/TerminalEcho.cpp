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
  const std::string all = log_.contents();
  // Resume after the last line written; when it was trimmed away, the whole
  // log is new.
  size_t start = 0;
  if (!lastLine_.empty()) {
    const size_t at = all.rfind(lastLine_);
    if (at != std::string::npos) start = at + lastLine_.size();
  }
  if (start >= all.size()) return;
  std::fwrite(all.data() + start, 1, all.size() - start, out_);
  std::fflush(out_);
  // The text of the last complete line, its line feed included.
  const size_t end = all.size();
  const size_t previous = all.rfind('\n', end >= 2 ? end - 2 : 0);
  lastLine_ = all.substr(previous == std::string::npos ? 0 : previous + 1);
}

}  // namespace ardvex::ui
