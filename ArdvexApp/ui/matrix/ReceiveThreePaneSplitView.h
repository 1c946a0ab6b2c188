#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"

namespace ardvex::ui {

// The Receive page's split: the receive connections panel, the labels card
// with "Name from Source", and the page's matrix pane. GUI thread only.
class ReceiveThreePaneSplitView : public ThreePaneSplitView {
 public:
  // What the page hands over on every rebuild.
  struct Fields : SharedFields {
    double minConnectionsWidth = 330;
    double minLabelsWidth = 176;
    double minMatrixWidth = 420;
    std::vector<app::ArdvexConnection> connections;
    std::function<void(app::Uuid, bool)> onReceiveChange = [](app::Uuid, bool) {};
    std::function<void(app::Uuid, double)> onBufferChange = [](app::Uuid, double) {};
    bool globalReceiveLatencyAdjustmentEnabled = false;
    double globalAlignedBufferMs = 0;
    std::map<int, QString> advertisedLabels;
    std::function<void()> onImportFromSource = [] {};
  };

  explicit ReceiveThreePaneSplitView(QWidget* parent = nullptr);

  ReceiveConnectionsPanelView& connectionsPanel() { return *connectionsPanel_; }
  void applyUpdate(const Fields& fields);

 private:
  ReceiveThreePaneSplitView(ReceiveConnectionsPanelView* panel, QWidget* parent);

  ReceiveConnectionsPanelView* connectionsPanel_;
};

}  // namespace ardvex::ui
