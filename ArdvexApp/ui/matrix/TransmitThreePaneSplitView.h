#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"

namespace ardvex::ui {

// The Transmit page's split: the transmit connections panel, the labels
// card without an import button, and the page's matrix pane. GUI thread only.
class TransmitThreePaneSplitView : public ThreePaneSplitView {
 public:
  // What the page hands over on every rebuild.
  struct Fields : SharedFields {
    double minConnectionsWidth = 360;
    double minLabelsWidth = 260;
    double minMatrixWidth = 420;
    std::vector<app::ArdvexConnection> connections;
    std::unordered_map<app::Uuid, QString> routeRanges;
    std::function<void(app::Uuid, bool)> onTransmitChange = [](app::Uuid, bool) {};
    std::function<void(app::Uuid, app::TransmitStreamMode)> onModeChange = [](app::Uuid, app::TransmitStreamMode) {};
    std::function<void(app::Uuid, double)> onLatencyChange = [](app::Uuid, double) {};
  };

  explicit TransmitThreePaneSplitView(QWidget* parent = nullptr);

  TransmitConnectionsPanelView& connectionsPanel() { return *connectionsPanel_; }
  void applyUpdate(const Fields& fields);

 private:
  TransmitThreePaneSplitView(TransmitConnectionsPanelView* panel, QWidget* parent);

  TransmitConnectionsPanelView* connectionsPanel_;
};

}  // namespace ardvex::ui
