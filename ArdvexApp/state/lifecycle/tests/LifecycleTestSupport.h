#pragma once

// A state object on a test machine with a fixed wall clock and a folder
// standing in for the user's Documents, for the file services.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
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


// Sets the fake wall clock to `when` (seconds since 1970, UTC), whatever
// time the scheduler has advanced so far.
inline void setWallClock(TestMachine& m, std::time_t when) {
  m.scheduler->setWallClock(0);
  const std::time_t advanced = m.scheduler->wallClockNow();
  m.scheduler->setWallClock(when - advanced);
}

// 2024-01-01 00:00:00 UTC, a Monday.
inline constexpr std::time_t kMonday20240101 = 1704067200;

// Whether any file under `root` holds `text`.
inline bool anyFileHolds(const std::filesystem::path& root, const std::string& text) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// The stored configuration record as JSON (null when none was saved).
inline nlohmann::json storedConfiguration(TestMachine& m) {
  auto text = m.settings->textValue("Ardvex.Configuration.v1");
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

// A prompt answered with the first button and these two typed texts.
inline platform::UiServices::AlertAnswer typed(std::string pin, std::string confirmation) {
  return {platform::UiServices::kFirstButtonResponse, std::make_pair(std::move(pin), std::move(confirmation))};
}

}  // namespace ardvex::app::test
