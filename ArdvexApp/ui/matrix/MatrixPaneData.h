#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/matrix/MatrixCellKey.h"
#include "ArdvexCore/devices/InternalAudioEndpoint.h"

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

// Which page a stream matrix view is.
enum class StreamMatrixMode { receive, transmit };

// The fixed sizes both pages lay out with, in points.
namespace StreamMatrixConstants {
inline constexpr int transportChannels = 128;
inline constexpr double cellSize = 24;
inline constexpr int receiveOutputBankSize = 128;
inline constexpr double receivePaneGap = 7;
inline constexpr double receiveMatrixToolbarHeight = 42;
inline constexpr int matrixAudioDevicePickerWidth = 106;
inline constexpr int matrixSampleRatePickerWidth = 106;
inline constexpr double columnHeaderHeight = 28;
}  // namespace StreamMatrixConstants

// What the pages derive from the state object on every rebuild, and the
// matrix's cell actions. Free functions over the state so that each can be
// checked without a widget; each reads the state when called, never a copy
// taken earlier. GUI thread only.

// The selected connection when it is in the list, else the first, else none.
std::optional<app::Uuid> activeConnectionID(const app::BridgeAppState& state);
// One text per connection joined by "|": the fields whose change re-runs
// the selection sync on that page.
QString connectionsSignature(const std::vector<app::ArdvexConnection>& connections, StreamMatrixMode mode);

// Bank arithmetic of the receive page's output picker.
int normalizedBankStart(int start, int count, int bankSize);
std::vector<int> bankChannels(int start, int count, int bankSize);
// The bank starts offered, each with its title "s-e".
std::vector<std::pair<int, QString>> outputBankOptions(int count, int bankSize);
// 1...n.
std::vector<int> channelRange(int count);

// 128 with a playback device, else 0.
int pageChannelCount(const app::BridgeAppState& state);
int receiveAvailableChannelCount(const app::BridgeAppState& state);
int transmitAvailableChannelCount(const app::BridgeAppState& state);
std::vector<int> matrixColumnChannels(const app::BridgeAppState& state, StreamMatrixMode mode, int channelBankStart);
// 1...128 with a capture device, else empty.
std::vector<int> transmitChannels(const app::BridgeAppState& state);
// max(24, floor(max(width, 1) / max(columns, 1))).
double matrixCellWidth(double paneWidth, size_t columnCount);

std::unordered_map<MatrixCellKey, double> receiveMixMap(const app::BridgeAppState& state,
                                                        const std::optional<app::Uuid>& active);
std::unordered_set<MatrixCellKey> receiveOtherConnectionCells(const app::BridgeAppState& state,
                                                              const std::optional<app::Uuid>& active);
std::unordered_set<MatrixCellKey> transmitOtherConnectionCells(const app::BridgeAppState& state,
                                                               const std::optional<app::Uuid>& active);
// Column → row of the active connection's routes from a capture input; the
// capture device of a route is not compared.
std::unordered_map<int, int> transmitSourceMap(const app::BridgeAppState& state, const std::optional<app::Uuid>& active);
std::unordered_map<int, float> transmitGainMap(const app::BridgeAppState& state, const std::optional<app::Uuid>& active);
std::optional<devices::InternalAudioEndpoint> transmitSourceEndpoint(const app::BridgeAppState& state, int row);
devices::InternalAudioEndpoint transmitDestinationEndpoint(const std::optional<app::Uuid>& active, int column);

// The labels panel's maps: the channels that have a label, and a level for
// every channel (0 where the meters have none or the page is not live).
std::map<int, QString> channelLabelMap(const app::BridgeAppState& state, StreamMatrixMode mode,
                                       const std::vector<int>& channels, const std::optional<app::Uuid>& active);
std::map<int, QString> advertisedLabelMap(const app::BridgeAppState& state, const std::vector<int>& channels,
                                          const std::optional<app::Uuid>& active);
std::map<int, float> receiveLevels(const app::BridgeAppState& state, const std::vector<int>& channels,
                                   const std::optional<app::Uuid>& active);
std::map<int, float> transmitLevels(const app::BridgeAppState& state, const std::vector<int>& channels);

// The matrix's callbacks, each for the page's active connection computed
// when it runs.
void toggleMatrixCell(app::BridgeAppState& state, StreamMatrixMode mode, int row, int column);
void setReceiveMixValue(app::BridgeAppState& state, int row, int column, double value);
void removeReceiveCell(app::BridgeAppState& state, int row, int column);
void setTransmitGain(app::BridgeAppState& state, int column, double value);
// Removes the route into the column when it comes from capture input `row`,
// of whichever device: the matrix shows such a cell as patched, so Remove
// must take it away (matching the selected device alone left a route from
// the previous capture device standing).
void removeTransmitCell(app::BridgeAppState& state, int row, int column);

}  // namespace ardvex::ui
