#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"

#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitFields.h"

namespace ardvex::ui {

namespace {
ThreePaneSplitView::Config initialReceiveSplit() {
  ThreePaneSplitView::Config config;
  config.connectionsWidth = 420;
  config.labelsWidth = 220;
  config.minConnectionsWidth = 330;
  config.minLabelsWidth = 176;
  config.minMatrixWidth = 420;
  return config;
}
}  // namespace

ReceiveThreePaneSplitView::ReceiveThreePaneSplitView(QWidget* parent)
    : ReceiveThreePaneSplitView(new ReceiveConnectionsPanelView, parent) {}

ReceiveThreePaneSplitView::ReceiveThreePaneSplitView(ReceiveConnectionsPanelView* panel, QWidget* parent)
    : ThreePaneSplitView(panel, initialReceiveSplit(), parent), connectionsPanel_(panel) {}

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

  ChannelLabelsCardView& card = labelsCard();
  card.setTitle(QStringLiteral("Channels"));
  card.setToolbarHeight(fields.toolbarHeight);
  card.setOnImportFromSource(fields.onImportFromSource);
  card.setImportButtonShown(true);

  ChannelLabelsPanelView::Config labels = labelsPanelConfig(fields, ChannelLabelsPanelView::Kind::receive);
  labels.advertisedLabels = fields.advertisedLabels;
  card.labelsPanel().setConfig(std::move(labels));

  applySplit(splitConfig(fields), fields.matrix);
}

}  // namespace ardvex::ui
