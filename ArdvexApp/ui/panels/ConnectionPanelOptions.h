#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"

namespace ardvex::ui {

// The choices of the connection panels' pop-ups and the mode <-> value
// conversions. Pure; GUI thread (QString).

// Audio, Voice, PCM 16, PCM 24 at values 0...3; a row whose mode is
// PCM Float32 gets that mode as a fifth choice (4), so it shows its own
// mode and a pick of Audio is a change, not the value it already shows.
std::vector<PopupOption> transmitModeOptions(app::TransmitStreamMode current);
double transmitModePopupValue(app::TransmitStreamMode mode);
// Nearest integer, halves away from zero: 0...4 give a mode, else none.
std::optional<app::TransmitStreamMode> transmitModeForPopupValue(double value);

// 2.5 ms, 5 ms, 10 ms, 20 ms, for every mode.
std::vector<PopupOption> packetLatencyOptions();

// The allowed buffers, plus `currentMs` in order when no entry lies
// within 0.01 of it.
std::vector<double> receiveBufferOptionValues(double currentMs);
// "Auto" (-1), then one choice per buffer value: "N ms" below 1000,
// "%.2f sec" from 1000. Rows on the allowed list share one list object.
std::shared_ptr<const std::vector<PopupOption>> receiveBufferOptions(double currentMs);
QString receiveBufferTitle(double ms);

}  // namespace ardvex::ui
