/*
 * Hosts a ConnectionsTableView in an active window and turns its callbacks into text and value
 * logs, so a test can act with mouse and keys and then compare what the table reported. Input
 * points come from the rows view's own geometry, and rows appear in the log by their index in
 * config rather than by id. The callbacks write nothing back into config.rows, so a test that
 * wants the table to see changed data edits config and calls install() again.
 */
#pragma once

// A table in a shown window with a Config that records every call, and the
// small drivers the table's tests share.

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWidget>

#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"

namespace ardvex::ui::testing {

inline std::vector<app::ArdvexConnection> makeRows(int count) {
  std::vector<app::ArdvexConnection> rows(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    rows[static_cast<size_t>(i)].name = "Peer " + std::to_string(i);
    rows[static_cast<size_t>(i)].host = "10.0.0." + std::to_string(i + 1);
  }
  return rows;
}

struct RecordingTable {
  // The rows go into config before install() hands it to the table, and the window is shown and
  // activated before a test sends input, because keyboard focus needs an active window.
  explicit RecordingTable(std::vector<app::ArdvexConnection> rows, QSize size = QSize(1420, 400)) {
    window = std::make_unique<QWidget>();
    window->resize(size);
    table = new ConnectionsTableView(window.get());
    table->setGeometry(QRect(QPoint(), size));
    config.rows.connections = std::move(rows);
    install();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  // The Config with recording callbacks, applied.
  void install() {
    // The callbacks hold this, so the object must not be copied or moved once built.
    config.rows.onSelect = [this](const app::Uuid& id) { events.push_back("select " + indexOf(id)); };
    config.rows.onFieldChange = [this](const app::Uuid& id, ConnectionColumn c, const QString& text) {
      events.push_back("field " + indexOf(id) + " " + rawValue(c).toStdString() + " " + text.toStdString());
    };
    config.rows.onCommit = [this](const app::Uuid& id, const std::optional<app::ArdvexConnection>& baseline) {
      events.push_back("commit " + indexOf(id) + (baseline ? " baseline " + baseline->name : " none"));
    };
    config.rows.onToggle = [this](const app::Uuid& id, ConnectionColumn c, bool on) {
      events.push_back("toggle " + indexOf(id) + " " + rawValue(c).toStdString() + (on ? " on" : " off"));
    };
    config.rows.onRefusedEdit = [this] { events.push_back("refused"); };
    config.onColumnWidthsChange = [this](const ColumnWidths& widths) { widthReports.push_back(widths); };
    config.onColumnOrderChange = [this](const ColumnOrder& order) { orderReports.push_back(order); };
    table->setConfig(config);
  }

  // Looks the id up in the current config.rows, so numbers shift after a removal and an id no
  // longer there logs as "?".
  std::string indexOf(const app::Uuid& id) const {
    for (size_t i = 0; i < config.rows.connections.size(); ++i)
      if (config.rows.connections[i].id == id) return std::to_string(i);
    return "?";
  }

  ConnectionsTableRowsView& rows() { return table->rowsView(); }
  QPoint cellPoint(int row, ConnectionColumn column) {
    return rows().textFrame(row * ConnectionsTableRowsView::kRowHeight, column).center().toPoint();
  }
  void click(QPoint point) { QTest::mouseClick(&rows(), Qt::LeftButton, Qt::NoModifier, point); }
  void clickCell(int row, ConnectionColumn column) { click(cellPoint(row, column)); }
  // A press past the end of the cell's text: the caret lands after it.
  void clickCellEnd(int row, ConnectionColumn column) {
    const QRectF frame = rows().textFrame(row * ConnectionsTableRowsView::kRowHeight, column);
    click(QPointF(frame.right() - 3, frame.center().y()).toPoint());
  }
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    // With no widget focused the key goes to the rows view; type() has no such fallback and needs
    // a focused widget.
    QTest::keyClick(target ? target : &rows(), static_cast<Qt::Key>(key), modifiers);
  }
  void type(const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); }
  // The open cell that has the focus, as (row, column), or none.
  std::optional<ConnectionsTableRowsView::FieldKey> focusedKey() { return rows().focusedFieldKey(); }
  std::string focusedName() {
    auto key = focusedKey();
    return key ? indexOf(key->id) + " " + rawValue(key->column).toStdString() : "none";
  }

  std::unique_ptr<QWidget> window;
  // Owned by window through the Qt parent link and deleted with it.
  ConnectionsTableView* table;
  ConnectionsTableConfig config;
  std::vector<std::string> events;
  std::vector<ColumnWidths> widthReports;
  std::vector<ColumnOrder> orderReports;
};

}  // namespace ardvex::ui::testing
