#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"

namespace ardvex::native {

// Drops CAP_SYS_NICE from the calling thread only (the raw capset call is
// per thread); threads it creates inherit that.
inline bool dropSysNiceOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Collects the realtime fallback lines while it lives (the sink is
// process-wide: one instance at a time).
class CapturedRealtimeLog {
 public:
  CapturedRealtimeLog() {
    {
      std::lock_guard lock(mutex());
      text().clear();
    }
    setRealtimeLogSink(&capture);
  }
  ~CapturedRealtimeLog() { setRealtimeLogSink(nullptr); }
  CapturedRealtimeLog(const CapturedRealtimeLog&) = delete;
  CapturedRealtimeLog& operator=(const CapturedRealtimeLog&) = delete;

  // Each line followed by '\n'.
  std::string lines() const {
    std::lock_guard lock(mutex());
    return text();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::string& text() {
    static std::string instance;
    return instance;
  }
  static void capture(const char* line) {
    std::lock_guard lock(mutex());
    text() += line;
    text() += '\n';
  }
};

}  // namespace ardvex::native
