/*
 * Splits the page's fields between the connections panel, the labels pane and the split layout.
 * The panel gets its own config here, while the base class handles the other two.
 */
#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"

namespace ardvex::ui {

// Delegates so that one panel pointer reaches both the base class, which is built first, and the
// typed member.
ReceiveThreePaneSplitView::ReceiveThreePaneSplitView(QWidget* parent)
    : ReceiveThreePaneSplitView(new ReceiveConnectionsPanelView, parent) {}

ReceiveThreePaneSplitView::ReceiveThreePaneSplitView(ReceiveConnectionsPanelView* panel, QWidget* parent)
    : ThreePaneSplitView(panel, 220, 330, 176, parent), connectionsPanel_(panel) {}

// The fields are copied into a fresh config each time, so an unset field falls back to its default
// instead of keeping an earlier value.
void ReceiveThreePaneSplitView::applyUpdate(const Fields& fields) {
  ReceiveConnectionsConfig connections;
  connections.connections = fields.connections;
  connections.selectedConnectionID = fields.selectedConnectionID;
  connections.onSelect = fields.onSelectConnection;
  connections.onReceiveChange = fields.onReceiveChange;
  connections.onBufferChange = fields.onBufferChange;
  connections.globalReceiveLatencyAdjustmentEnabled = fields.globalReceiveLatencyAdjustmentEnabled;
  connections.globalAlignedBufferMs = fields.globalAlignedBufferMs;
  connections.onClearMatrixHover = fields.onClearMatrixHover;
  connections.isCollapsed = fields.connectionsCollapsed;
  connections.isLocked = fields.isLocked;
  connectionsPanel_->setConfig(std::move(connections));

  applyLabelsPane(fields, true, fields.onImportFromSource, fields.advertisedLabels);
  applySplit(fields, fields.minConnectionsWidth, fields.minLabelsWidth, fields.minMatrixWidth);
}

}  // namespace ardvex::ui
