#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"

#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitFields.h"

namespace ardvex::ui {

namespace {
ThreePaneSplitView::Config initialTransmitSplit() {
  ThreePaneSplitView::Config config;
  config.connectionsWidth = 420;
  config.labelsWidth = 260;
  config.minConnectionsWidth = 360;
  config.minLabelsWidth = 260;
  config.minMatrixWidth = 420;
  return config;
}
}  // namespace

TransmitThreePaneSplitView::TransmitThreePaneSplitView(QWidget* parent)
    : TransmitThreePaneSplitView(new TransmitConnectionsPanelView, parent) {}

TransmitThreePaneSplitView::TransmitThreePaneSplitView(TransmitConnectionsPanelView* panel, QWidget* parent)
    : ThreePaneSplitView(panel, initialTransmitSplit(), parent), connectionsPanel_(panel) {}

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

  ChannelLabelsCardView& card = labelsCard();
  card.setTitle(QStringLiteral("Channels"));
  card.setToolbarHeight(fields.toolbarHeight);
  card.setOnImportFromSource(nullptr);
  card.setImportButtonShown(false);

  // The Transmit page's names are its own: nothing is advertised to it.
  card.labelsPanel().setConfig(labelsPanelConfig(fields, ChannelLabelsPanelView::Kind::transmit));

  applySplit(splitConfig(fields), fields.matrix);
}

}  // namespace ardvex::ui
