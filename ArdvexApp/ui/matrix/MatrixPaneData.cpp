/*
 * Turns the app state into the lists, sets and maps that the receive and transmit matrices show,
 * and turns cell actions back into calls on that state. In every cell key the row is the channel a
 * signal comes from and the column the channel it goes to. The reading functions take the active
 * connection as an argument, while the cell actions look it up again through activeConnectionID,
 * so a caller should pass that same result for display and edits to agree. Nothing is cached here:
 * a changed state shows only when the functions are called again.
 */
#include "ArdvexApp/ui/matrix/MatrixPaneData.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::ui {

namespace {

using Kind = devices::InternalAudioEndpoint::Kind;
using StreamMatrixConstants::transportChannels;

// A channel the matrix can key by: stored channels are 64-bit, the cell key
// is int, and a channel beyond int can never be on screen anyway.
std::optional<int> cellChannel(int64_t channel) {
  // The test must come before the cast: narrowed unchecked, channel 4294967297 would wrap to 1 and
  // mark a cell that has no patch.
  if (channel < std::numeric_limits<int>::min() || channel > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(channel);
}

// 0...10; NaN reads as 0, as the state's own clamps read it.
double clampedMix(double value) { return value > 0 ? std::min(value, 10.0) : 0.0; }

// The text a double prints as where it is a field of a signature: the
// shortest exact decimal, with ".0" for a whole number ("20.0", "2.5").
QString doubleText(double value) {
  // to_chars writes no terminating zero, so the string is built from the buffer up to result.ptr.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // The search also finds the letters of "1e+30", "inf" and "nan", so only plain whole numbers
  // such as "20" gain the ".0".
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return QString::fromStdString(text);
}

QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// First channel of each bank, ascending and never empty: 300 channels in banks of 128 give 1, 129,
// 257. A bank size below 1, which could not advance the loop, or one that holds the whole count
// gives the single start 1.
std::vector<int> bankStarts(int count, int bankSize) {
  std::vector<int> starts;
  if (bankSize >= 1 && bankSize < count) {
    // The counter is 64-bit because the last step goes past count, which could overflow an int
    // when count is near its limit.
    for (int64_t s = 1; s <= count; s += bankSize) starts.push_back(static_cast<int>(s));
  } else {
    starts.push_back(1);
  }
  return starts;
}

}  // namespace

// A selection whose connection has left the list falls through to the first row, so the result is
// always the ID of a listed connection or nothing.
std::optional<app::Uuid> activeConnectionID(const app::BridgeAppState& state) {
  const auto& connections = state.connections();
  if (const auto& selected = state.selectedConnectionID()) {
    for (const app::ArdvexConnection& row : connections)
      if (row.id == *selected) return row.id;
  }
  if (!connections.empty()) return connections.front().id;
  return std::nullopt;
}

QString connectionsSignature(const std::vector<app::ArdvexConnection>& connections, StreamMatrixMode mode) {
  QStringList texts;
  for (const app::ArdvexConnection& row : connections) {
    // Name and host are trimmed, so typing a space at either end leaves the signature as it was.
    QStringList parts{QString::fromStdString(row.id.uuidString()), flag(row.enabled),
                      QString::fromStdString(row.name).trimmed(), QString::fromStdString(row.host).trimmed()};
    // The transmit settings count only on the transmit page; changing the latency there leaves the
    // receive page's signature alone.
    if (mode == StreamMatrixMode::transmit) {
      parts << flag(row.transmitEnabled) << QString::fromUtf8(app::rawValue(row.transmitMode))
            << doubleText(row.transmitLatencyMs);
    }
    texts << parts.join(QLatin1Char(':'));
  }
  return texts.join(QLatin1Char('|'));
}

// Snaps any number to the start of the bank that holds it. With 300 channels in banks of 128, 200
// becomes 129, and 500 is first cut to 300 and then becomes 257.
int normalizedBankStart(int start, int count, int bankSize) {
  // With a count of 0 the clamped value is 0, no bank start lies at or below it, and the function
  // falls back to 1.
  const int clamped = start <= 1 ? (count < 1 ? count : 1) : std::min(start, count);
  int result = 1;
  bool found = false;
  for (int s : bankStarts(count, bankSize)) {
    if (s <= clamped && (!found || s > result)) {
      result = s;
      found = true;
    }
  }
  return found ? result : 1;
}

// Channels of the bank that holds `start`, the last bank cut at count: 257 of 300 in banks of 128
// gives 257 to 300.
std::vector<int> bankChannels(int start, int count, int bankSize) {
  if (count < 1) return {};
  const int first = normalizedBankStart(start, count, bankSize);
  // The sum is made in 64 bits, since a large bank size added to the start could overflow an int.
  const int64_t last = std::min<int64_t>(count, int64_t{first} + bankSize - 1);
  std::vector<int> channels;
  for (int64_t c = first; c <= last; ++c) channels.push_back(static_cast<int>(c));
  return channels;
}

std::vector<std::pair<int, QString>> outputBankOptions(int count, int bankSize) {
  std::vector<std::pair<int, QString>> options;
  for (int s : bankStarts(count, bankSize)) {
    // The end is cut at count, so 300 channels in banks of 128 read "1-128", "129-256" and
    // "257-300".
    const int64_t last = std::min<int64_t>(int64_t{s} + bankSize - 1, count);
    options.emplace_back(s, QStringLiteral("%1-%2").arg(s).arg(last));
  }
  return options;
}

std::vector<int> channelRange(int count) {
  std::vector<int> channels;
  for (int c = 1; c <= count; ++c) channels.push_back(c);
  return channels;
}

// The page's width does not follow the device: a stereo output still gets 128 columns.
// receiveAvailableChannelCount tells how many of them the device has.
int pageChannelCount(const app::BridgeAppState& state) {
  return state.selectedOutputDevice() ? transportChannels : 0;
}

int receiveAvailableChannelCount(const app::BridgeAppState& state) {
  const auto device = state.selectedOutputDevice();
  if (!device) return 0;
  // A negative channel count reads as 0 and one of 256 is held to 128, so the narrowing to int
  // cannot lose anything.
  return static_cast<int>(std::min<int64_t>({transportChannels, std::max<int64_t>(device->outputChannels, 0), 128}));
}

int transmitAvailableChannelCount(const app::BridgeAppState& state) {
  const auto device = state.selectedInputDevice();
  if (!device) return 0;
  return static_cast<int>(std::min<int64_t>({transportChannels, std::max<int64_t>(device->inputChannels, 0), 128}));
}

// The transmit page has its 128 columns even without a device, as they stand for connection
// channels. The receive columns are outputs, so they need an output device. With 128 channels and
// a bank of 128 there is one bank, and every channelBankStart leads to 1.
std::vector<int> matrixColumnChannels(const app::BridgeAppState& state, StreamMatrixMode mode, int channelBankStart) {
  if (mode == StreamMatrixMode::transmit) return channelRange(transportChannels);
  if (!state.selectedOutputDevice()) return {};
  return bankChannels(channelBankStart, pageChannelCount(state), StreamMatrixConstants::receiveOutputBankSize);
}

std::vector<int> transmitChannels(const app::BridgeAppState& state) {
  return state.selectedInputDevice() ? channelRange(transportChannels) : std::vector<int>{};
}

// A pane 4000 wide with 128 columns gives 31. One 1200 wide would give 9, so the minimum of 24
// applies and the columns together come out wider than the pane.
double matrixCellWidth(double paneWidth, size_t columnCount) {
  // An infinite or NaN width counts as 1, which ends in the minimum cell size.
  const double w = std::isfinite(paneWidth) ? std::max(paneWidth, 1.0) : 1.0;
  const double n = static_cast<double>(std::max<size_t>(columnCount, 1));
  return std::max(StreamMatrixConstants::cellSize, std::floor(w / n));
}

// Mixes of the active connection's crosspoints alone, empty without one. A crosspoint with mix 0
// still gets an entry, which keeps it distinct from a cell that has no patch.
std::unordered_map<MatrixCellKey, double> receiveMixMap(const app::BridgeAppState& state,
                                                        const std::optional<app::Uuid>& active) {
  std::unordered_map<MatrixCellKey, double> mixes;
  if (!active) return mixes;
  const std::string key = active->uuidString();
  for (const auto& [id, crosspoint] : state.receiveCrosspoints()) {
    if (crosspoint.connectionID != key || crosspoint.receiveChannel > transportChannels) continue;
    const auto row = cellChannel(crosspoint.receiveChannel);
    const auto column = cellChannel(crosspoint.outputChannel);
    if (row && column) mixes[MatrixCellKey{*row, *column}] = clampedMix(crosspoint.mixValue);
  }
  return mixes;
}

std::unordered_set<MatrixCellKey> receiveOtherConnectionCells(const app::BridgeAppState& state,
                                                              const std::optional<app::Uuid>& active) {
  std::unordered_set<MatrixCellKey> cells;
  // Without an active connection there is no key to compare, and the crosspoints of all
  // connections count as others.
  const std::optional<std::string> key = active ? std::optional(active->uuidString()) : std::nullopt;
  for (const auto& [id, crosspoint] : state.receiveCrosspoints()) {
    if (key && !app::BridgeAppState::isOtherConnectionCrosspoint(crosspoint, *key)) continue;
    if (crosspoint.receiveChannel > transportChannels) continue;
    const auto row = cellChannel(crosspoint.receiveChannel);
    const auto column = cellChannel(crosspoint.outputChannel);
    if (row && column) cells.insert(MatrixCellKey{*row, *column});
  }
  return cells;
}

std::unordered_set<MatrixCellKey> transmitOtherConnectionCells(const app::BridgeAppState& state,
                                                               const std::optional<app::Uuid>& active) {
  // Collects the route IDs of the listed connections apart from the active one; routes to a
  // connection that is no longer listed then match nothing and are passed over.
  std::unordered_set<std::string> others;
  for (const app::ArdvexConnection& row : state.connections())
    if (!active || row.id != *active) others.insert(app::BridgeAppState::connectionRouteID(row.id));
  const std::string own = app::BridgeAppState::connectionRouteID(active);
  std::unordered_set<MatrixCellKey> cells;
  for (const auto& [destination, route] : state.bridgeRouting().routes()) {
    if (destination.kind != Kind::connectionOutput || route.source.kind != Kind::coreAudioInput) continue;
    if (destination.deviceUID == own || !others.contains(destination.deviceUID)) continue;
    const auto row = cellChannel(route.source.channel);
    const auto column = cellChannel(destination.channel);
    // Several connections using the same input and channel fall together into one key, as the set
    // tells only that a cell is taken.
    if (row && column) cells.insert(MatrixCellKey{*row, *column});
  }
  return cells;
}

// Runs from column to row because one input may feed several columns: input 3 sent to channels 1
// and 2 gives 1 → 3 and 2 → 3.
std::unordered_map<int, int> transmitSourceMap(const app::BridgeAppState& state,
                                               const std::optional<app::Uuid>& active) {
  const std::string own = app::BridgeAppState::connectionRouteID(active);
  std::unordered_map<int, int> sources;
  for (const auto& [destination, route] : state.bridgeRouting().routes()) {
    if (destination.kind != Kind::connectionOutput || route.source.kind != Kind::coreAudioInput) continue;
    if (destination.deviceUID != own) continue;
    const auto row = cellChannel(route.source.channel);
    const auto column = cellChannel(destination.channel);
    if (row && column) sources[*column] = *row;
  }
  return sources;
}

std::unordered_map<int, float> transmitGainMap(const app::BridgeAppState& state,
                                               const std::optional<app::Uuid>& active) {
  std::unordered_map<int, float> gains;
  // Only columns that transmitSourceMap reports get a gain, so both maps have the same keys.
  for (const auto& [column, row] : transmitSourceMap(state, active)) gains[column] = state.transmitGain(active, column);
  return gains;
}

// Gives nothing without a selected capture device. The row goes in as the channel without a range
// check.
std::optional<devices::InternalAudioEndpoint> transmitSourceEndpoint(const app::BridgeAppState& state, int row) {
  const auto device = state.selectedInputDevice();
  if (!device) return std::nullopt;
  return devices::InternalAudioEndpoint{Kind::coreAudioInput, device->uid, device->name, row};
}

// Uses the same connectionRouteID that the route maps compare with, so an edit addresses the route
// the matrix shows.
devices::InternalAudioEndpoint transmitDestinationEndpoint(const std::optional<app::Uuid>& active, int column) {
  return devices::InternalAudioEndpoint{Kind::connectionOutput, app::BridgeAppState::connectionRouteID(active),
                                        "Connection Connect", column};
}

std::map<int, QString> channelLabelMap(const app::BridgeAppState& state, StreamMatrixMode mode,
                                       const std::vector<int>& channels, const std::optional<app::Uuid>& active) {
  std::map<int, QString> labels;
  for (int channel : channels) {
    const auto label = mode == StreamMatrixMode::receive ? state.receiveChannelLabel(channel, active)
                                                         : state.transmitChannelLabel(channel, active);
    // A channel without a label gets no entry, so a missing key, not an empty text, means
    // unlabelled.
    if (label) labels[channel] = QString::fromStdString(*label);
  }
  return labels;
}

std::map<int, QString> advertisedLabelMap(const app::BridgeAppState& state, const std::vector<int>& channels,
                                          const std::optional<app::Uuid>& active) {
  std::map<int, QString> labels;
  for (int channel : channels)
    if (const auto label = state.peerChannelLabel(channel, active)) labels[channel] = QString::fromStdString(*label);
  return labels;
}

namespace {
std::map<int, float> levelsFrom(const app::LevelArray* meters, const std::vector<int>& channels) {
  std::map<int, float> levels;
  for (int channel : channels) {
    // Channels count from 1 and the meters from 0. The lower bound is needed as well as the size
    // test, since channel 0 would pass the latter and then index before the first meter.
    float level = 0;
    if (meters && channel >= 1 && static_cast<size_t>(channel) <= meters->size())
      level = (*meters)[static_cast<size_t>(channel) - 1];
    levels[channel] = level;
  }
  return levels;
}
}  // namespace

std::map<int, float> receiveLevels(const app::BridgeAppState& state, const std::vector<int>& channels,
                                   const std::optional<app::Uuid>& active) {
  // The meters are read only while the active connection is receiving; otherwise the null pointer
  // makes levelsFrom return 0 for each channel.
  const bool live = active && state.isConnectionReceiving(active);
  return levelsFrom(live ? &state.receiveMeters() : nullptr, channels);
}

std::map<int, float> transmitLevels(const app::BridgeAppState& state, const std::vector<int>& channels) {
  return levelsFrom(&state.localMeters(), channels);
}

void toggleMatrixCell(app::BridgeAppState& state, StreamMatrixMode mode, int row, int column) {
  const auto active = activeConnectionID(state);
  if (mode == StreamMatrixMode::receive) {
    // Receive patches belong to a connection, so without one the click does nothing. The transmit
    // branch needs a capture device instead and goes on even without a connection.
    if (active) state.toggleReceivePatch(active, row, column);
    return;
  }
  const auto source = transmitSourceEndpoint(state, row);
  if (!source) return;
  state.toggleTransmitPatch(*source, transmitDestinationEndpoint(active, column));
}

void setReceiveMixValue(app::BridgeAppState& state, int row, int column, double value) {
  // The value goes to the state as given, unlike the transmit gain, which is clamped and scaled
  // here first.
  state.setReceiveMix(activeConnectionID(state), row, column, value);
}

void removeReceiveCell(app::BridgeAppState& state, int row, int column) {
  const auto active = activeConnectionID(state);
  // The check is what makes this a removal: toggling a cell that is not patched would ask the
  // state to patch it.
  if (active && state.isReceivePatched(active, row, column)) state.toggleReceivePatch(active, row, column);
}

void setTransmitGain(app::BridgeAppState& state, int column, double value) {
  // The page works in 0 to 10 and the state is handed 0 to 1: 7.5 becomes 0.75, 12 becomes 1 and
  // NaN becomes 0.
  const float gain = static_cast<float>(clampedMix(value)) / 10.0f;
  state.setTransmitGain(activeConnectionID(state), column, gain);
}

void removeTransmitCell(app::BridgeAppState& state, int row, int column) {
  // Serves only as a test for a selected capture device; the endpoint it builds is not used.
  if (!transmitSourceEndpoint(state, row)) return;
  const auto destination = transmitDestinationEndpoint(activeConnectionID(state), column);
  const devices::InternalRoute* route = state.bridgeRouting().route(destination);
  // If the column has meanwhile been given to another input, nothing is removed: asking for row 2
  // leaves a route from input 5 in place.
  if (!route || route->source.kind != Kind::coreAudioInput || route->source.channel != row) return;
  // The stored source itself, so the state sees exactly that source and
  // takes the route and its gain away.
  const devices::InternalAudioEndpoint storedSource = route->source;
  // storedSource is a copy because `route` points at a stored route, which this call may take
  // away.
  state.toggleTransmitPatch(storedSource, destination);
}

}  // namespace ardvex::ui
