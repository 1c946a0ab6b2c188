#pragma once

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"

namespace ardvex::ui {

// The Receive page's split: the receive connections panel, the labels card
// with "Name from Source", and the page's matrix pane. GUI thread only.
class ReceiveThreePaneSplitView : public ThreePaneSplitView {
 public:
  // What the page hands over on every rebuild.
  struct Fields {
    // The page's stored widths: read for the first layout and for changes
    // of more than 0.5 px; written back when the split's width differs
    // from the stored one by more than 0.5 px.
    Binding<double> connectionsWidth;
    Binding<double> labelsWidth;
    double totalWidth = 0;
    double gap = 7;
    double minConnectionsWidth = 330;
    double minLabelsWidth = 176;
    double minMatrixWidth = 420;
    std::vector<app::ArdvexConnection> connections;
    std::optional<app::Uuid> selectedConnectionID;
    std::function<void(app::Uuid)> onSelectConnection = [](app::Uuid) {};
    std::function<void(app::Uuid, bool)> onReceiveChange = [](app::Uuid, bool) {};
    std::function<void(app::Uuid, double)> onBufferChange = [](app::Uuid, double) {};
    bool connectionsCollapsed = false;
    bool globalReceiveLatencyAdjustmentEnabled = false;
    double globalAlignedBufferMs = 0;
    std::vector<int> channels;
    std::map<int, QString> labels;
    std::map<int, QString> advertisedLabels;
    std::map<int, float> levels;
    double rowHeight = 24;
    double headerHeight = 28;
    double toolbarHeight = 42;
    double verticalOffset = 0;
    std::optional<int> hoveredRow;
    bool isLive = false;
    int availableRowCount = INT_MAX;
    std::function<void()> onClearMatrixHover = [] {};
    std::function<void(int, const QString&)> onLabelChange = [](int, const QString&) {};
    std::function<void(double)> onVerticalOffsetChange = [](double) {};
    std::function<void()> onImportFromSource = [] {};
    bool isLocked = false;
    // The matrix root: hands the page's matrix record to the matrix pane.
    // Run at once, or on release when it arrives during a divider drag.
    std::function<void()> matrix;
  };

  explicit ReceiveThreePaneSplitView(QWidget* parent = nullptr);

  ReceiveConnectionsPanelView& connectionsPanel() { return *connectionsPanel_; }
  void applyUpdate(const Fields& fields);

 private:
  ReceiveThreePaneSplitView(ReceiveConnectionsPanelView* panel, QWidget* parent);

  ReceiveConnectionsPanelView* connectionsPanel_;
};

}  // namespace ardvex::ui
