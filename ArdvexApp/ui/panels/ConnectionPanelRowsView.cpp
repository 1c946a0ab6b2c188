/*
 * Draws a panel's connections as striped rows with a status dot, a name and a set of toggles and
 * pop-ups, all painted by one widget instead of a child widget per control. What the controls show
 * is kept in controls_, keyed by connection id: rebuildControls fills it from makeControls, and
 * painting, hit testing, tool tips and presses read it. Mouse presses and activation keys both
 * lead to pressControl, which changes the stored state first and then reports through
 * controlChanged. A single hidden chooser is moved over whichever pop-up is pressed to open its
 * list. Rows are addressed by position for geometry but by id for anything that outlasts one
 * event.
 */
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ControlFaces.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/ConnectionRowTitle.h"

namespace ardvex::ui {

namespace {
constexpr double kToggleWidth = 31;
constexpr double kToggleHeight = 18;
constexpr double kPopupHeight = 22;
// The status dot spans x 8 to 18, so the name starts 8 to the right of it.
constexpr double kNameX = 26;

// The name gets what is left after its start at 26, but no less than 40: a width of 60 gives 40,
// not 34.
double collapsedNameWidth(double width) { return std::max(width - 26, 40.0); }

void strokeHairline(QPainter& painter, QPointF from, QPointF to) {
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  painter.drawLine(from, to);
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}
}  // namespace

bool ConnectionPanelRowsView::ControlState::operator==(const ControlState& other) const {
  // The pointers are compared first, so rows sharing one list object are settled without walking
  // its entries. Two null lists are equal; a null and a real one are not.
  const bool sameOptions = options == other.options ||
                           (options && other.options && ArdvexPopupControl::optionsMatch(*options, *other.options));
  return isOn == other.isOn && sameOptions && selectedValue == other.selectedValue && title == other.title &&
         toolTip == other.toolTip;
}

ConnectionPanelRowsView::ConnectionPanelRowsView(QWidget* parent)
    : QWidget(parent), chooser_(new ArdvexPopupControl(this)) {
  // Pop-up faces are painted by paintRow, so the chooser stays out of sight until pressControl
  // needs it.
  chooser_->hide();
  // Without tracking, moves would arrive only while a button is held, and the hover look and
  // cursor would not follow the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Qt no longer clears the background for this widget, so paintEvent has to cover every dirty
  // pixel itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

ConnectionPanelRowsView::~ConnectionPanelRowsView() = default;

QColor ConnectionPanelRowsView::statusDotColor(app::ArdvexConnectionStatus status) {
  switch (status) {
    case app::ArdvexConnectionStatus::validating:
    case app::ArdvexConnectionStatus::warning:
      return ViewPalette::statusAmber();
    case app::ArdvexConnectionStatus::subscribed:
      return ViewPalette::statusGreen();
    case app::ArdvexConnectionStatus::disconnected:
      return QColor::fromRgbF(0.867f, 0.361f, 0.361f);  // softer than the table's red
    case app::ArdvexConnectionStatus::unknown:
      // Leaves the switch for the muted colour below. With no default label, a compiler that warns
      // about switches can point out a new status not handled here.
      break;
  }
  return ViewPalette::mutedText();
}

QString ConnectionPanelRowsView::faceTitle(const std::vector<PopupOption>& options, double selectedValue) {
  // The panels' lists ascend, so the first choice within reach is the first
  // at or above selectedValue - 0.01: no walk over thousands of buffers.
  const auto first = std::lower_bound(options.begin(), options.end(), selectedValue - kSameChoice,
                                      [](const PopupOption& option, double v) { return option.value <= v; });
  if (first != options.end() && std::abs(first->value - selectedValue) < kSameChoice) return first->title;
  // A value without a matching choice shows the first title: 7 among Auto (-1), 5 and 10 shows
  // "Auto".
  return options.empty() ? QString() : options.front().title;
}

// Only y decides, so a point beside the row's width still counts as in the row. A point exactly on
// a boundary belongs to the lower row.
std::optional<int> ConnectionPanelRowsView::rowAt(QPointF point) const {
  if (point.y() < 0) return std::nullopt;
  const double index = std::floor(point.y() / kRowHeight);
  // Compared as doubles before the cast, so a point far below the list cannot overflow int.
  if (index >= static_cast<double>(connections().size())) return std::nullopt;
  return static_cast<int>(index);
}

// Painting, hit testing and the chooser's placement all take their rectangles from here, which
// keeps the face and its press area the same. The index must name an existing column, since at()
// throws otherwise.
QRectF ConnectionPanelRowsView::controlFrame(int row, int index, double width) const {
  const std::vector<ControlColumn> columns = controlColumns(width);
  const ControlColumn& column = columns.at(static_cast<size_t>(index));
  const bool toggle = column.kind == ControlKind::toggle;
  const double controlWidth = toggle ? kToggleWidth : column.controlWidth;
  // In a collapsed panel the frame lies 10 beyond the right edge. Otherwise the control is
  // centred: a toggle in a column at 100 that is 60 wide starts at 114.5.
  const double x = isCollapsed() ? width + 10 : column.x + (column.width - controlWidth) / 2;
  // Both offsets put the control's middle 12 below the row's top: 3 + 18/2 for a toggle, 1 + 22/2
  // for a pop-up.
  const double top = kRowHeight * row + (toggle ? 3 : 1);
  return QRectF(x, top, controlWidth, toggle ? kToggleHeight : kPopupHeight);
}

// The pointer reaches into controls_, so it must not be kept across rebuildControls. Null means
// the id has no stored states.
const std::vector<ConnectionPanelRowsView::ControlState>* ConnectionPanelRowsView::controlsOf(
    const app::Uuid& id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

// Having an entry in controls_ does not prove that the connection exists: the entry stays until
// the next rebuildControls.
bool ConnectionPanelRowsView::hasConnection(const app::Uuid& id) const {
  const auto& rows = connections();
  return std::any_of(rows.begin(), rows.end(), [&id](const app::ArdvexConnection& c) { return c.id == id; });
}

// Brings controls_ in line with the connections: drops the ids that went, closes a list that lost
// its row, then stores and repaints only rows whose fresh states differ. Returns whether anything
// stored changed.
bool ConnectionPanelRowsView::rebuildControls() {
  ++rebuilds_;
  bool changed = false;
  std::unordered_set<app::Uuid> ids;
  for (const app::ArdvexConnection& connection : connections()) ids.insert(connection.id);
  for (auto it = controls_.begin(); it != controls_.end();) {
    if (ids.count(it->first) == 0) {
      // erase returns the next entry; the erased iterator cannot be advanced.
      it = controls_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (chooserRow_ && (ids.count(*chooserRow_) == 0 || isLocked())) {
    // The choices of a row that went, or of a panel now locked, close: a
    // pick there has no row, or may change nothing.
    chooser_->closeScrollingMenu();
    chooser_->menu().hide();
    chooserRow_.reset();
  }
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<ControlState> fresh = makeControls(rows[i]);
    // A new id gets an empty entry here, which differs from any row with controls and so is filled
    // and painted below.
    auto& stored = controls_[rows[i].id];
    if (stored != fresh) {
      stored = std::move(fresh);
      update(rowRect(static_cast<int>(i)));
      changed = true;
    }
  }
  return changed;
}

// Updates one column's switches from the predicate without going through makeControls, so no
// option lists are built. Returns whether any switch changed.
bool ConnectionPanelRowsView::reapplySwitches(int index,
                                              const std::function<bool(const app::ArdvexConnection&)>& isOn) {
  bool changed = false;
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto it = controls_.find(rows[i].id);
    // Rows without stored states are skipped. A negative index is skipped too, because the cast
    // turns it into a huge number.
    if (it == controls_.end() || static_cast<size_t>(index) >= it->second.size()) continue;
    ControlState& state = it->second[static_cast<size_t>(index)];
    const bool on = isOn(rows[i]);
    if (state.isOn != on) {
      state.isOn = on;
      update(rowRect(static_cast<int>(i)));
      changed = true;
    }
  }
  return changed;
}

QRect ConnectionPanelRowsView::rowRect(int index) const {
  // kRowHeight is cut to an int here but used uncut in rowAt and controlFrame, so it has to stay a
  // whole number for painted rows and press areas to agree.
  return QRect(0, static_cast<int>(kRowHeight) * index, width(), static_cast<int>(kRowHeight));
}

// Call this after the connections have changed, with the rows and selection as they were before.
// Rows are compared by position, so a different row count repaints everything.
void ConnectionPanelRowsView::invalidateChanges(const std::vector<app::ArdvexConnection>& before,
                                                const std::optional<app::Uuid>& selectedBefore, bool whole) {
  const auto& rows = connections();
  if (whole || rows.size() != before.size()) {
    update();
    return;
  }
  const std::optional<app::Uuid> selected = selectedId();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Both ends of a moved selection need painting: going from row 2 to row 5 repaints those two,
    // the old one found in `before` and the new one in the current rows.
    const bool selectionMoved = selected != selectedBefore && ((selected && rows[i].id == *selected) ||
                                                               (selectedBefore && before[i].id == *selectedBefore));
    if (selectionMoved || !sameRowApartFromTraffic(rows[i], before[i])) update(rowRect(static_cast<int>(i)));
  }
}

// Spares the owner a request for the row that is already selected.
void ConnectionPanelRowsView::selectIfOther(const app::Uuid& id) {
  const std::optional<app::Uuid> selected = selectedId();
  if (!selected || *selected != id) requestSelect(id);
}

// Takes the keyboard focus for a panel placed in a window where no widget holds it yet. The check
// is put off to the event loop so that it sees the window as it is once the current change is
// finished.
void ConnectionPanelRowsView::claimFocusIfWindowIdle() {
  QPointer<ConnectionPanelRowsView> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    QWidget* window = self->window();
    // Being its own window means the panel has no parent at that moment; a hidden window is left
    // alone as well.
    if (window == self || !window->isVisible()) return;
    QWidget* focus = window->focusWidget();
    // A focus widget other than the window itself keeps the focus, so a field in use is not
    // interrupted.
    if (focus == nullptr || focus == window) self->setFocus(Qt::OtherFocusReason);
  });
}

void ConnectionPanelRowsView::updateCursor(QPointF point) {
  // The hand is shown over the whole row, since a press between the controls selects it.
  if (rowAt(point)) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

std::optional<ConnectionPanelRowsView::ControlHit> ConnectionPanelRowsView::controlAt(QPointF point) const {
  if (isCollapsed()) return std::nullopt;
  const std::optional<int> row = rowAt(point);
  if (!row) return std::nullopt;
  const auto* states = controlsOf(connections()[static_cast<size_t>(*row)].id);
  if (!states) return std::nullopt;
  for (size_t i = 0; i < states->size(); ++i) {
    // Frames are tested in the row's stored order, and the index returned is valid both for its
    // states and for its columns.
    if (controlFrame(*row, static_cast<int>(i), width()).contains(point)) return ControlHit{*row, static_cast<int>(i)};
  }
  return std::nullopt;
}

void ConnectionPanelRowsView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRegion& dirty = event->region();
  for (const QRect& part : dirty) painter.fillRect(part, ViewPalette::background());
  // QRect::bottom() is the last row of pixels inside the rectangle, hence the added 1.
  const double bottom = std::max(static_cast<double>(height()), static_cast<double>(dirty.boundingRect().bottom() + 1));
  // Striped rows go on below the last connection: with 3 connections and room for 10 rows, rows 3
  // to 9 are painted empty.
  const int count = std::max(static_cast<int>(connections().size()), static_cast<int>(std::ceil(bottom / kRowHeight)));
  // Only the rows the update touches: one changed row paints one row.
  for (int i = 0; i < count; ++i) {
    if (!dirty.intersects(rowRect(i))) continue;
    paintRow(painter, i, QRectF(rowRect(i)));
  }
}

// Paints from back to front: stripe, selection wash, hairlines, dot, name, control faces. An index
// past the last connection gives an empty row that stops after the hairlines.
void ConnectionPanelRowsView::paintRow(QPainter& painter, int index, const QRectF& rowRect) const {
  const QColor& background = index % 2 == 0 ? ViewPalette::background() : ViewPalette::alternateRowBackground();
  const double width = rowRect.width();
  const bool collapsed = isCollapsed();
  const bool isConnection = index < static_cast<int>(connections().size());
  painter.fillRect(rowRect, background);
  const app::ArdvexConnection* connection = isConnection ? &connections()[static_cast<size_t>(index)] : nullptr;
  const std::vector<ControlState>* states = connection ? controlsOf(connection->id) : nullptr;
  const std::optional<app::Uuid> selected = selectedId();
  const bool isSelected = connection && selected && *selected == connection->id;
  if (isSelected) {
    painter.fillRect(rowRect, ViewPalette::accentWash());
    if (!collapsed && states) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      for (size_t i = 0; i < states->size(); ++i) {
        QRectF frame = controlFrame(index, static_cast<int>(i), width);
        const bool toggle = controlColumns(width)[i].kind == ControlKind::toggle;
        frame.moveTop(rowRect.center().y() - frame.height() / 2);
        // The row's own background is put back over the wash beneath each control, so faces stand
        // on the same ground as in an unselected row. Radius 9 is half the toggle's height and
        // rounds its ends fully.
        fillRounded(painter, frame, toggle ? 9 : 5, background);
      }
    }
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  // The inset of 0.25 is half the pen's width. It keeps the stroke inside the row, so repainting
  // one row leaves no marks in its neighbours.
  painter.drawRect(rowRect.toAlignedRect().toRectF().adjusted(0.25, 0.25, -0.25, -0.25));
  if (!collapsed) {
    for (double x : separators(width)) {
      // A separator at 100.7 is drawn at 100.25, where the 0.5 pen covers 100 to 100.5 instead of
      // straddling two pixels.
      const double lineX = std::floor(x) + 0.25;
      strokeHairline(painter, QPointF(lineX, rowRect.top()), QPointF(lineX, rowRect.bottom()));
    }
  }
  if (!connection) return;

  const double midY = rowRect.center().y();
  painter.setPen(Qt::NoPen);
  painter.setBrush(statusDotColor(connection->status));
  painter.drawEllipse(QRectF(8, midY - 5, 10, 10));

  const ConnectionRowTitle title = connectionRowTitle(*connection);
  // The placeholder test comes first, so a placeholder stays muted even in the selected row.
  const QColor& color = title.isPlaceholder ? ViewPalette::mutedText()
                        : isSelected        ? ViewPalette::titleText()
                                            : ViewPalette::primaryText();
  const double nameWidth = collapsed ? collapsedNameWidth(width) : expandedNameWidth(width);
  // Must be the font set for painting below; measured in another, the shortened name could miss
  // nameWidth.
  const QFontMetricsF metrics(ViewFonts::body());
  painter.setFont(ViewFonts::body());
  painter.setPen(color);
  painter.drawText(QRectF(kNameX, rowRect.top(), nameWidth, kRowHeight),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   metrics.elidedText(title.title, Qt::ElideRight, nameWidth));

  if (collapsed || !states) return;
  // The lock is read while painting and is not part of ControlState, so a change of lock needs a
  // repaint of its own: rebuildControls does not see it as a difference.
  const bool enabled = !isLocked();
  const std::vector<ControlColumn> columns = controlColumns(width);
  for (size_t i = 0; i < states->size() && i < columns.size(); ++i) {
    const QRectF frame = controlFrame(index, static_cast<int>(i), width);
    const ControlState& state = (*states)[i];
    if (columns[i].kind == ControlKind::toggle) {
      const bool hovered =
          hoveredControl_ && hoveredControl_->row == index && hoveredControl_->index == static_cast<int>(i);
      paintPillToggleFace(painter, frame, enabled, state.isOn, hovered && enabled);
    } else {
      paintPopupFace(painter, frame, state.title, enabled, ViewFonts::body());
    }
    // keyboardControl_ is one column index for the whole panel, so the ring keeps its column when
    // the selection moves to another row.
    if (isSelected && showsKeyboardControl() && keyboardControl_ == static_cast<int>(i)) {
      const bool toggle = columns[i].kind == ControlKind::toggle;
      // Around a toggle the ring grows from 31 x 18 to 37 x 22, and its radius 11 is half of that
      // height. A pop-up's ring lies on its frame.
      KeyboardFocus::paintFocusRing(painter, toggle ? frame.adjusted(-3, -2, 3, 2) : frame, toggle ? 11 : 5);
    }
  }
}

void ConnectionPanelRowsView::mousePressEvent(QMouseEvent* event) {
  // Working with the mouse takes the keyboard ring away until a key or Tab brings it back.
  setKeyboardEngaged(false);
  requestClearMatrixHover();
  setFocus(Qt::MouseFocusReason);
  const QPointF point = event->position();
  // Only the left button works a control. Another button pressed over one goes on to select the
  // row beneath.
  if (event->button() == Qt::LeftButton) {
    if (const std::optional<ControlHit> hit = controlAt(point)) {
      event->accept();
      // A disabled control takes the press and does nothing, as the
      // switch widget does: the row under it is not selected either.
      if (!isLocked()) pressControl(*hit);
      return;
    }
  }
  if (const std::optional<int> row = rowAt(point)) {
    event->accept();
    requestSelect(connections()[static_cast<size_t>(*row)].id);
    return;
  }
  // A press below the last connection goes to the base class, which leaves it unaccepted for the
  // parent.
  QWidget::mousePressEvent(event);
}

// Callers check isLocked() first; there is no such check here. The hit must come from the current
// rows.
void ConnectionPanelRowsView::pressControl(const ControlHit& hit) {
  // A copy, because the handler set below outlives this call and may run after the connections
  // have changed.
  const app::Uuid id = connections()[static_cast<size_t>(hit.row)].id;
  auto it = controls_.find(id);
  if (it == controls_.end()) return;
  ControlState& state = it->second[static_cast<size_t>(hit.index)];
  if (controlColumns(width())[static_cast<size_t>(hit.index)].kind == ControlKind::toggle) {
    // The switch flips its own look before the owner hears of it.
    state.isOn = !state.isOn;
    update();
    // Reported last: if the owner rebuilds the rows in answer, `state` may refer to an entry that
    // is gone.
    controlChanged(id, hit.index, state.isOn ? 1 : 0);
    return;
  }
  if (!state.options) return;
  // The one chooser serves all pop-ups, so its place, options, value and handler are set anew
  // before each opening.
  chooser_->setGeometry(controlFrame(hit.row, hit.index, width()).toAlignedRect());
  chooser_->setOptions(*state.options);
  chooser_->setSelectedValue(state.selectedValue);
  chooser_->syncSelectedItem();
  QPointer<ConnectionPanelRowsView> self(this);
  const int index = hit.index;
  // The handler holds the id and the column, not a reference to the state, since rows can be
  // rebuilt while the list is open.
  chooser_->onSelect = [self, id, index](double value) {
    if (self) self->popupPicked(id, index, value);
  };
  // Set before the list opens, so a rebuild that happens while it is open knows which row to close
  // it for.
  chooserRow_ = id;
  chooser_->openChoices();
}

void ConnectionPanelRowsView::popupPicked(const app::Uuid& id, int index, double value) {
  chooserRow_.reset();
  auto it = controls_.find(id);
  // The row may have gone or the panel been locked since the list opened. The pick is then dropped
  // without a report.
  if (it == controls_.end() || !hasConnection(id) || isLocked()) return;
  ControlState& state = it->second[static_cast<size_t>(index)];
  state.selectedValue = value;
  // The face shows the pick at once, before the owner hears of it.
  if (state.options) state.title = faceTitle(*state.options, value);
  update();
  controlChanged(id, index, value);
}

void ConnectionPanelRowsView::mouseMoveEvent(QMouseEvent* event) {
  requestClearMatrixHover();
  const QPointF point = event->position();
  updateCursor(point);
  const std::optional<ControlHit> hit = controlAt(point);
  // hoveredControl_ is read through only when `hit` is set, and the first comparison has by then
  // shown that both are. Moves within one control cause no repaint.
  const bool same = hit.has_value() == hoveredControl_.has_value() &&
                    (!hit || (hit->row == hoveredControl_->row && hit->index == hoveredControl_->index));
  if (!same) {
    hoveredControl_ = hit;
    update();
  }
  QWidget::mouseMoveEvent(event);
}

void ConnectionPanelRowsView::leaveEvent(QEvent* event) {
  if (hoveredControl_) {
    hoveredControl_.reset();
    update();
  }
  requestClearMatrixHover();
  QWidget::leaveEvent(event);
}

void ConnectionPanelRowsView::keyPressEvent(QKeyEvent* event) {
  // Modifiers hold back only Left and Right; Up and Down move the selection with or without them.
  const bool chord = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    setKeyboardEngaged(true);
    moveSelection(event->key() == Qt::Key_Down ? 1 : -1);
    event->accept();
    return;
  }
  const std::optional<int> row = selectedRow();
  const auto* states = row ? controlsOf(connections()[static_cast<size_t>(*row)].id) : nullptr;
  // Zero for a collapsed panel, no selected row or a row without states. Left, Right and the
  // activation keys then go to the base class.
  const int count = states && !isCollapsed() ? static_cast<int>(states->size()) : 0;
  if (!chord && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) && count > 0) {
    setKeyboardEngaged(true);
    // Stops at the ends without wrapping: with 3 controls, Right on index 2 stays at 2.
    keyboardControl_ = std::clamp(keyboardControl_ + (event->key() == Qt::Key_Right ? 1 : -1), 0, count - 1);
    update(rowRect(*row));
    return;
  }
  if (KeyboardFocus::isActivationKey(*event) && count > 0) {
    setKeyboardEngaged(true);
    // A held key presses once, and its repeats are swallowed. The clamp covers a row with fewer
    // controls than the one where the index was set.
    if (!event->isAutoRepeat() && !isLocked()) pressControl(ControlHit{*row, std::clamp(keyboardControl_, 0, count - 1)});
    return;
  }
  QWidget::keyPressEvent(event);
}

// None also when the selected id is not among this panel's rows.
std::optional<int> ConnectionPanelRowsView::selectedRow() const {
  const std::optional<app::Uuid> selected = selectedId();
  if (!selected) return std::nullopt;
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == *selected) return static_cast<int>(i);
  return std::nullopt;
}

bool ConnectionPanelRowsView::showsKeyboardControl() const {
  return keyboardEngaged_ && hasFocus() && !isCollapsed();
}

void ConnectionPanelRowsView::setKeyboardEngaged(bool engaged) {
  if (keyboardEngaged_ == engaged) return;
  keyboardEngaged_ = engaged;
  // Repaints only on a real change, so calling this for each key or press costs nothing extra.
  update();
}

void ConnectionPanelRowsView::focusInEvent(QFocusEvent* event) {
  // Only arriving by Tab shows the ring and scrolls to the selected row; focus gained by a click
  // or by window activation does neither.
  if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
    setKeyboardEngaged(true);
    if (const std::optional<int> row = selectedRow()) revealRow(*row);
  }
  QWidget::focusInEvent(event);
}

void ConnectionPanelRowsView::focusOutEvent(QFocusEvent* event) {
  // Losing focus to another window or to a pop-up is temporary, so the engaged flag is kept and
  // the ring returns with the focus. The repaint hides it meanwhile, as showsKeyboardControl()
  // asks for focus.
  if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
    setKeyboardEngaged(false);
  else
    update();
  QWidget::focusOutEvent(event);
}

void ConnectionPanelRowsView::moveSelection(int delta) {
  const auto& rows = connections();
  if (rows.empty()) return;
  const int count = static_cast<int>(rows.size());
  // With nothing selected the start lies just outside the list, so Down picks the first row (-1 +
  // 1 = 0) and Up the last (5 - 1 = 4 of 5 rows).
  int base = delta > 0 ? -1 : count;
  if (const std::optional<app::Uuid> selected = selectedId()) {
    for (int i = 0; i < count; ++i) {
      if (rows[static_cast<size_t>(i)].id == *selected) base = i;
    }
  }
  const int target = std::clamp(base + delta, 0, count - 1);
  requestSelect(rows[static_cast<size_t>(target)].id);
  revealRow(target);
}

void ConnectionPanelRowsView::revealRow(int index) {
  // More connections than the panel holds: the row the keys select is
  // brought into sight, whole, by the least scroll.
  QWidget* viewport = parentWidget();
  // A scroll area's content sits in its viewport, so the area is the grandparent. Outside a scroll
  // area there is nothing to scroll.
  auto* area = viewport != nullptr ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
  if (area == nullptr) return;
  const QRect row = rowRect(index);
  QScrollBar& bar = *area->verticalScrollBar();
  const int shown = area->viewport()->height();
  if (row.top() < bar.value()) {
    bar.setValue(row.top());
  } else if (row.bottom() >= bar.value() + shown) {
    // QRect::bottom() is inclusive, hence the 1: a row covering 120 to 143 with 100 shown scrolls
    // to 44, making 44 to 143 visible.
    bar.setValue(row.bottom() - shown + 1);
  }
}

bool ConnectionPanelRowsView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QString text;
    if (const std::optional<ControlHit> hit = controlAt(help->pos())) {
      // controlAt reports a hit only for a row with stored states, so the pointer is not null
      // here.
      text = controlsOf(connections()[static_cast<size_t>(hit->row)].id)->at(static_cast<size_t>(hit->index)).toolTip;
    } else {
      text = columnToolTip(help->pos().x(), width());
    }
    answerToolTip(*help, text, this);
    return true;
  }
  // Moving into another window is the moment when the panel may have to claim the focus.
  if (event->type() == QEvent::ParentChange) claimFocusIfWindowIdle();
  return QWidget::event(event);
}

// With no text, any tip still showing is hidden and the event is ignored, which lets Qt offer it
// to the parent widget.
void answerToolTip(QHelpEvent& event, const QString& text, QWidget* owner) {
  if (text.isEmpty()) {
    QToolTip::hideText();
    event.ignore();
  } else {
    QToolTip::showText(event.globalPos(), text, owner);
  }
}

// The colours named here have to match statusDotColor, so change the two together.
const QString& ConnectionPanelRowsView::stateToolTip() {
  static const QString tip = QStringLiteral(
      "Connection state. Green = connected, amber = connecting or warning, red = disconnected, gray = idle.");
  return tip;
}

const QString& ConnectionPanelRowsView::nameToolTip() {
  static const QString tip = QStringLiteral("Name of this connection's remote Ardvex. Defined in the Connections tab.");
  return tip;
}

void drawHeaderSeparator(QPainter& painter, const QRectF& rect) {
  // Uses the same quarter offset as the column separators: a bottom of 24 gives a line covering 24
  // to 24.5.
  const double y = std::floor(rect.bottom()) + 0.25;
  strokeHairline(painter, QPointF(rect.left(), y), QPointF(rect.right(), y));
}

// Compares copies with their live figures cleared, so traffic alone never makes two rows differ.
// Copying both connections is the price of each call.
bool sameRowApartFromTraffic(const app::ArdvexConnection& a, const app::ArdvexConnection& b) {
  app::ArdvexConnection left = a;
  app::ArdvexConnection right = b;
  left.clearLiveFigures();
  right.clearLiveFigures();
  return left == right;
}

// Compared position by position, so the same connections in another order count as a change.
bool sameRowsApartFromTraffic(const std::vector<app::ArdvexConnection>& a,
                              const std::vector<app::ArdvexConnection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameRowApartFromTraffic(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace ardvex::ui
