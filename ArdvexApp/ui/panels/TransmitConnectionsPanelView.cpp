#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ArdvexApp/ui/panels/ConnectionPanelOptions.h"

namespace ardvex::ui {

namespace {
const QString kTransmitTip = QStringLiteral("Turn this connection's outgoing audio on or off without disconnecting.");
const QString kModeColumnTip = QStringLiteral(
    "Encoding mode for outgoing audio. Audio = full-band music quality (up to 20 kHz, 48 kHz sample rate); Voice = "
    "speech-optimized wideband (up to 8 kHz) with packet-loss correction, forces 20 ms latency; PCM 16/24 = "
    "uncompressed (higher bandwidth).");
const QString kModeTip = QStringLiteral(
    "Encoding for outgoing audio. Audio = full music quality (compressed, low bandwidth). Voice = tuned for speech "
    "with extra packet-loss recovery (forces 20 ms latency) \u2014 for talkback/speech, not music. PCM 16 / PCM 24 = "
    "uncompressed (highest fidelity, much higher bandwidth).");
const QString kLatencyTip = QStringLiteral(
    "Outgoing packet latency. Smaller = less audio delay but more network overhead. Voice mode requires 20 ms.");

}  // namespace

TransmitConnectionsRowsView::TransmitConnectionsRowsView(QWidget* parent) : ConfiguredConnectionRows(parent) {}

QString TransmitConnectionsRowsView::toolTipAt(double x) {
  if (x < 6) return {};
  if (x < 20) return stateToolTip();
  if (x < 166) return nameToolTip();
  if (x < 238) return kTransmitTip;
  if (x < 348) return kModeColumnTip;
  return kLatencyTip;
}

QString TransmitConnectionsRowsView::columnToolTip(double x, double) const { return toolTipAt(x); }

std::vector<ConnectionPanelRowsView::HeaderColumn> TransmitConnectionsRowsView::headerColumns(double width) const {
  if (config_.isCollapsed) {
    const double hidden = width + 10;
    return {{QStringLiteral("Ardvex Name"), 6, std::max(width - 26, 40.0) + 20},
            {QStringLiteral("Transmit"), hidden, 0},
            {QStringLiteral("Mode"), hidden, 0},
            {QStringLiteral("Latency"), hidden, 0}};
  }
  return {{QStringLiteral("Ardvex Name"), 6, 160},
          {QStringLiteral("Transmit"), 166, 72},
          {QStringLiteral("Mode"), 238, 110},
          {QStringLiteral("Latency"), 348, 100}};
}

std::vector<double> TransmitConnectionsRowsView::separators(double) const { return {166, 238, 348}; }

std::vector<ConnectionPanelRowsView::ControlColumn> TransmitConnectionsRowsView::controlColumns(double) const {
  return {{ControlKind::toggle, 166, 72, 31}, {ControlKind::popup, 238, 110, 90}, {ControlKind::popup, 348, 100, 80}};
}

double TransmitConnectionsRowsView::expandedNameWidth(double) const { return 140; }

std::vector<ConnectionPanelRowsView::ControlState> TransmitConnectionsRowsView::makeControls(
    const app::ArdvexConnection& connection) const {
  // One latency list serves every row.
  static const auto latencies = std::make_shared<const std::vector<PopupOption>>(packetLatencyOptions());
  ControlState toggle;
  toggle.isOn = connection.transmitEnabled;
  toggle.toolTip = kTransmitTip;

  // The offered four, and the five a PCM Float32 row shows: one list each.
  static const auto offeredModes =
      std::make_shared<const std::vector<PopupOption>>(transmitModeOptions(app::TransmitStreamMode::audio));
  static const auto withFloatMode =
      std::make_shared<const std::vector<PopupOption>>(transmitModeOptions(app::TransmitStreamMode::pcmFloat32));
  ControlState mode;
  mode.options = connection.transmitMode == app::TransmitStreamMode::pcmFloat32 ? withFloatMode : offeredModes;
  mode.selectedValue = transmitModePopupValue(connection.transmitMode);
  mode.title = faceTitle(*mode.options, mode.selectedValue);
  mode.toolTip = kModeTip;

  ControlState latency;
  latency.options = latencies;
  latency.selectedValue = connection.transmitLatencyMs;
  latency.title = faceTitle(*latencies, latency.selectedValue);
  latency.toolTip = kLatencyTip;
  return {toggle, mode, latency};
}

void TransmitConnectionsRowsView::setConfig(Config config) {
  const bool whole = config_.isCollapsed != config.isCollapsed || config_.isLocked != config.isLocked;
  const Config previous = std::exchange(config_, std::move(config));
  invalidateChanges(previous.connections, previous.selectedConnectionID, whole);
  rebuildControls();
  claimFocusIfWindowIdle();
}

void TransmitConnectionsRowsView::controlChanged(const app::Uuid& id, int index, double value) {
  switch (index) {
    case transmitToggle:
      selectIfOther(id);
      config_.onTransmitChange(id, value != 0);
      return;
    case modePopup: {
      // A value that is no mode changes nothing, not even the selection.
      const std::optional<app::TransmitStreamMode> mode = transmitModeForPopupValue(value);
      if (!mode) return;
      selectIfOther(id);
      config_.onModeChange(id, *mode);
      return;
    }
    case latencyPopup:
      selectIfOther(id);
      config_.onLatencyChange(id, value);
      return;
    default:
      return;
  }
}

}  // namespace ardvex::ui
