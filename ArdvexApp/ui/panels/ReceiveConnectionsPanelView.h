#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"
#include "ArdvexApp/ui/panels/ConnectionPanelView.h"

namespace ardvex::ui {
// What a receive panel shows and the callbacks it reports through.
struct ReceiveConnectionsConfig {
  std::vector<app::ArdvexConnection> connections;
  std::optional<app::Uuid> selectedConnectionID;
  std::function<void(app::Uuid)> onSelect = [](app::Uuid) {};
  std::function<void(app::Uuid, bool)> onReceiveChange = [](app::Uuid, bool) {};
  // Milliseconds, or -1 for "Auto".
  std::function<void(app::Uuid, double)> onBufferChange = [](app::Uuid, double) {};
  bool globalReceiveLatencyAdjustmentEnabled = false;
  double globalAlignedBufferMs = 0;
  std::function<void()> onClearMatrixHover = [] {};
  bool isCollapsed = false;
  bool isLocked = false;
};

// The Receive page's connection rows: status and name, an incoming-audio
// switch and the buffer popup ("Auto", then the allowed buffers and the
// row's own), the two controls anchored to the right edge. A Config that
// differs from the last only in callbacks or traffic figures rebuilds and
// repaints nothing, but every Config re-applies the switches, so a switch
// the owner refused returns at once. GUI thread only.
class ReceiveConnectionsRowsView : public ConfiguredConnectionRows<ReceiveConnectionsConfig> {
 public:
  enum Control { receiveToggle = 0, bufferPopup = 1 };

  explicit ReceiveConnectionsRowsView(QWidget* parent = nullptr);

  void setConfig(Config config);
  std::optional<app::Uuid> hoveredConnectionID() const { return hovered_; }

  // Data fields equal, callbacks not compared, traffic figures ignored.
  static bool isEquivalentConfig(const Config& a, const Config& b);
  // The x of the buffer column: max(width - 110, 100).
  static double bufferColumnX(double width);
  static QString toolTipAt(double x, double width);

  std::vector<HeaderColumn> headerColumns(double width) const override;
  std::vector<double> separators(double width) const override;
  QString columnToolTip(double x, double width) const override;

 protected:
  std::vector<ControlColumn> controlColumns(double width) const override;
  double expandedNameWidth(double width) const override;
  std::vector<ControlState> makeControls(const app::ArdvexConnection& connection) const override;
  void controlChanged(const app::Uuid& id, int index, double value) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::optional<app::Uuid> hovered_;
};

using ReceiveConnectionsPanelView = ConnectionPanel<ReceiveConnectionsRowsView>;

}  // namespace ardvex::ui
