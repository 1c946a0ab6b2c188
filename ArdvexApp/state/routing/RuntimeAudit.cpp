// Runtime audit records: one line per engine, route or device action, with
// the values that decided it, to the session log and the system log.

#include <cmath>
#include <limits>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/PeerText.h"

namespace ardvex::app {
namespace {

// A whole number of milliseconds; a non-finite value is written as such,
// one beyond the signed 64-bit range clamped to it.
std::string wholeMilliseconds(double ms) {
  if (std::isnan(ms)) return "nan";
  if (std::isinf(ms)) return ms > 0 ? "inf" : "-inf";
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (ms >= kLimit) return std::to_string(std::numeric_limits<int64_t>::max());
  if (ms < -kLimit) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(int64_t(ms));
}

}  // namespace

void BridgeAppState::logRuntimeAudit(const std::string& event, const std::vector<std::string>& details) {
  std::string detail;
  for (const auto& item : details) detail += " " + item;
  // Row and device names are the user's: escaped, one record one line.
  platform_.log->log(escapedUnsafeCharacters("event=" + event + detail), "RuntimeAudit");
  if (platform_.systemLog) platform_.systemLog(platform::SystemLog::Level::debug, "runtime audit event=" + event + " " + detail);
}

std::vector<std::string> BridgeAppState::receiveBufferAuditEntries(const std::map<uint32_t, double>& buffers) {
  std::vector<std::string> entries;
  entries.reserve(buffers.size());
  for (const auto& [streamID, ms] : buffers) entries.push_back(std::to_string(streamID) + ":" + wholeMilliseconds(ms) + "ms");
  return entries;
}

std::vector<std::string> BridgeAppState::receiveFlagAuditEntries(const std::map<uint32_t, bool>& flags) {
  std::vector<std::string> entries;
  entries.reserve(flags.size());
  for (const auto& [streamID, on] : flags) entries.push_back(std::to_string(streamID) + ":" + (on ? "on" : "off"));
  return entries;
}

}  // namespace ardvex::app
