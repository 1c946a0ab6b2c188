#pragma once

// The window of the program's first start on a computer of its own, with
// only a free listen port written before (so tests running at once never
// share one), as most window tests begin; the program quits when the test
// ends. Header only: the window tests build as one unity target.

#include "ArdvexApp/tests/window/WindowProgram.h"

namespace ardvex::ui::testing {

class ArdvexFreshWindowTest : public ArdvexWindowTest {
 protected:
  void SetUp() override {
    ArdvexWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    computer.enter();
    writeListenPort(computer, freeUdpPort());
    if (HasFatalFailure()) return;
    program.launch();
  }
  void TearDown() override {
    if (!program.shell) return;
    program.shell->terminateWithoutAsking();
    settle();
  }

  // Declared first, gone last: the program's folders outlive it.
  Computer computer;
  Program program;
};

}  // namespace ardvex::ui::testing
