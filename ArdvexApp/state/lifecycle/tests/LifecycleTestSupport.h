#pragma once

// A state object on a test machine with a fixed wall clock and a folder
// standing in for the user's Documents, for the file services.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "platform/calendar/TimeZone.h"

namespace ardvex::app::test {

// 2024-01-02 03:04:05 UTC.
inline constexpr std::time_t kFileClock = 1704164645;

class FixedOffsetZone final : public platform::TimeZone {
 public:
  explicit FixedOffsetZone(std::chrono::seconds offset) : offset_(offset) {}
  std::chrono::seconds offsetFromUTC(std::chrono::system_clock::time_point) const override { return offset_; }

 private:
  std::chrono::seconds offset_;
};

struct LifecycleFixture {
  LifecycleFixture() {
    m.scheduler->setWallClock(kFileClock);
    documents = m.root / "Documents";
    std::filesystem::create_directories(documents);
    state = std::make_unique<BridgeAppState>(m.platform());
  }

  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The file name the services use for the wall clock now, in this host's zone.
  std::string configurationName() const {
    return LifecycleFiles::configurationFileName(m.scheduler->wallClockNow(), *platform::captureHostTimeZone());
  }

  TestMachine m;
  std::filesystem::path documents;
  std::unique_ptr<BridgeAppState> state;
};

}  // namespace ardvex::app::test
