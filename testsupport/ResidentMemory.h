#pragma once

// The process's resident set, for tests and benchmarks that hold memory to a
// bound: what the kernel counts as in memory now, and at its peak.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace ardvex::testsupport {

// Bytes resident now (/proc/self/statm).
inline int64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// The peak since the process started or since the last resetPeakResident
// (VmHWM), in bytes.
inline int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      int64_t kB = 0;
      status >> kB;
      return kB * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Starts a new peak from the resident set now.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ardvex::testsupport
