#pragma once

#include <QWidget>

#include "ArdvexApp/ui/connections/ConnectionsTableConfig.h"

class QAbstractButton;

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

class ConnectionsTableView;

// Whole milliseconds when within 0.005 of one ("%.0f"), else "%.2f";
// a negative value counts as 0.
QString formatLatencyMs(double ms);

// The Connections page: Add and Remove above the connections table. It
// loads the table's layout from the state's settings when built (so a page
// built anew shows the layout last saved), saves every change the table
// reports at once, and fills a fresh table Config from the state after each
// coalesced change of it. Every user action becomes an operation of the
// state. While the interface is locked a translucent wash covers the page
// (mouse-transparent, so rows still select) and the buttons are disabled.
// GUI thread only; the state outlives the page.
class ConnectionsView : public QWidget {
 public:
  explicit ConnectionsView(app::BridgeAppState& state, QWidget* parent = nullptr);

  ConnectionsTableView& table() { return *table_; }
  QAbstractButton& addButton() { return *add_; }
  QAbstractButton& removeButton() { return *remove_; }
  QWidget& lockOverlay() { return *lockOverlay_; }
  const ColumnWidths& columnWidths() const { return columnWidths_; }
  const ColumnOrder& columnOrder() const { return columnOrder_; }

  // Builds the table's Config from the state now (also run on each change).
  void refresh();

  // "+": selects the first row that names nothing yet (no name, address,
  // port or password: the first run's own row, or one added and not filled
  // in) instead of adding a second such row; else adds a row.
  void addConnection();
  static bool isBlank(const app::ArdvexConnection& row);

  // The texts of the two latency columns for a row.
  QString latencyText(const app::ArdvexConnection& row) const;
  QString audioLatencyText(const app::ArdvexConnection& row) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ConnectionsTableConfig makeConfig();
  void handleSelect(const app::Uuid& id);
  void handleFieldChange(const app::Uuid& id, ConnectionColumn column, const QString& text);
  void handleCommit(const app::Uuid& id, const std::optional<app::ArdvexConnection>& baseline);
  void handleToggle(const app::Uuid& id, ConnectionColumn column, bool on);
  void handleEncoderBitRateChange(const app::Uuid& id, app::EncoderBitRate rate);
  std::optional<app::ArdvexConnection> row(const app::Uuid& id) const;

  app::BridgeAppState& state_;
  ColumnWidths columnWidths_;
  ColumnOrder columnOrder_;
  QAbstractButton* add_;
  QAbstractButton* remove_;
  ConnectionsTableView* table_;
  QWidget* lockOverlay_;
};

}  // namespace ardvex::ui
