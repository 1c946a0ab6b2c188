#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"
#include "ArdvexApp/ui/panels/ConnectionPanelView.h"

namespace ardvex::ui {

// What a transmit panel shows and the callbacks it reports through.
struct TransmitConnectionsConfig {
  std::vector<app::ArdvexConnection> connections;
  std::optional<app::Uuid> selectedConnectionID;
  // The page's text of each connection's patched ranges; carried only.
  std::unordered_map<app::Uuid, QString> routeRanges;
  std::function<void(app::Uuid)> onSelect = [](app::Uuid) {};
  std::function<void(app::Uuid, bool)> onTransmitChange = [](app::Uuid, bool) {};
  std::function<void(app::Uuid, app::TransmitStreamMode)> onModeChange = [](app::Uuid, app::TransmitStreamMode) {};
  std::function<void(app::Uuid, double)> onLatencyChange = [](app::Uuid, double) {};
  std::function<void()> onClearMatrixHover = [] {};
  bool isCollapsed = false;
  bool isLocked = false;
};

// The Transmit page's connection rows: status and name, an outgoing-audio
// switch, the mode popup and the packet-latency popup, in fixed columns
// (166, 238, 348; ending at 448) whatever the width. Every Config is
// applied in full; the rows repaint only when something they show changed,
// so throughput figures alone paint nothing. A change on an unselected
// row selects it first. GUI thread only.
class TransmitConnectionsRowsView : public ConfiguredConnectionRows<TransmitConnectionsConfig> {
 public:
  enum Control { transmitToggle = 0, modePopup = 1, latencyPopup = 2 };

  explicit TransmitConnectionsRowsView(QWidget* parent = nullptr);

  void setConfig(Config config);

  static QString toolTipAt(double x);

  std::vector<HeaderColumn> headerColumns(double width) const override;
  std::vector<double> separators(double width) const override;
  QString columnToolTip(double x, double width) const override;

 protected:
  std::vector<ControlColumn> controlColumns(double width) const override;
  double expandedNameWidth(double width) const override;
  std::vector<ControlState> makeControls(const app::ArdvexConnection& connection) const override;
  void controlChanged(const app::Uuid& id, int index, double value) override;
};

using TransmitConnectionsPanelView = ConnectionPanel<TransmitConnectionsRowsView>;

}  // namespace ardvex::ui
