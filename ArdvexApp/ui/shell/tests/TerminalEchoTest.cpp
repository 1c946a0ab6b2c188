#include "ArdvexApp/ui/shell/TerminalEcho.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::ui {
namespace {

// The echo over a test machine's log (every time stamp "T", so that lines
// logged with one text repeat it exactly), writing to a temporary file.
struct EchoRig {
  app::test::TestMachine machine;
  app::BridgeAppState state{machine.platform()};
  std::FILE* out = std::tmpfile();
  TerminalEcho echo{state, *machine.log, out};

  ~EchoRig() { std::fclose(out); }

  // The "[Echo]" lines written so far, without time stamp and category.
  std::vector<std::string> echoed() {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    std::vector<std::string> lines;
    std::istringstream in(text);
    const std::string mark = "T - [Echo] ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(mark, 0) == 0) lines.push_back(line.substr(mark.size()));
    }
    return lines;
  }
};

// Each line once, in order, across drains, also when a new line repeats
// the text of the last one written.
TEST(TerminalEchoTest, WritesEachNewLineOnceEvenWhenItsTextRepeats) {
  EchoRig rig;
  rig.machine.log->log("first", "Echo");
  rig.machine.log->log("second", "Echo");
  rig.echo.drain();
  rig.echo.drain();
  rig.machine.log->log("third", "Echo");
  rig.machine.log->log("second", "Echo");
  rig.echo.drain();
  EXPECT_EQ(rig.echoed(), (std::vector<std::string>{"first", "second", "third", "second"}));
}

// Once the log trims lines not yet written, the echo goes on from the
// oldest line kept and writes none twice.
TEST(TerminalEchoTest, GoesOnFromTheOldestKeptLineAfterTheLogTrims) {
  EchoRig rig;
  rig.machine.log->log("before", "Echo");
  rig.echo.drain();
  const size_t logged = FileLogger::maxLines + 10;
  for (size_t n = 0; n < logged; ++n) rig.machine.log->log(std::to_string(n), "Echo");
  rig.echo.drain();
  rig.machine.log->log("after", "Echo");
  rig.echo.drain();
  const std::vector<std::string> lines = rig.echoed();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "before");
  EXPECT_EQ(lines.back(), "after");
  // The kept lines follow "before" in order, from wherever the trim left
  // the log, up to the last logged.
  const size_t firstKept = std::stoul(lines[1]);
  EXPECT_EQ(lines.size(), 1 + (logged - firstKept) + 1);
  for (size_t at = 1; at + 1 < lines.size(); ++at) EXPECT_EQ(lines[at], std::to_string(firstKept + at - 1));
}

}  // namespace
}  // namespace ardvex::ui
