#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QRegion>
#include <QWidget>

#include "ArdvexApp/ui/connections/ConnectionsTableConfig.h"
#include "ArdvexApp/ui/controls/EditableSurface.h"

namespace ardvex::ui {

class ArdvexPopupControl;
class ConnectionCellTextFieldContainer;

// The rows of the connections table: one widget paints every row, its
// status dot, figures, text cells, switches and bitrate faces. Only an
// opened text cell is a widget (a text cell container laid on the cell's
// frame, made on a click or a Tab, deleted after its commit: two exist
// for the moment of a Tab, none at rest), and the bitrate choice borrows one
// popup control at the clicked cell while its menu is open.
//
// Each opened cell keeps its own baseline (the row when it opened) and its
// staged text; both die with the cell, so a row that leaves the Config
// takes its edit along unreported and a returning id starts clean.
//
// With the keyboard on the rows (a press on them, or Tab), Up and Down move
// the selection, Left and Right move a keyboard cell along the selected
// row's controls (text cells, switches, bitrate) in the displayed order,
// shown by the focus ring while the keys drive the rows, and Space or
// Return acts on it: opens the text cell, flips the switch or opens the
// bitrate's choices. F2 opens the selected row's text cell (the keyboard
// cell's column when it is one, else the column last edited, else the
// first text column shown) with the caret at the end, and typing opens it
// replacing its text with what is typed; on a locked table those keys
// are refused (onRefusedEdit).
// Everything on a row but an enabled switch is an editable surface to the
// focus dismissal: a press there opens a cell or the bitrate list, or
// gives the rows the keyboard. GUI thread only.
class ConnectionsTableRowsView : public QWidget, public EditableSurface {
 public:
  static constexpr int kRowHeight = 24;

  struct FieldKey {
    app::Uuid id;
    ConnectionColumn column;
    bool operator==(const FieldKey&) const = default;
  };

  explicit ConnectionsTableRowsView(QWidget* parent = nullptr);
  ~ConnectionsTableRowsView() override;

  const ConnectionsTableRowsConfig& config() const { return config_; }
  // Applies in full: selection, switch states, the lock on open cells,
  // then a repaint of the rows.
  void setConfig(ConnectionsTableRowsConfig config);

  const std::optional<app::Uuid>& visualSelectedConnectionID() const { return visualSelection_; }
  const std::optional<FieldKey>& focusedFieldKey() const { return focusedKey_; }
  // The open text cells, oldest first.
  std::vector<ConnectionCellTextFieldContainer*> openCells() const;

  // Geometry in the widget's coordinates (row top y).
  QRectF cellRect(double y, ConnectionColumn column) const;
  QRectF textFrame(double y, ConnectionColumn column) const;  // inset 7 and 2
  QRectF toggleRect(double y, ConnectionColumn column) const;  // 31 x 18, centred
  QRectF popupRect(double y, ConnectionColumn column) const;
  std::optional<ConnectionColumn> columnAt(double x) const;
  int rowAt(double y) const;  // -1 outside the rows
  QString toolTipText(QPointF point) const;

  // Opens the text cell of `key` and gives it the focus (Tab's entry point).
  void openField(const FieldKey& key, std::optional<QPoint> click = std::nullopt);
  // The text column F2 and typing open on the selected row.
  ConnectionColumn keyboardColumn() const;
  // The column of the keyboard cell, and whether its ring shows (the rows
  // have the focus and it came from the keyboard).
  ConnectionColumn keyboardCell() const;
  bool showsKeyboardCell() const;
  // Where the keyboard cell's ring goes, in the rows' coordinates.
  QRect keyboardCellRect() const;
  bool isEditableAt(QPoint local) const override;
  void moveSelection(int delta);
  void selectConnection(const app::Uuid& id);
  // The live-row figures; empty for a row that is not live.
  static QString metricText(const app::ArdvexConnection& row, double value, const char* format);
  static bool isLive(const app::ArdvexConnection& row);
  static QColor statusColor(const app::ArdvexConnection& row);
  // The fixed mask every password is drawn as, whatever its length.
  static QString passwordMask();
  // The text a cell of the row was last painted with, as drawn (a value,
  // a placeholder or the password's dots, cut at its tail where the cell
  // was too narrow; the bitrate face's title; a figure); empty before its
  // first paint and for the switches and the status dot.
  QString paintedText(const app::Uuid& id, ConnectionColumn column) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct OpenCell {
    FieldKey key;
    QPointer<ConnectionCellTextFieldContainer> cell;
    std::optional<app::ArdvexConnection> baseline;
    std::optional<QString> staged;
  };
  // A switch clicked shows its new state until the next Config says otherwise.
  struct ToggleState {
    bool enabled = false;
    bool udpMatch = false;
    bool encryption = false;
  };
  enum class HitKind { none, text, toggle, popup, other };
  struct Hit {
    HitKind kind = HitKind::none;
    int row = -1;
    std::optional<ConnectionColumn> column;
  };

  Hit hitTest(QPointF point) const;
  const app::ArdvexConnection* rowById(const app::Uuid& id) const;
  QString storedText(const app::ArdvexConnection& row, ConnectionColumn column) const;
  QString shownText(const app::ArdvexConnection& row, ConnectionColumn column) const;
  bool toggleOn(const app::ArdvexConnection& row, ConnectionColumn column) const;
  bool popupEnabled(const app::ArdvexConnection& row) const;
  void drawRow(QPainter& painter, const QRectF& r, int index);
  void drawRowGrid(QPainter& painter, const QRectF& r) const;
  void drawLineAbove(QPainter& painter, const QRectF& r) const;
  void drawTextCell(QPainter& painter, const app::ArdvexConnection& row, double y, ConnectionColumn column);
  // Returns the text as drawn: cut at its tail where the cell is too narrow.
  QString drawCellText(QPainter& painter, const QString& text, const QColor& color, const QRectF& cell) const;
  void toggleClicked(const app::ArdvexConnection& row, ConnectionColumn column);
  void openBitRateChooser(const app::ArdvexConnection& row, double y);
  void commitCell(ConnectionCellTextFieldContainer* cell);
  void dropCell(OpenCell& open);
  OpenCell* openCellFor(ConnectionCellTextFieldContainer* cell);
  void tabFrom(const FieldKey& key, int delta);
  bool openFromKeyboard(QKeyEvent& event);
  void moveKeyboardCell(int delta);
  void revealKeyboardCell();
  void actOnKeyboardCell();
  void setKeyboardEngaged(bool engaged);
  void setFocusedKey(std::optional<FieldKey> key);
  void setHoveredKey(std::optional<FieldKey> key);
  void layoutOpenCells();
  void computeColumnSpans();
  void invalidateChanges(const ConnectionsTableRowsConfig& previous,
                         const std::map<app::Uuid, ToggleState>& previousToggles,
                         const std::optional<app::Uuid>& previousSelection);

  ConnectionsTableRowsConfig config_;
  std::map<app::Uuid, ToggleState> toggles_;
  std::vector<OpenCell> open_;
  std::optional<FieldKey> focusedKey_;
  std::optional<FieldKey> hoveredKey_;
  std::optional<ConnectionColumn> lastOpenedColumn_;
  std::optional<ConnectionColumn> keyboardCell_;
  bool keyboardEngaged_ = false;
  std::optional<app::Uuid> visualSelection_;
  Hit hovered_;
  ArdvexPopupControl* chooser_ = nullptr;
  std::optional<app::Uuid> chooserRow_;
  // What each row's cells were last painted with, as drawn.
  std::map<std::pair<app::Uuid, ConnectionColumn>, QString> paintedTexts_;
  // The ping and audio latency texts each row was last painted from: they
  // come from outside the rows, so a Config repaints their cells when either
  // moved since.
  std::map<app::Uuid, std::pair<QString, QString>> paintedLatencies_;
  struct ColumnSpan {
    double left = 0;
    double width = 0;
  };
  std::array<ColumnSpan, kConnectionColumnCount> spans_{};
  QRegion paintRegion_;  // the region of the paint under way
};

}  // namespace ardvex::ui
