#pragma once

#include <cmath>
#include <utility>

#include <QString>

#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"

namespace ardvex::ui {

// What the two split views' Fields share, turned into the split's and the
// labels panel's records. Header-only: the Fields types differ, the steps
// do not.

// The width write-back: the page's stored width is rewritten only when it
// differs by more than 0.5 px, so sub-pixel jitter stores nothing.
inline std::function<void(double)> writeBackWidth(const Binding<double>& binding) {
  return [binding](double width) {
    if (std::abs(binding.get() - width) > 0.5) binding.set(width);
  };
}

template <typename Fields>
ThreePaneSplitView::Config splitConfig(const Fields& fields) {
  ThreePaneSplitView::Config config;
  config.connectionsWidth = fields.connectionsWidth.get();
  config.labelsWidth = fields.labelsWidth.get();
  config.totalWidth = fields.totalWidth;
  config.gap = fields.gap;
  config.minConnectionsWidth = fields.minConnectionsWidth;
  config.minLabelsWidth = fields.minLabelsWidth;
  config.minMatrixWidth = fields.minMatrixWidth;
  config.onConnectionsWidthChange = writeBackWidth(fields.connectionsWidth);
  config.onLabelsWidthChange = writeBackWidth(fields.labelsWidth);
  return config;
}

template <typename Fields>
ChannelLabelsPanelView::Config labelsPanelConfig(const Fields& fields, ChannelLabelsPanelView::Kind kind) {
  ChannelLabelsPanelView::Config config;
  if (fields.selectedConnectionID) config.scopeID = QString::fromStdString(fields.selectedConnectionID->uuidString());
  config.kind = kind;
  config.channels = fields.channels;
  config.labels = fields.labels;
  config.levels = fields.levels;
  config.rowHeight = fields.rowHeight;
  config.headerHeight = fields.headerHeight;
  config.verticalOffset = fields.verticalOffset;
  config.hoveredRow = fields.hoveredRow;
  config.isLive = fields.isLive;
  config.availableRowCount = fields.availableRowCount;
  config.onClearMatrixHover = fields.onClearMatrixHover;
  config.onLabelChange = fields.onLabelChange;
  config.onVerticalOffsetChange = fields.onVerticalOffsetChange;
  config.isLocked = fields.isLocked;
  return config;
}

}  // namespace ardvex::ui
