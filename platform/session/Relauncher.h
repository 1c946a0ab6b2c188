#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace ardvex::platform {

// Starts this program again in place of this process, without a shell:
// execv of the program path (ProgramPath.h, taken at the moment of the
// relaunch, so an upgraded file starts its new version) with the arguments
// it was given at construction. Construct it first thing in main, before
// any library changes argv or the signal mask: the mask in force then is
// the one the new process starts with. Right before execv every descriptor
// from 3 up is marked close-on-exec, so nothing this process opened leaks
// into the next one. GUI thread.
class Relauncher {
 public:
  using ProgramPathSource = std::function<std::string()>;

  explicit Relauncher(std::vector<std::string> arguments, ProgramPathSource programPath = {});
  virtual ~Relauncher() = default;
  Relauncher(const Relauncher&) = delete;
  Relauncher& operator=(const Relauncher&) = delete;

  // This process's arguments as the kernel keeps them (/proc/self/cmdline).
  static std::vector<std::string> currentArguments();

  const std::vector<std::string>& arguments() const { return arguments_; }
  std::string programPath() const;

  // 0 when the program is a regular file this process may execute, else the
  // errno that says why not.
  virtual int checkProgram() const;
  // Replaces the process. Returns only when that failed, with the errno;
  // the signal mask is then as it was before the call.
  virtual int exec();

 private:
  std::vector<std::string> arguments_;
  ProgramPathSource programPath_;
  sigset_t startMask_;
};

// Answers as scripted and records the calls; `onExec` runs in place of the
// exec (0 from it means the process would be gone now).
class FakeRelauncher final : public Relauncher {
 public:
  FakeRelauncher() : Relauncher({"ardvex"}, [] { return std::string("/usr/bin/ardvex"); }) {}

  int checkResult = 0;
  int execResult = 0;
  mutable int checks = 0;
  int execs = 0;
  std::function<void()> onExec;

  int checkProgram() const override {
    ++checks;
    return checkResult;
  }
  int exec() override {
    ++execs;
    if (onExec) onExec();
    return execResult;
  }
};

}  // namespace ardvex::platform
