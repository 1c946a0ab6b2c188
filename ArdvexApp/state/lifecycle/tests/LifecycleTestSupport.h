#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {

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
