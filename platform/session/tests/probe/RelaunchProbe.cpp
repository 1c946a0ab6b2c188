// A program that relaunches itself once through Relauncher, for the
// relauncher's tests. Usage: relaunch-probe <report file> <mode> [more...]
// The first run (report file empty) appends its line, does what <mode>
// asks, and relaunches with the same arguments; the second appends its line
// and exits 0. Modes: "plain"; "leak" (a descriptor 57 without close-on-exec
// and SIGTERM blocked); "replace" (its own file replaced by a copy first,
// as a package upgrade does). A line: "exe-inode=<n> fd57=<0|1>
// sigterm-blocked=<0|1> args=<arguments joined by '|'>".

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/session/Relauncher.h"

int main(int argc, char** argv) {
  // First, as the application does: the arguments and the mask as they came.
  ardvex::platform::Relauncher relauncher(std::vector<std::string>(argv, argv + argc));
  if (argc < 3) return 2;
  const std::string report = argv[1];
  const std::string mode = argv[2];
  std::string previous;
  {
    std::ifstream in(report);
    previous.assign(std::istreambuf_iterator<char>(in), {});
  }

  struct stat self {};
  ::stat("/proc/self/exe", &self);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string args;
  for (int i = 0; i < argc; ++i) {
    if (i) args += '|';
    args += argv[i];
  }
  {
    std::ofstream out(report, std::ios::app);
    out << "exe-inode=" << self.st_ino << " fd57=" << (::fcntl(57, F_GETFD) >= 0 ? 1 : 0)
        << " sigterm-blocked=" << (sigismember(&mask, SIGTERM) ? 1 : 0) << " args=" << args << "\n";
  }
  if (!previous.empty()) return 0;

  if (mode == "leak") {
    int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
    ::dup2(fd, 57);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  } else if (mode == "replace") {
    const std::string path = relauncher.programPath();
    const std::string fresh = path + ".new";
    std::filesystem::copy_file(path, fresh);
    std::filesystem::permissions(fresh, std::filesystem::perms::owner_all);
    std::filesystem::rename(fresh, path);
  }
  if (relauncher.checkProgram() != 0) return 4;
  int error = relauncher.exec();
  std::ofstream(report, std::ios::app) << "exec failed " << error << "\n";
  return 3;
}
