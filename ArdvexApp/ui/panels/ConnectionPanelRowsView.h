#pragma once

#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QHelpEvent;

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"

namespace ardvex::ui {

class ArdvexPopupControl;

// The painted rows of a connection panel: one 24 px row per connection
// with its status dot, its title and its controls (an on/off switch and
// value popups) drawn as faces, not widgets. Each connection's controls are
// a state record made and dropped with the connection; hit tests drive the
// presses, the switch's hover look, the cursor and the tooltips. A press
// on a popup face opens one shared hidden popup control placed on the
// cell. The rows never select by themselves: they ask through the owner's
// callback and draw the selection the next Config brings.
//
// With the keyboard on the rows (a press on them, or Tab), Up and Down move
// the selection; Left and Right move a keyboard control along the selected
// row's switch and popups, ringed while the keys drive the rows, and Space
// or Return flips the switch or opens the popup's choices. GUI thread only.
class ConnectionPanelRowsView : public QWidget {
 public:
  static constexpr double kRowHeight = 24;

  enum class ControlKind { toggle, popup };
  // One control column: its kind, its column and the control's width.
  struct ControlColumn {
    ControlKind kind = ControlKind::toggle;
    double x = 0;
    double width = 0;
    double controlWidth = 0;
  };
  struct HeaderColumn {
    QString title;
    double x = 0;
    double width = 0;
  };
  // The state record of one control of one connection.
  struct ControlState {
    bool isOn = false;                                        // switches
    std::shared_ptr<const std::vector<PopupOption>> options;  // popups
    double selectedValue = 0;
    QString title;  // the face: the selected choice's title, else the first's
    QString toolTip;
    bool operator==(const ControlState& other) const;
  };

  explicit ConnectionPanelRowsView(QWidget* parent = nullptr);
  ~ConnectionPanelRowsView() override;

  // The connection index under a point, or none.
  std::optional<int> rowAt(QPointF point) const;
  // The frame of control `index` of row `row` for a bounds width.
  QRectF controlFrame(int row, int index, double width) const;
  const std::vector<ControlState>* controlsOf(const app::Uuid& id) const;
  size_t controlRecordCount() const { return controls_.size(); }
  int rebuildCount() const { return rebuilds_; }
  ArdvexPopupControl& chooser() { return *chooser_; }

  // What the panel frame reads for its header, for the panel's width.
  virtual std::vector<HeaderColumn> headerColumns(double width) const = 0;
  virtual std::vector<double> separators(double width) const = 0;
  virtual QString columnToolTip(double x, double width) const = 0;
  virtual const std::vector<app::ArdvexConnection>& connections() const = 0;
  virtual bool isCollapsed() const = 0;

  // The status dot's colour for a status.
  static QColor statusDotColor(app::ArdvexConnectionStatus status);
  // The column tooltips both panels share: the dot and the name.
  static const QString& stateToolTip();
  static const QString& nameToolTip();

 protected:
  virtual std::optional<app::Uuid> selectedId() const = 0;
  virtual bool isLocked() const = 0;
  virtual void requestSelect(const app::Uuid& id) = 0;
  virtual void requestClearMatrixHover() = 0;
  virtual std::vector<ControlColumn> controlColumns(double width) const = 0;
  virtual double expandedNameWidth(double width) const = 0;
  virtual std::vector<ControlState> makeControls(const app::ArdvexConnection& connection) const = 0;
  // A switch flipped (value 0 or 1) or a popup pick, after the face shows it.
  virtual void controlChanged(const app::Uuid& id, int index, double value) = 0;

  // Makes every connection's records anew from the Config, drops those of
  // connections gone, closes a chooser whose row went or that the lock
  // disables; repaints the rows whose records changed and tells whether
  // any did. Counts as a rebuild.
  bool rebuildControls();
  // Only the switches' `isOn` from the Config; repaints the rows whose
  // switch changed, true when one did.
  bool reapplySwitches(int index, const std::function<bool(const app::ArdvexConnection&)>& isOn);
  // Repaints what a new Config changed: everything when `whole` or when
  // the row count changed, else the rows whose connection differs apart
  // from traffic and the rows the selection left and reached.
  void invalidateChanges(const std::vector<app::ArdvexConnection>& before,
                         const std::optional<app::Uuid>& selectedBefore, bool whole);
  QRect rowRect(int index) const;
  // onSelect with `id` first when it is not the selected connection.
  void selectIfOther(const app::Uuid& id);
  bool hasConnection(const app::Uuid& id) const;
  // Makes the rows the focus on the next turn when the window has none.
  void claimFocusIfWindowIdle();
  void updateCursor(QPointF point);

  // The title of the first choice within 0.01 of the value, else the
  // first's; `options` ascend by value.
  static QString faceTitle(const std::vector<PopupOption>& options, double selectedValue);

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;

 public:
  // The keyboard control's index in the selected row, and whether its
  // ring shows.
  int keyboardControl() const { return keyboardControl_; }
  bool showsKeyboardControl() const;

 private:
  struct ControlHit {
    int row;
    int index;
  };
  std::optional<ControlHit> controlAt(QPointF point) const;
  void paintRow(QPainter& painter, int index, const QRectF& rowRect) const;
  void pressControl(const ControlHit& hit);
  void popupPicked(const app::Uuid& id, int index, double value);
  void moveSelection(int delta);
  void revealRow(int index);
  void setKeyboardEngaged(bool engaged);
  std::optional<int> selectedRow() const;

  std::unordered_map<app::Uuid, std::vector<ControlState>> controls_;
  std::optional<ControlHit> hoveredControl_;
  ArdvexPopupControl* chooser_;
  std::optional<app::Uuid> chooserRow_;
  int rebuilds_ = 0;
  int keyboardControl_ = 0;
  bool keyboardEngaged_ = false;
};

// The rows of one panel kind, reading what the shared rows need from its
// Config (the fields every panel Config has under these names).
template <typename ConfigType>
class ConfiguredConnectionRows : public ConnectionPanelRowsView {
 public:
  using Config = ConfigType;
  using ConnectionPanelRowsView::ConnectionPanelRowsView;

  const Config& config() const { return config_; }
  const std::vector<app::ArdvexConnection>& connections() const override { return config_.connections; }
  bool isCollapsed() const override { return config_.isCollapsed; }

 protected:
  std::optional<app::Uuid> selectedId() const override { return config_.selectedConnectionID; }
  bool isLocked() const override { return config_.isLocked; }
  void requestSelect(const app::Uuid& id) override { config_.onSelect(id); }
  void requestClearMatrixHover() override { config_.onClearMatrixHover(); }

  Config config_;
};

// Answers a tooltip event with `text`, or hides the tooltip and leaves the
// event unaccepted when there is none.
void answerToolTip(QHelpEvent& event, const QString& text, QWidget* owner);

// The hairline along a rectangle's bottom edge, at floor(maxY) + 0.25.
void drawHeaderSeparator(QPainter& painter, const QRectF& rect);

// Two Configs' rows are the same to the eye when they are equal with the
// traffic figures (throughput, loss, jitter) left out.
bool sameRowApartFromTraffic(const app::ArdvexConnection& a, const app::ArdvexConnection& b);
bool sameRowsApartFromTraffic(const std::vector<app::ArdvexConnection>& a, const std::vector<app::ArdvexConnection>& b);

}  // namespace ardvex::ui
