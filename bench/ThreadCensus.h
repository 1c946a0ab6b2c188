#pragma once

// Every thread of this process (or of another, by its PID) with its CPU
// time and its wake-ups, read from /proc/<pid>/task: a paced benchmark takes
// one census before and one after its measured stretch and reports the
// difference per thread name. The CPU time is the scheduler's own run time
// (schedstat, nanoseconds), realtime threads included, and the user and
// system time the thread's stat gives (clock ticks); a wake-up is a
// voluntary context switch (the thread slept and was woken). Threads that
// start or end inside the stretch count from their first or up to their
// last census.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace ardvex::bench {

struct ThreadFigures {
  std::string name;
  uint64_t runNanos = 0;
  uint64_t wakeups = 0;
  uint64_t userSystemTicks = 0;
};

// utime + stime of a /proc stat line (process or thread), in clock ticks;
// 0 when it cannot be read.
inline uint64_t userSystemTicksOf(const std::string& stat) {
  // The name in parentheses may hold spaces: count fields from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  uint64_t ticks = 0;
  // From field 3 (the state) on; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return ticks;
}

class ThreadCensus {
 public:
  // Takes the census of process `pid` (0: this one) now. `nameOf` may name
  // a thread apart from its kernel name (threads left unnamed carry the
  // process's): given its thread ID and kernel name, the name it is counted
  // under.
  static ThreadCensus take(pid_t pid = 0,
                           const std::function<std::string(pid_t, const std::string&)>& nameOf = {}) {
    ThreadCensus census;
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task/";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return census;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = tasks + entry->d_name;
      ThreadFigures figures;
      figures.name = read(task + "/comm");
      while (!figures.name.empty() && figures.name.back() == '\n') figures.name.pop_back();
      if (nameOf) figures.name = nameOf(std::atoi(entry->d_name), figures.name);
      figures.runNanos = std::strtoull(read(task + "/schedstat").c_str(), nullptr, 10);
      figures.userSystemTicks = userSystemTicksOf(read(task + "/stat"));
      const std::string status = read(task + "/status");
      const size_t at = status.find("voluntary_ctxt_switches:");
      if (at != std::string::npos && (at == 0 || status[at - 1] == '\n')) {
        figures.wakeups = std::strtoull(status.c_str() + at + 24, nullptr, 10);
      }
      census.threads_[std::atoi(entry->d_name)] = std::move(figures);
    }
    ::closedir(dir);
    return census;
  }

  // What each thread name did between `before` and this census, summed over
  // the threads of that name; `except` (a thread id) is left out.
  std::map<std::string, ThreadFigures> since(const ThreadCensus& before, pid_t except = 0) const {
    std::map<std::string, ThreadFigures> byName;
    for (const auto& [tid, now] : threads_) {
      if (tid == except) continue;
      ThreadFigures& sum = byName[now.name];
      sum.name = now.name;
      const auto then = before.threads_.find(tid);
      const bool same = then != before.threads_.end() && then->second.name == now.name;
      sum.runNanos += now.runNanos - (same ? then->second.runNanos : 0);
      sum.wakeups += now.wakeups - (same ? then->second.wakeups : 0);
      sum.userSystemTicks += now.userSystemTicks - (same ? then->second.userSystemTicks : 0);
    }
    return byName;
  }

 static std::string read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }

 private:
  std::map<pid_t, ThreadFigures> threads_;
};

}  // namespace ardvex::bench
