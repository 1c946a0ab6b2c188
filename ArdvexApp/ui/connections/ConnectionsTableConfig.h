#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/connections/ConnectionColumn.h"

namespace ardvex::ui {

// What the rows of the connections table show and whom they tell. A value:
// the page fills a fresh one on every change of the state.
struct ConnectionsTableRowsConfig {
  std::vector<app::ArdvexConnection> connections;
  std::optional<app::Uuid> selectedConnectionID;
  ColumnWidths widths;  // effective widths, all fifteen
  ColumnOrder order = ColumnOrder(allConnectionColumns().begin(), allConnectionColumns().end());
  std::function<void(const app::Uuid&)> onSelect = [](const app::Uuid&) {};
  // The text of an edited cell, once, when its edit ends; before onCommit.
  std::function<void(const app::Uuid&, ConnectionColumn, const QString&)> onFieldChange =
      [](const app::Uuid&, ConnectionColumn, const QString&) {};
  // An edit ended; the row as that edit found it, or none when nothing was typed.
  std::function<void(const app::Uuid&, const std::optional<app::ArdvexConnection>&)> onCommit =
      [](const app::Uuid&, const std::optional<app::ArdvexConnection>&) {};
  std::function<void(const app::Uuid&, ConnectionColumn, bool)> onToggle = [](const app::Uuid&, ConnectionColumn,
                                                                               bool) {};
  std::function<void(const app::Uuid&, app::EncoderBitRate)> onEncoderBitRateChange = [](const app::Uuid&,
                                                                                         app::EncoderBitRate) {};
  // Asked while painting a live row.
  std::function<QString(const app::ArdvexConnection&)> latencyText = [](const app::ArdvexConnection&) {
    return QStringLiteral("Unknown");
  };
  std::function<QString(const app::ArdvexConnection&)> audioLatencyText = [](const app::ArdvexConnection&) {
    return QStringLiteral("Unknown");
  };
  bool isLocked = false;
  // Why name matching cannot run on this computer; empty when it can.
  QString udpMatchUnavailable;
  // A key that would start an edit arrived while locked (the page beeps).
  std::function<void()> onRefusedEdit = [] {};
};

// The table's Config: the rows' fields plus the stored layout and its two
// reports. `columnWidths` holds stored widths (a missing key: the base
// width); `columnOrder` may be any order (it is normalised for display).
struct ConnectionsTableConfig {
  ConnectionsTableRowsConfig rows;
  ColumnWidths columnWidths;
  ColumnOrder columnOrder = defaultColumnOrder();
  std::function<void()> onClearSelection = [] {};
  // Every resize step: the whole stored map.
  std::function<void(const ColumnWidths&)> onColumnWidthsChange = [](const ColumnWidths&) {};
  // Every drop, changed or not.
  std::function<void(const ColumnOrder&)> onColumnOrderChange = [](const ColumnOrder&) {};
};

}  // namespace ardvex::ui
