/*
 * Turns stored configuration values into ones the program can use: it rounds, clamps, renames or
 * drops entries instead of reporting errors. The functions share no state and can be called in any
 * order. Most return a new value, while assignFreshIDsToDuplicateRows edits the rows in place and
 * reports the changes.
 */
#include "ArdvexApp/state/model/ConnectConfiguration.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ArdvexApp/state/model/UrlAuthority.h"
#include "platform/text/TextNormalization.h"

#ifndef ARDVEX_PORT_CHECK_BACKEND_URL
#define ARDVEX_PORT_CHECK_BACKEND_URL ""
#endif

namespace ardvex::app {
namespace {

constexpr std::string_view kOldLabelPrefix = "coreAudioInput-";
constexpr std::string_view kOldLabelMarker = "::connection-";
constexpr std::string_view kNewLabelPrefix = "coreAudioInput-connection-";

// An old key has both the prefix and the marker; whatever stands between them is discarded on
// migration.
bool isOldLabelKey(std::string_view key) {
  return key.starts_with(kOldLabelPrefix) && key.find(kOldLabelMarker) != std::string_view::npos;
}

}  // namespace

int64_t normalizedStartupDelaySeconds(int64_t seconds) {
  if (seconds < 1) return 0;
  // Clamping first keeps the addition below from overflowing. The next line rounds to the nearest
  // 5: 7 becomes 9 / 5 * 5 = 5 and 8 becomes 10.
  int64_t clamped = std::clamp<int64_t>(seconds, 5, 60);
  return (clamped + 2) / 5 * 5;
}

std::map<std::string, std::string> migrateLegacyChannelLabelKeys(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> result;
  // Current keys go in first, so the emplace in the second pass cannot replace them.
  for (const auto& [key, value] : labels) {
    if (!isOldLabelKey(key)) result.emplace(key, value);
  }
  for (const auto& [key, value] : labels) {
    if (!isOldLabelKey(key)) continue;
    std::string newKey(kNewLabelPrefix);
    // "coreAudioInput-X::connection-Y" becomes "coreAudioInput-connection-Y". If two old keys
    // share a tail, the first in key order is kept.
    newKey += key.substr(key.find(kOldLabelMarker) + kOldLabelMarker.size());
    result.emplace(std::move(newKey), value);  // an existing entry wins
  }
  return result;
}

bool isLegacyDefaultPortText(std::string_view text) { return platform::trimmingWhitespaceAndNewlines(text) == "20102"; }

std::string_view builtInPortCheckBackendURL() { return ARDVEX_PORT_CHECK_BACKEND_URL; }

std::string effectivePortCheckBackendURL(const std::optional<std::string>& stored, std::string_view fallback) {
  // A stored URL that fails the check is passed over silently; the fallback is returned unchecked.
  if (stored && isHttpsServiceURL(*stored)) return *stored;
  return std::string(fallback);
}

std::map<std::string, float> appliedTransmitGains(const std::map<std::string, float>& stored) {
  std::map<std::string, float> gains;
  for (const auto& [key, gain] : stored) {
    // NaN has to be dropped before the clamp, which would let it through; a gain of 1.5 becomes 1.
    if (std::isfinite(gain)) gains.emplace(key, std::clamp(gain, 0.0f, 1.0f));
  }
  return gains;
}

std::map<std::string, ReceiveCrosspoint> normalizedReceiveCrosspoints(
    std::map<std::string, ReceiveCrosspoint> crosspoints, const std::vector<ArdvexConnection>& rows) {
  std::unordered_set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id.uuidString());
  std::map<std::string, ReceiveCrosspoint> result;
  for (auto& [key, x] : crosspoints) {
    // Drops crosspoints whose connection no longer has a row.
    if (!ids.contains(x.connectionID)) continue;
    if (x.receiveChannel < 1 || x.receiveChannel > 128 || x.outputChannel < 1 || x.outputChannel > 128) continue;
    // Stored keys are the ids, in order: each lands at the end.
    std::string id = x.id();
    // Appending with the end hint avoids a search for sorted input. Out-of-order or repeated ids
    // take the other branch, where the later entry wins.
    if (result.empty() || result.rbegin()->first < id) {
      result.emplace_hint(result.end(), std::move(id), std::move(x));
    } else {
      result.insert_or_assign(std::move(id), std::move(x));
    }
  }
  return result;
}

std::map<Uuid, uint32_t> appliedLocalConnectionStreamIDs(const std::map<std::string, uint32_t>& stored) {
  std::map<Uuid, uint32_t> result;
  for (const auto& [key, streamID] : stored) {
    auto id = Uuid::parse(key);
    // Entries with an unreadable key or a stream ID of 0 are left out.
    if (id && streamID != 0) result.emplace(*id, streamID);
  }
  return result;
}

std::vector<std::pair<Uuid, Uuid>> assignFreshIDsToDuplicateRows(std::vector<ArdvexConnection>& rows) {
  std::vector<std::pair<Uuid, Uuid>> changed;
  std::unordered_set<Uuid> seen;
  // Collects the ids of all rows beforehand, so a fresh id cannot clash with a row further down.
  for (const auto& row : rows) seen.insert(row.id);
  std::unordered_set<Uuid> earlier;
  for (auto& row : rows) {
    // The first row with an id keeps it: for A, B, A only the third row changes, reported as the
    // pair of old and new id.
    if (earlier.insert(row.id).second) continue;
    Uuid fresh = Uuid::random();
    while (seen.contains(fresh)) fresh = Uuid::random();
    seen.insert(fresh);
    earlier.insert(fresh);
    changed.emplace_back(row.id, fresh);
    row.id = fresh;
  }
  return changed;
}

}  // namespace ardvex::app
