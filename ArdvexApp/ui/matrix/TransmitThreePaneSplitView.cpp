/*
 * Splits one Fields value into the connections panel's record, the labels card's and the split's
 * own, and passes them on in that order.
 */
#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"

namespace ardvex::ui {

// Delegates so that one new panel can be used twice: the base adopts it as a plain widget, and
// connectionsPanel_ keeps it under its full type.
TransmitThreePaneSplitView::TransmitThreePaneSplitView(QWidget* parent)
    : TransmitThreePaneSplitView(new TransmitConnectionsPanelView, parent) {}

TransmitThreePaneSplitView::TransmitThreePaneSplitView(TransmitConnectionsPanelView* panel, QWidget* parent)
    : ThreePaneSplitView(panel, 260, 360, 260, parent), connectionsPanel_(panel) {}

void TransmitThreePaneSplitView::applyUpdate(const Fields& fields) {
  TransmitConnectionsConfig connections;
  connections.connections = fields.connections;
  connections.selectedConnectionID = fields.selectedConnectionID;
  connections.routeRanges = fields.routeRanges;
  connections.onSelect = fields.onSelectConnection;
  connections.onTransmitChange = fields.onTransmitChange;
  connections.onModeChange = fields.onModeChange;
  connections.onLatencyChange = fields.onLatencyChange;
  connections.onClearMatrixHover = fields.onClearMatrixHover;
  connections.isCollapsed = fields.connectionsCollapsed;
  connections.isLocked = fields.isLocked;
  connectionsPanel_->setConfig(std::move(connections));

  // The Transmit page's names are its own: nothing is advertised to it.
  applyLabelsPane(fields, false, nullptr, {});
  // Comes last, since it may lay out the panes and run the page's matrix callback.
  applySplit(fields, fields.minConnectionsWidth, fields.minLabelsWidth, fields.minMatrixWidth);
}

}  // namespace ardvex::ui
