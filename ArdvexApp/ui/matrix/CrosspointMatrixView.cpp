/*
 * Paints a grid of patchable cells and turns mouse and key input into callbacks of its Config,
 * which is the only source of what is patched; the view never edits the patches itself. Input
 * handlers find a cell through the geometry functions, call onToggle, onHover, onSetMix or
 * onRemoveReceive, and the owner answers with setConfig, which repaints what differs. The hovered
 * cell is shared by mouse, keyboard and painting. A callback may assign a new Config while it
 * runs, so handlers copy the callback first and read config_ again afterwards. Drag, autoscroll
 * timer and gain pop-over each hold their own state beside this.
 */
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"

#include <algorithm>
#include <cmath>

#include <QContextMenuEvent>
#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolTip>

#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"
#include "ArdvexApp/ui/matrix/MatrixMixPopoverController.h"
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"

namespace ardvex::ui {
namespace {

using Mode = CrosspointMatrixRenderer::Mode;
// One scroll step per tick, as long as the pointer is past the edge: 6 px outside moves the grid 6
// px every 30 ms, about 200 px a second.
constexpr std::chrono::milliseconds kAutoscrollInterval{30};

// The cell outline: the rectangle grown to whole pixels, inset by a quarter
// pixel so the half-pixel hairline lands on one device row.
void strokeGridLine(QPainter& painter, const QRectF& rect) {
  // Example: a cell from x 20.5 to 41 becomes 20 to 41. Neighbours rounded outwards this way
  // overlap rather than leave a gap between their lines.
  const QRectF outer(std::floor(rect.left()), std::floor(rect.top()),
                     std::ceil(rect.right()) - std::floor(rect.left()),
                     std::ceil(rect.bottom()) - std::floor(rect.top()));
  painter.drawRect(outer.adjusted(0.25, 0.25, -0.25, -0.25));
}

// Saves and restores the painter, so that the clip, antialiasing and pen set here do not leak into
// the header drawn afterwards.
void paintHoverRing(QPainter& painter, const QRectF& cell) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setClipRect(cell, Qt::IntersectClip);  // the glow stays inside the crosshair bands that repaint it
  // Inset by 2 px because the widest stroke is 4 px, centred on the ring: its outer half then ends
  // at the cell's edge.
  const QRectF ring = cell.adjusted(2, 2, -2, -2);
  // A soft glow in place of a blurred shadow: two wide, faint strokes.
  for (const auto& [width, alpha] : {std::pair{4.0, 0.10}, std::pair{3.0, 0.14}}) {
    painter.setPen(QPen(withAlpha(ViewPalette::accent(), alpha), width));
    painter.drawRoundedRect(ring, 4, 4);
  }
  painter.setPen(QPen(ViewPalette::accentStroke(), 1.5));
  painter.drawRoundedRect(ring, 4, 4);
  painter.restore();
}

}  // namespace

CrosspointMatrixView::CrosspointMatrixView(platform::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {
  // Without tracking Qt sends moves only while a button is held, and there would be no hover.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);  // every paint fills its whole dirty rectangle
  setFocusPolicy(Qt::NoFocus);  // until a Config brings cells to act on
  observeScrollArea();
}

// The pop-over is closed here, while the members its onClose callback reads still exist.
CrosspointMatrixView::~CrosspointMatrixView() {
  autoscrollTimer_.reset();
  closeMixPopover();
}

// Three outcomes: an equal Config is stored without painting, one with the same layout repaints
// only the changed cells, any other repaints everything and announces a new size hint.
void CrosspointMatrixView::setConfig(Config config) {
  if (config == config_) {
    config_ = std::move(config);  // the new callbacks; nothing to paint
    return;
  }
  const bool sameLayout = sameMatrixLayout(config, config_);
  // The old Config is kept because changedCellsRegion compares both, and config_ must already be
  // the new one when the focus policy and the cursor are derived from it.
  Config previous = std::exchange(config_, std::move(config));
  // Only a grid that takes input is a stop of Tab.
  const bool takesKeys = config_.isEnabled && hasMatrixCells(config_) && !config_.rowChannels.empty() &&
                         !config_.columnChannels.empty();
  setFocusPolicy(takesKeys ? Qt::TabFocus : Qt::NoFocus);
  if (sameLayout) {
    // Only patches moved: repaint the cells whose look changed.
    const QRegion dirty = changedCellsRegion(previous, config_);
    if (!dirty.isEmpty()) update(dirty);
    return;
  }
  // sizeHint is computed from the Config, so layouts and scroll areas have to be told to ask
  // again.
  updateGeometry();
  update();
  if (underMouse()) updateCursor(mapFromGlobal(QCursor::pos()));  // enabled or bounds may have moved
}

QSize CrosspointMatrixView::sizeHint() const { return matrixContentSize(config_); }

// Drops the mark without calling onHover, unlike setHoveredCell, for a caller that does not want
// to be called back.
void CrosspointMatrixView::clearHoveredCellSilently() {
  if (!hoveredCell_) return;
  const auto old = std::exchange(hoveredCell_, std::nullopt);
  invalidateCrosshair(old);
  update();
}

QWidget* CrosspointMatrixView::mixPopoverWindow() const { return mixPopover_; }

// The controller is handed out only while a pop-over is open, even if the pointer to it still
// holds an object.
MatrixMixPopoverController* CrosspointMatrixView::mixPopoverController() const {
  return mixPopover_ ? mixPopoverController_.data() : nullptr;
}

// A QScrollArea puts its widget inside a viewport, so the area is the grandparent. The last check
// rejects a grandparent area whose viewport is some other widget.
QScrollArea* CrosspointMatrixView::enclosingScrollArea() const {
  QWidget* viewport = parentWidget();
  auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->viewport() == viewport ? area : nullptr;
}

// The view is shifted up by the scroll bar's value, so that value is also the view's y at the
// visible top edge: scrolled by 120, the header is drawn at y 120. Without a scroll area it stays
// at 0.
double CrosspointMatrixView::stickyHeaderY() const {
  const QScrollArea* area = enclosingScrollArea();
  return area ? std::max(area->verticalScrollBar()->value(), 0) : 0.0;
}

bool CrosspointMatrixView::inStickyHeaderBand(double y) const {
  const double top = stickyHeaderY();
  return y >= top && y < top + config_.headerHeight;
}

// Runs at construction and again on each parent change or show, since the view is usually put into
// its scroll area after it is built. The old connection is dropped first, so a former area no
// longer moves the header.
void CrosspointMatrixView::observeScrollArea() {
  QScrollArea* area = enclosingScrollArea();
  if (area == observedScrollArea_) return;
  QObject::disconnect(scrollConnection_);
  scrollConnection_ = {};
  observedScrollArea_ = area;
  if (area) {
    scrollConnection_ = connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
                                [this](int) { followStickyHeader(); });
  }
  followStickyHeader();
}

// Repaints two bands: the one the header leaves, where cells must reappear, and the one it now
// covers. lastStickyHeaderY_ has to keep the old place until both are marked.
void CrosspointMatrixView::followStickyHeader() {
  const double y = stickyHeaderY();
  if (std::abs(y - lastStickyHeaderY_) <= 0.5) return;
  // A NaN, infinite or negative header height counts as no band, so the rectangles below stay
  // valid.
  const double band = std::isfinite(config_.headerHeight) ? std::max(config_.headerHeight, 0.0) : 0.0;
  update(QRectF(0, lastStickyHeaderY_, width(), band).toAlignedRect());
  update(QRectF(0, y, width(), band).toAlignedRect());
  lastStickyHeaderY_ = y;
}

bool CrosspointMatrixView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const auto text = matrixToolTipText(config_, help->pos(), stickyHeaderY());
      if (text) {
        QToolTip::showText(help->globalPos(), *text, this);
      } else {
        QToolTip::hideText();
      }
      // Handled in both cases, so that QWidget does not go on to show or pass on a tip of its own.
      return true;
    }
    case QEvent::ParentChange:
    case QEvent::Show:
      observeScrollArea();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

// Marks the cell's whole row and whole column, not just the cell, because the crosshair tints
// both. A cell whose channels are no longer in the lists has no place and marks nothing.
void CrosspointMatrixView::invalidateCrosshair(std::optional<MatrixCellKey> cell) {
  if (!cell) return;
  const auto& rows = config_.rowChannels;
  const auto& columns = config_.columnChannels;
  const auto i = std::find(rows.begin(), rows.end(), cell->row);
  const auto j = std::find(columns.begin(), columns.end(), cell->column);
  if (i == rows.end() || j == columns.end()) return;
  const double rowTop = config_.headerHeight + config_.rowHeight * double(i - rows.begin());
  const double columnLeft = config_.cellWidth * double(j - columns.begin());
  update(QRectF(0, rowTop, config_.cellWidth * double(columns.size()), config_.rowHeight).toAlignedRect());
  update(QRectF(columnLeft, config_.headerHeight, config_.cellWidth, config_.rowHeight * double(rows.size()))
             .toAlignedRect());
}

// Every change of hover that should be reported passes through here. The new cell is stored before
// onHover runs, so a callback that repaints or assigns a Config finds the state complete, and an
// unchanged cell causes no call.
void CrosspointMatrixView::setHoveredCell(std::optional<MatrixCellKey> cell) {
  if (cell == hoveredCell_) return;
  const auto old = std::exchange(hoveredCell_, cell);
  invalidateCrosshair(old);
  invalidateCrosshair(cell);
  const auto onHover = config_.onHover;  // the call may assign a new Config
  onHover(cell);
}

void CrosspointMatrixView::keyPressEvent(QKeyEvent* event) {
  // Shift is left out on purpose of the chord test, since Shift+F10 opens the pop-over below.
  // Chords and the keys of a disabled grid go to QWidget, which lets a parent handle them.
  const bool chord = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!config_.isEnabled || chord) {
    QWidget::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
    case Qt::Key_Up: moveKeyboardCell(-1, 0); return;
    case Qt::Key_Down: moveKeyboardCell(1, 0); return;
    case Qt::Key_Left: moveKeyboardCell(0, -1); return;
    case Qt::Key_Right: moveKeyboardCell(0, 1); return;
    // A step as long as the whole row; moveKeyboardCell clamps it to the first column, and End
    // likewise to the last one in range.
    case Qt::Key_Home: moveKeyboardCell(0, -int(config_.columnChannels.size())); return;
    case Qt::Key_End: moveKeyboardCell(0, int(config_.columnChannels.size())); return;
    case Qt::Key_Menu:
      if (hoveredCell_) showMixPopover(*hoveredCell_);
      return;
    case Qt::Key_F10:
      if (event->modifiers() & Qt::ShiftModifier) {
        if (hoveredCell_) showMixPopover(*hoveredCell_);
        return;
      }
      break;
    default: break;
  }
  if (KeyboardFocus::isActivationKey(*event)) {
    // With no cell marked, the key only marks one, so nothing is toggled unseen. Auto-repeat is
    // swallowed, or a held key would switch the patch on and off.
    if (!hoveredCell_) {
      moveKeyboardCell(0, 0);
    } else if (!event->isAutoRepeat()) {
      const auto onToggle = config_.onToggle;  // the call may assign a new Config
      onToggle(hoveredCell_->row, hoveredCell_->column);
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

// Moves the mark by rows and columns, clamped to the cells in range. Without a mark, or with one
// whose channels have left the lists, the step is ignored and the first cell is marked. So
// moveKeyboardCell(0, 0) means "mark something".
void CrosspointMatrixView::moveKeyboardCell(int rows, int columns) {
  const auto& rowChannels = config_.rowChannels;
  const auto& columnChannels = config_.columnChannels;
  // The cells in range form the grid's top-left block.
  const int rowCount = int(std::count_if(rowChannels.begin(), rowChannels.end(),
                                         [this](int r) { return r <= config_.availableRowCount; }));
  const int columnCount = int(std::count_if(columnChannels.begin(), columnChannels.end(),
                                            [this](int c) { return c <= config_.availableColumnCount; }));
  if (rowCount == 0 || columnCount == 0) return;
  int i = 0;
  int j = 0;
  if (hoveredCell_) {
    const auto r = std::find(rowChannels.begin(), rowChannels.end(), hoveredCell_->row);
    const auto c = std::find(columnChannels.begin(), columnChannels.end(), hoveredCell_->column);
    if (r != rowChannels.end() && c != columnChannels.end()) {
      // Example: with 8 rows in range, index 6 and a step of 5 give 11, clamped to 7.
      i = std::clamp(int(r - rowChannels.begin()) + rows, 0, rowCount - 1);
      j = std::clamp(int(c - columnChannels.begin()) + columns, 0, columnCount - 1);
    }
  }
  // Copied out of the lists before setHoveredCell, whose onHover callback may replace the Config
  // that the references above point into.
  const MatrixCellKey cell{rowChannels[size_t(i)], columnChannels[size_t(j)]};
  setHoveredCell(cell);
  scrollCellIntoView(cell);
}

// Margins are measured from the cell's centre. With rows of 24 px and a header of 20 px the
// vertical margin is 34: 12 to the cell's edge, 20 for the header and 2 to spare.
void CrosspointMatrixView::scrollCellIntoView(MatrixCellKey cell) {
  QScrollArea* area = enclosingScrollArea();
  const QRectF rect = matrixCellRect(config_, cell);
  if (!area || rect.isEmpty()) return;
  // Clear of the pinned header above it.
  area->ensureVisible(int(rect.center().x()), int(rect.center().y()), int(rect.width() / 2) + 2,
                      int(rect.height() / 2 + config_.headerHeight) + 2);
}

void CrosspointMatrixView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The keys act on the marked cell: it is in sight when they arrive.
  if (!hoveredCell_) moveKeyboardCell(0, 0);
  else if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
    scrollCellIntoView(*hoveredCell_);
}

void CrosspointMatrixView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // The gain pop-over takes the keys for a while: the cell stays marked.
  if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason || mixPopoverCell_)
    return;
  // A mark the mouse still holds, by a drag or by resting on the view, outlives the loss of focus;
  // one left by the keys alone is cleared.
  if (!drag_ && !underMouse()) setHoveredCell(std::nullopt);
}

// Example: 8 columns of 40 px with 4 available give a block 160 px wide. Negative counts are taken
// as 0, which gives no hand. The shape is compared first, so a plain move does not set the cursor
// again.
void CrosspointMatrixView::updateCursor(QPointF point) {
  // The pointing hand over the block of available cells of an enabled grid.
  const double columns = std::min<double>(double(config_.columnChannels.size()),
                                          std::max(config_.availableColumnCount, 0));
  const double rows = std::min<double>(double(config_.rowChannels.size()), std::max(config_.availableRowCount, 0));
  const QRectF block(0, config_.headerHeight, config_.cellWidth * columns, config_.rowHeight * rows);
  const bool hand = config_.isEnabled && columns > 0 && rows > 0 && block.contains(point);
  if (hand && cursor().shape() != Qt::PointingHandCursor) {
    setCursor(Qt::PointingHandCursor);
  } else if (!hand && testAttribute(Qt::WA_SetCursor)) {
    unsetCursor();
  }
}

void CrosspointMatrixView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // Rectangle by rectangle: a levels-only change dirties scattered cells
  // whose bounding box may be the whole grid.
  const QRegion& region = event->region();
  if (region.rectCount() == 1) {
    paintArea(painter, region.boundingRect());
    return;
  }
  for (const QRect& rect : region) {
    // The rectangles of a QRegion do not overlap, so with this clip each pixel is painted in one
    // pass only. Without it a cell reaching over the edge would paint into its neighbour, and the
    // translucent glow could be laid on twice.
    painter.setClipRect(rect);
    paintArea(painter, rect);
  }
}

// Paints one dirty rectangle back to front: background, cells, hover ring, header. The background
// comes first because the widget promises opaque painting and Qt clears nothing, also beyond the
// last row or column.
void CrosspointMatrixView::paintArea(QPainter& painter, const QRectF& dirty) {
  painter.fillRect(dirty, ViewPalette::background());
  const auto& rows = config_.rowChannels;
  const auto& columns = config_.columnChannels;
  const MatrixIndexRange columnRange = matrixColumnsIn(config_, dirty);
  const QPen gridPen(ViewPalette::hairline(), 0.5);

  const MatrixIndexRange rowRange = matrixRowsIn(config_, dirty);
  if (!rows.empty() && !columns.empty() && !rowRange.isEmpty() && !columnRange.isEmpty()) {
    // In passes, so the painter's state changes a few times per paint
    // rather than per cell: fills, then the grid lines over them, then the
    // markers and the hover ring (both inside their cells) antialiased.
    const auto cellRect = [&](int i, int j) {
      return QRectF(config_.cellWidth * j, config_.headerHeight + config_.rowHeight * i, config_.cellWidth,
                    config_.rowHeight);
    };
    for (int i = rowRange.first; i <= rowRange.last; ++i) {
      for (int j = columnRange.first; j <= columnRange.last; ++j) {
        // The lists are indexed by position, but the colour functions take channel numbers, hence
        // rows[i] and columns[j].
        painter.fillRect(cellRect(i, j), matrixCellFill(config_, rows[size_t(i)], columns[size_t(j)], hoveredCell_));
      }
    }
    painter.setPen(gridPen);
    painter.setBrush(Qt::NoBrush);
    for (int i = rowRange.first; i <= rowRange.last; ++i) {
      for (int j = columnRange.first; j <= columnRange.last; ++j) strokeGridLine(painter, cellRect(i, j));
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = rowRange.first; i <= rowRange.last; ++i) {
      for (int j = columnRange.first; j <= columnRange.last; ++j) {
        const auto marker = matrixMarkerColor(config_, rows[size_t(i)], columns[size_t(j)]);
        if (!marker) continue;
        painter.setBrush(*marker);
        // An 8 px square about the centre: a 40 x 24 cell at (40, 20) has its centre at (60, 32),
        // so the marker runs from (56, 28) to (64, 36).
        painter.drawRoundedRect(QRectF(cellRect(i, j).center() - QPointF(4, 4), QSizeF(8, 8)), 2, 2);
      }
    }
    painter.restore();
    if (hoveredCell_ && config_.isEnabled && isMatrixCellInRange(config_, hoveredCell_->row, hoveredCell_->column)) {
      const QRectF hovered = matrixCellRect(config_, *hoveredCell_);
      if (!hovered.isEmpty() && hovered.intersects(dirty)) paintHoverRing(painter, hovered);
    }
  }

  // Only columns matter here: a grid without rows skips the cells above but still gets its header.
  if (columns.empty() || columnRange.isEmpty()) return;
  // Drawn after the cells: the header covers the rows scrolled under it.
  const double headerTop = stickyHeaderY();
  if (!QRectF(dirty).intersects(QRectF(0, headerTop, width(), config_.headerHeight))) return;
  painter.setFont(ViewFonts::monoSmall());
  for (int j = columnRange.first; j <= columnRange.last; ++j) {
    const int column = columns[size_t(j)];
    const bool inRange = column <= config_.availableColumnCount;
    const QRectF cell(config_.cellWidth * j, headerTop, config_.cellWidth, config_.headerHeight);
    painter.fillRect(cell, inRange ? ViewPalette::headerBand() : ViewPalette::deepPanel());
    painter.setPen(gridPen);
    painter.setBrush(Qt::NoBrush);
    strokeGridLine(painter, cell);
    painter.setPen(inRange ? ViewPalette::primaryText() : ViewPalette::dimText());
    painter.drawText(cell, Qt::AlignCenter, QString::number(column));
  }
}

void CrosspointMatrixView::mouseMoveEvent(QMouseEvent* event) {
  updateCursor(event->position());
  if (event->buttons() != Qt::NoButton) {
    // A move with a button held is a drag step, never hover.
    if (!config_.isEnabled || !drag_ || !(event->buttons() & Qt::LeftButton)) return;
    lastDragGlobal_ = event->globalPosition();
    paintDrag(event->position());
    // drag_ is tested again because the callbacks run by paintDrag may have ended the drag.
    // autoscroll already makes the first step here; the timer goes on from it while the pointer
    // rests.
    if (drag_ && autoscroll(*lastDragGlobal_)) {
      startAutoscroll();
    } else {
      stopAutoscroll();
    }
    return;
  }
  // An inactive window shows no hover, so passing over it on the way elsewhere changes nothing.
  if (!window()->isActiveWindow()) return;
  const QPointF point = event->position();
  // cellAt does not know of the pinned header, so the band is excluded here; otherwise the cell
  // hidden under it would light up.
  setHoveredCell(inStickyHeaderBand(point.y()) ? std::nullopt : cellAt(config_, point));
}

void CrosspointMatrixView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (drag_ || !hoveredCell_) return;  // during a drag the hover stays on the painted cell
  setHoveredCell(std::nullopt);
}

// A right press, or a left one with Control, opens or closes the pop-over; a plain left press
// toggles the cell and starts a drag. Over the header band or in a disabled grid there is no cell,
// and the press only closes the pop-over.
void CrosspointMatrixView::mousePressEvent(QMouseEvent* event) {
  const QPointF point = event->position();
  const bool secondary = event->button() == Qt::RightButton ||
                         (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier));
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  std::optional<MatrixCellKey> cell;
  if (config_.isEnabled && !inStickyHeaderBand(point.y())) cell = cellAt(config_, point);
  if (secondary) {
    if (cell) {
      showMixPopover(*cell);
    } else {
      closeMixPopover();  // a press outside the pop-over always closes it
    }
    return;
  }
  closeMixPopover();
  if (!cell) return;
  const auto anchor = matrixGridIndex(config_, point);
  if (!anchor) return;
  // The direction is read before onToggle changes the patch: starting on a patched cell makes the
  // whole drag remove, on an empty one add. The anchor is kept as indices, which
  // dragConstraintLine needs.
  drag_ = DragState{matrixMixValue(config_, cell->row, cell->column) ? DragDirection::remove : DragDirection::add,
                    *cell, point, int(anchor->row), int(anchor->column)};
  const auto onToggle = config_.onToggle;
  onToggle(cell->row, cell->column);  // the first cell toggles at once, on the press
}

void CrosspointMatrixView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) endDrag();
}

void CrosspointMatrixView::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();  // the right press already acted; no menu, and none from a parent
}

// Visits the cells between the last drag point and this one, toggles those that need it and moves
// the hover to the last cell reached. Mouse moves and autoscroll ticks both come through here.
void CrosspointMatrixView::paintDrag(QPointF point) {
  if (!drag_ || !hasMatrixCells(config_)) return;
  QPointF from = drag_->lastLocation;
  QPointF to = point;
  if (const auto line =
          dragConstraintLine(config_, MatrixGridIndex{drag_->anchorRow, drag_->anchorColumn}, point)) {
    // Both ends are projected on the line that holds now. lastLocation keeps the raw point, so
    // when the pointer swings from a row to a diagonal the next stretch starts on the new line,
    // not on the old one.
    from = projectOntoLine(*line, from);
    to = projectOntoLine(*line, to);
  }
  // Sampled every half cell (at least every pixel): a fast move skips no
  // cell. Bounded so that absurd geometry cannot spin here.
  const double step = std::max(std::min(config_.cellWidth, config_.rowHeight) * 0.5, 1.0);
  const double span = std::max(std::abs(to.x() - from.x()), std::abs(to.y() - from.y()));
  const int samples = int(std::clamp(std::ceil(span / step), 1.0, double(1 << 20)));
  MatrixCellKey last = drag_->lastVisitedCell;
  const DragDirection direction = drag_->direction;
  // Starts at 1, as the point at 0 was handled by the previous call or by the press.
  for (int k = 1; k <= samples; ++k) {
    const double t = double(k) / samples;
    const auto cell = cellAt(config_, from + (to - from) * t);
    if (!cell || *cell == last) continue;
    // Set before the patch test, so a cell that needs no toggle still counts as visited and takes
    // the hover.
    last = *cell;
    if (config_.mode == Mode::receive) {
      const bool patched = config_.receiveMixes.contains(*cell);
      // Skips cells already in the wanted state: patched ones while adding, empty ones while
      // removing. receiveMixes is read afresh for each cell, so a Config assigned by the last
      // onToggle counts. Transmit has no such test and toggles each cell it enters.
      if (patched == (direction == DragDirection::add)) continue;
    }
    const auto onToggle = config_.onToggle;
    onToggle(cell->row, cell->column);
  }
  // The loop worked on copies; they are written back only if the drag outlived the callbacks.
  if (drag_) {
    drag_->lastVisitedCell = last;
    drag_->lastLocation = point;
  }
  setHoveredCell(last);
}

// Scrolls by as far as the pointer lies outside the viewport, and returns whether a bar really
// moved. False at the end of the range is what lets the callers stop the timer.
bool CrosspointMatrixView::autoscroll(QPointF globalPoint) {
  QScrollArea* area = enclosingScrollArea();
  if (!area) return false;
  const QWidget* viewport = area->viewport();
  const QPointF local = viewport->mapFromGlobal(globalPoint);
  const auto overshoot = [](double position, int extent) {
    if (position < 0) return int(std::floor(position));
    // The last pixel inside is extent - 1, hence the + 1: in a viewport of 300 px, 299 gives 0,
    // 300 gives 1 and 304.5 gives 6. On the other side -0.5 gives -1.
    if (position >= extent) return int(std::ceil(position - extent + 1));
    return 0;
  };
  const int dx = overshoot(local.x(), viewport->width());
  const int dy = overshoot(local.y(), viewport->height());
  if (dx == 0 && dy == 0) return false;
  QScrollBar* horizontal = area->horizontalScrollBar();
  QScrollBar* vertical = area->verticalScrollBar();
  const int oldX = horizontal->value();
  const int oldY = vertical->value();
  horizontal->setValue(oldX + dx);  // the bars clamp to their range
  vertical->setValue(oldY + dy);
  return horizontal->value() != oldX || vertical->value() != oldY;
}

void CrosspointMatrixView::startAutoscroll() {
  // A running timer is kept: restarting it on each mouse move would keep pushing its next tick
  // away.
  if (autoscrollTimer_) return;
  // The handle is the view's own: the timer dies with the view and never
  // fires after it.
  autoscrollTimer_ = scheduler_.repeating(kAutoscrollInterval, [this] { autoscrollTick(); });
}

void CrosspointMatrixView::stopAutoscroll() { autoscrollTimer_.reset(); }

// Keeps a drag going while the pointer rests outside the viewport and sends no moves. It scrolls
// first and maps the global point afterwards, so paintDrag gets the place now under the pointer.
void CrosspointMatrixView::autoscrollTick() {
  if (!drag_ || !lastDragGlobal_) {
    stopAutoscroll();  // ends this timer from inside its own callback: nothing after
    return;
  }
  const bool moved = autoscroll(*lastDragGlobal_);
  // The view moved under the pointer: where it now points, in view terms.
  paintDrag(mapFromGlobal(*lastDragGlobal_));
  if (!moved) stopAutoscroll();
}

void CrosspointMatrixView::endDrag() {
  drag_.reset();
  lastDragGlobal_.reset();
  stopAutoscroll();
}

// Opens the gain pop-over for a cell, patched or not, replacing any open one. An empty cell starts
// at a mix of 10, which is a linear gain of 1 or 0 dB.
void CrosspointMatrixView::showMixPopover(MatrixCellKey cell) {
  if (mixPopover_) {
    // Read before closeMixPopover, which clears mixPopoverCell_.
    const bool sameCell = mixPopover_->isVisible() && mixPopoverCell_ == cell;
    closeMixPopover();
    if (sameCell) return;  // a second right-click on the cell closes its pop-over
  }
  const int row = cell.row;
  const int column = cell.column;
  const auto mix = matrixMixValue(config_, row, column);
  const bool transmit = config_.mode == Mode::transmit;
  // Finite or not, a stored mix is what the pop-over starts from; the
  // slider clamps it.
  auto* controller = new MatrixMixPopoverController();
  MixPopoverContainerView* content = controller->loadView();
  controller->configure(mix.has_value(), transmit ? QStringLiteral("Adjust Output Level")
                                                  : QStringLiteral("Adjust Input Level"),
                        mix.value_or(10.0));
  // The callbacks hold a guarded pointer and the channel numbers, not the Config, so they go quiet
  // once the view is gone and use whatever Config is current when they run.
  QPointer<CrosspointMatrixView> self(this);
  controller->onChange = [self, row, column](double value) {
    if (!self) return;
    const auto onSetMix = self->config_.onSetMix;
    onSetMix(row, column, value);
  };
  controller->onRemove = [self, row, column] {
    if (!self) return;
    const auto onRemove = self->config_.onRemoveReceive;
    onRemove(row, column);
    // Tested again, since onRemove may have destroyed the view.
    if (self) self->closeMixPopover();
  };
  auto* popover = new MatrixPopoverWindow(content);
  popover->setExemptWidget(this);  // presses here are the view's to judge
  QPointer<MatrixPopoverWindow> weakPopover(popover);
  popover->onClose = [self, weakPopover] {
    // Only the pop-over that is still current may clear the state; a late close of a replaced one
    // must not forget its successor.
    if (!self || self->mixPopover_ != weakPopover) return;
    self->mixPopover_ = nullptr;
    self->mixPopoverCell_.reset();
  };
  mixPopover_ = popover;
  // Set before the focus moves to the slider, because focusOutEvent looks at it to keep the cell
  // marked.
  mixPopoverCell_ = cell;
  mixPopoverController_ = controller;
  const QRectF anchor = matrixCellRect(config_, cell);
  popover->showBelow(QRect(mapToGlobal(anchor.topLeft().toPoint()), anchor.size().toSize()));
  controller->slider()->setFocus(Qt::PopupFocusReason);
}

// The members are cleared before closePopover, so the onClose it may trigger finds another current
// pop-over, or none, and returns. Calling this with nothing open does nothing.
void CrosspointMatrixView::closeMixPopover() {
  if (!mixPopover_) return;
  MatrixPopoverWindow* popover = mixPopover_;
  mixPopover_ = nullptr;
  mixPopoverCell_.reset();
  popover->closePopover();
}

}  // namespace ardvex::ui
