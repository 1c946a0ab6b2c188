#pragma once

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"
#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"

namespace ardvex::ui {

// The Transmit page's split: the transmit connections panel, the labels
// card without an import button, and the page's matrix pane. GUI thread only.
class TransmitThreePaneSplitView : public ThreePaneSplitView {
 public:
  // What the page hands over on every rebuild.
  struct Fields {
    // The page's stored widths (see ReceiveThreePaneSplitView::Fields).
    Binding<double> connectionsWidth;
    Binding<double> labelsWidth;
    double totalWidth = 0;
    double gap = 7;
    double minConnectionsWidth = 360;
    double minLabelsWidth = 260;
    double minMatrixWidth = 420;
    std::vector<app::ArdvexConnection> connections;
    std::optional<app::Uuid> selectedConnectionID;
    std::unordered_map<app::Uuid, QString> routeRanges;
    std::function<void(app::Uuid)> onSelectConnection = [](app::Uuid) {};
    std::function<void(app::Uuid, bool)> onTransmitChange = [](app::Uuid, bool) {};
    std::function<void(app::Uuid, app::TransmitStreamMode)> onModeChange = [](app::Uuid, app::TransmitStreamMode) {};
    std::function<void(app::Uuid, double)> onLatencyChange = [](app::Uuid, double) {};
    std::vector<int> channels;
    std::map<int, QString> labels;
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
    bool connectionsCollapsed = false;
    bool isLocked = false;
    // The matrix root (see ReceiveThreePaneSplitView::Fields).
    std::function<void()> matrix;
  };

  explicit TransmitThreePaneSplitView(QWidget* parent = nullptr);

  TransmitConnectionsPanelView& connectionsPanel() { return *connectionsPanel_; }
  void applyUpdate(const Fields& fields);

 private:
  TransmitThreePaneSplitView(TransmitConnectionsPanelView* panel, QWidget* parent);

  TransmitConnectionsPanelView* connectionsPanel_;
};

}  // namespace ardvex::ui
