#pragma once

// What the cores this process may run on did, from /proc/stat: the time
// they were busy (user, nice, system, interrupts) and the time the
// hypervisor kept from them (steal), in clock ticks, summed over the cores
// of this process's affinity. A paced figure is only as good as the quiet
// of its cores: taken before and after a measured stretch, beside this
// process's own ticks, it tells how much of the cores others used meanwhile
// (another program not pinned away, a neighbour's virtual machine).

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench/ThreadCensus.h"

namespace ardvex::bench {

struct CoreBusyTime {
  uint64_t busyTicks = 0;
  uint64_t stealTicks = 0;
  // utime + stime of this whole process, in the same ticks.
  uint64_t ownTicks = 0;

  static CoreBusyTime take() {
    CoreBusyTime time;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return time;
    std::istringstream lines(ThreadCensus::read("/proc/stat"));
    std::string line;
    while (std::getline(lines, line)) {
      // "cpuN user nice system idle iowait irq softirq steal ..."; the
      // first line, "cpu ", is every core's sum.
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      const int core = std::atoi(line.c_str() + 3);
      if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &allowed)) continue;
      std::istringstream fields(line.substr(line.find(' ')));
      uint64_t value[8] = {};
      for (uint64_t& v : value) fields >> v;
      time.busyTicks += value[0] + value[1] + value[2] + value[5] + value[6];
      time.stealTicks += value[7];
    }
    time.ownTicks = userSystemTicksOf(ThreadCensus::read("/proc/self/stat"));
    return time;
  }

  // Percent of one core over `seconds` since `before`: what the process's
  // cores ran for others, and what the hypervisor took from them.
  double othersPercentSince(const CoreBusyTime& before, double seconds) const {
    const double others = static_cast<double>(busyTicks - before.busyTicks) -
                          static_cast<double>(ownTicks - before.ownTicks);
    return std::max(others, 0.0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds * 100.0;
  }
  double stealPercentSince(const CoreBusyTime& before, double seconds) const {
    return static_cast<double>(stealTicks - before.stealTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
           seconds * 100.0;
  }
};

}  // namespace ardvex::bench
