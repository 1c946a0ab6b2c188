#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"

#include <QMouseEvent>
#include <algorithm>
#include <utility>

#include "ArdvexApp/ui/panels/ConnectionPanelOptions.h"

namespace ardvex::ui {

namespace {
const QString kReceiveTip = QStringLiteral("Turn this connection's incoming audio on or off without disconnecting.");
const QString kBufferColumnTip = QStringLiteral(
    "Incoming audio buffer length. Larger = more stable on noisy networks; smaller = less playback delay. On Wi-Fi, "
    "120 ms or higher is recommended.");
const QString kBufferTip =
    kBufferColumnTip + QStringLiteral(" Auto lets Ardvex size the buffer to current network conditions automatically.");

QString alignedBufferTip(double alignedMs) {
  return QString::asprintf(
      "Global Receive Latency Adjustment is ON \u2014 all connections play at the largest of their buffers "
      "(currently %.0f ms). You can still change this connection's buffer or set it to Auto; the shared value "
      "re-aligns on the fly.",
      alignedMs);
}
}  // namespace

ReceiveConnectionsRowsView::ReceiveConnectionsRowsView(QWidget* parent) : ConfiguredConnectionRows(parent) {}

double ReceiveConnectionsRowsView::bufferColumnX(double width) { return std::max(width - 110, 100.0); }

QString ReceiveConnectionsRowsView::toolTipAt(double x, double width) {
  const double b = bufferColumnX(width);
  const double nameEnd = b - 90 >= 40 ? b - 64 : 66;
  if (x < 6) return {};
  if (x < 20) return stateToolTip();
  if (x < nameEnd) return nameToolTip();
  if (x < b) return kReceiveTip;
  return kBufferColumnTip;
}

QString ReceiveConnectionsRowsView::columnToolTip(double x, double width) const { return toolTipAt(x, width); }

bool ReceiveConnectionsRowsView::isEquivalentConfig(const Config& a, const Config& b) {
  return a.selectedConnectionID == b.selectedConnectionID &&
         a.globalReceiveLatencyAdjustmentEnabled == b.globalReceiveLatencyAdjustmentEnabled &&
         a.globalAlignedBufferMs == b.globalAlignedBufferMs && a.isCollapsed == b.isCollapsed &&
         a.isLocked == b.isLocked && sameRowsApartFromTraffic(a.connections, b.connections);
}

std::vector<ConnectionPanelRowsView::HeaderColumn> ReceiveConnectionsRowsView::headerColumns(double width) const {
  if (config_.isCollapsed) {
    const double hidden = width + 10;
    return {{QStringLiteral("Ardvex Name"), 6, std::max(width - 26, 40.0) + 20},
            {QStringLiteral("Receive"), hidden, 0},
            {QStringLiteral("Buffer"), hidden, 0}};
  }
  const double b = bufferColumnX(width);
  return {{QStringLiteral("Ardvex Name"), 6, std::max(b - 90, 40.0) + 20},
          {QStringLiteral("Receive"), b - 64, 64},
          {QStringLiteral("Buffer"), b, 110}};
}

std::vector<double> ReceiveConnectionsRowsView::separators(double width) const {
  const double b = bufferColumnX(width);
  return {b - 64, b};
}

std::vector<ConnectionPanelRowsView::ControlColumn> ReceiveConnectionsRowsView::controlColumns(double width) const {
  const double b = bufferColumnX(width);
  return {{ControlKind::toggle, b - 64, 64, 31}, {ControlKind::popup, b, 110, 90}};
}

double ReceiveConnectionsRowsView::expandedNameWidth(double width) const {
  return std::max(bufferColumnX(width) - 90, 40.0);
}

std::vector<ConnectionPanelRowsView::ControlState> ReceiveConnectionsRowsView::makeControls(
    const app::ArdvexConnection& connection) const {
  ControlState toggle;
  toggle.isOn = connection.receiveEnabled;
  toggle.toolTip = kReceiveTip;

  ControlState buffer;
  buffer.options = receiveBufferOptions(connection.receiveAudioBufferMs);
  buffer.selectedValue = connection.receiveBufferAutoEnabled ? -1 : connection.receiveAudioBufferMs;
  buffer.title = faceTitle(*buffer.options, buffer.selectedValue);
  buffer.toolTip =
      config_.globalReceiveLatencyAdjustmentEnabled ? alignedBufferTip(config_.globalAlignedBufferMs) : kBufferTip;
  return {toggle, buffer};
}

void ReceiveConnectionsRowsView::setConfig(Config config) {
  if (isEquivalentConfig(config_, config)) {
    config_ = std::move(config);
    // A switch the owner did not take shows the stored state again.
    reapplySwitches(receiveToggle, [](const app::ArdvexConnection& c) { return c.receiveEnabled; });
    return;
  }
  const bool whole = config_.isCollapsed != config.isCollapsed || config_.isLocked != config.isLocked;
  const Config previous = std::exchange(config_, std::move(config));
  invalidateChanges(previous.connections, previous.selectedConnectionID, whole);
  rebuildControls();
  claimFocusIfWindowIdle();
}

void ReceiveConnectionsRowsView::controlChanged(const app::Uuid& id, int index, double value) {
  selectIfOther(id);
  if (index == receiveToggle) {
    config_.onReceiveChange(id, value != 0);
  } else if (index == bufferPopup) {
    config_.onBufferChange(id, value);
  }
}

void ReceiveConnectionsRowsView::mouseMoveEvent(QMouseEvent* event) {
  ConnectionPanelRowsView::mouseMoveEvent(event);
  const std::optional<int> row = rowAt(event->position());
  const std::optional<app::Uuid> hovered =
      row ? std::optional<app::Uuid>(config_.connections[static_cast<size_t>(*row)].id) : std::nullopt;
  if (hovered != hovered_) hovered_ = hovered;  // tracked for the owner; drawn no differently
}

void ReceiveConnectionsRowsView::leaveEvent(QEvent* event) {
  hovered_.reset();
  ConnectionPanelRowsView::leaveEvent(event);
}

}  // namespace ardvex::ui
