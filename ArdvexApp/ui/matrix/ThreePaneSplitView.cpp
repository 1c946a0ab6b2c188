/*
 * Lays out a connections pane, a labels card and a matrix pane side by side and lets the user drag
 * the border between the last two. An update enters through applyLabelsPane and applySplit, which
 * fill the labels panel's record and config_; the current widths, not the stored ones, then drive
 * layoutPanes. That method runs the pure function layoutThreePanes, places the children and
 * reports the settled widths through the callbacks in config_. Mouse events change the labels
 * width through the same layout, and activeDivider_ marks a drag, during which stored widths and
 * matrix roots must wait.
 */
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"

#include <algorithm>
#include <cmath>

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"

namespace ardvex::ui {

namespace {
// Pane floors after scaling: below these a pane stops shrinking and the
// split overflows to the right instead.
constexpr double kConnectionsFloor = 166;
// Smallest labels width once the page's minimum has been scaled down.
constexpr double kLabelsFloor = 144;
constexpr double kMatrixFloor = 160;
constexpr double kMaxPaneWidth = 10'000;
// Width changes a page need not hear about, or send back.
constexpr double kWidthTolerance = 0.5;

// The line sits a quarter pixel past a whole one so that its half-pixel pen fills exactly the
// first half of that pixel. A divider from 627 to 634 has its centre at 630.5, the line at 630.25,
// and ink from 630 to 630.5. The negated tests also turn away NaN sizes.
void drawPaneDivider(QPainter& painter, const QRectF& rect) {
  if (!(rect.width() > 0) || !(rect.height() > 0)) return;
  painter.fillRect(rect, ViewPalette::background());
  const double x = std::floor(rect.center().x()) + 0.25;
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  painter.drawLine(QPointF(x, rect.top()), QPointF(x, rect.bottom()));
}
// The width write-back: the page's stored width is rewritten only when it
// differs by more than 0.5 px, so sub-pixel jitter stores nothing.
std::function<void(double)> writeBackWidth(const Binding<double>& binding) {
  // The binding is captured by value, so the callback may outlive the fields it came from. The
  // stored width is read at call time, not when the callback is made.
  return [binding](double width) {
    if (std::abs(binding.get() - width) > kWidthTolerance) binding.set(width);
  };
}
}  // namespace

// The finite test must come first: NaN compares false with both bounds and would pass through
// std::clamp unchanged. A result of 0 is still usable, because the layout raises the labels width
// to its floor.
double clampPaneWidth(double width) {
  if (!std::isfinite(width)) return 0;
  return std::clamp(width, 0.0, kMaxPaneWidth);
}

// Works out the frames from the view's size and the wanted labels width alone. With minimums 360,
// 260 and 420, gap 7 and a width of 1200, the scale is 1, the labels pane may reach 1200 - 360 -
// 420 - 14 = 406, and a wanted 500 becomes 406. The matrix then starts at 780 and is 420 wide.
std::optional<ThreePaneLayout> layoutThreePanes(double width, double height, const ThreePaneMinimums& minimums,
                                                double labelsWidth) {
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  const double gap = minimums.gap;
  const double sum = minimums.minConnectionsWidth + minimums.minLabelsWidth + minimums.minMatrixWidth + 2 * gap;
  // Minimums only ever shrink: the scale stops at 1, and a sum that is not positive counts as 1
  // instead of being divided by.
  const double scale = sum > 0 ? std::min(width / sum, 1.0) : 1.0;
  ThreePaneLayout layout;
  layout.connectionsWidth = std::max(std::floor(minimums.minConnectionsWidth * scale), kConnectionsFloor);
  const double labelsFloor = std::max(std::floor(minimums.minLabelsWidth * scale), kLabelsFloor);
  const double matrixFloor = std::max(std::floor(minimums.minMatrixWidth * scale), kMatrixFloor);
  const double room = width - layout.connectionsWidth - matrixFloor - 2 * gap;
  // When the room is smaller than the labels floor, the labels floor wins and the matrix gives
  // way. At width 800 with the minimums above, the panes scale to 273, 197 and 318, the room is
  // 195, the labels take 197 and the matrix is left 316.
  const double upper = std::max(room, labelsFloor);
  layout.labelsWidth = std::min(upper, std::max(labelsWidth, labelsFloor));
  layout.connections = QRectF(0, 0, layout.connectionsWidth, height);
  layout.labels = QRectF(layout.connectionsWidth + gap, 0, layout.labelsWidth, height);
  const double matrixX = layout.connectionsWidth + gap + layout.labelsWidth + gap;
  layout.matrix = QRectF(matrixX, 0, std::max(width - matrixX, 0.0), height);
  return layout;
}

// The two callbacks are left out because std::function objects cannot be compared with each other.
bool operator==(const ThreePaneSplitView::Config& a, const ThreePaneSplitView::Config& b) {
  return a.connectionsWidth == b.connectionsWidth && a.labelsWidth == b.labelsWidth && a.totalWidth == b.totalWidth &&
         a.gap == b.gap && a.minConnectionsWidth == b.minConnectionsWidth && a.minLabelsWidth == b.minLabelsWidth &&
         a.minMatrixWidth == b.minMatrixWidth;
}

// The width members are initialised from config_, so config_ must stay declared before them in the
// class.
ThreePaneSplitView::ThreePaneSplitView(QWidget* connectionsPanel, double labelsWidth, double minConnectionsWidth,
                                       double minLabelsWidth, QWidget* parent)
    : QWidget(parent),
      connectionsPanel_(connectionsPanel),
      labelsCard_(new ChannelLabelsCardView),
      config_{.connectionsWidth = 420,
              .labelsWidth = labelsWidth,
              .minConnectionsWidth = minConnectionsWidth,
              .minLabelsWidth = minLabelsWidth,
              .minMatrixWidth = 420},
      currentConnectionsWidth_(config_.connectionsWidth),
      currentLabelsWidth_(config_.labelsWidth),
      dragStartConnectionsWidth_(config_.connectionsWidth),
      dragStartLabelsWidth_(config_.labelsWidth) {
  // The gaps stay transparent: the page's backdrop shows through them.
  setAttribute(Qt::WA_NoSystemBackground);
  // Without tracking, move events come only while a button is down, and the cursor could not
  // change over the divider.
  setMouseTracking(true);
  // Parenting hands both widgets to Qt's ownership, so the destructor has nothing to delete.
  connectionsPanel_->setParent(this);
  labelsCard_->setParent(this);
}

ThreePaneSplitView::~ThreePaneSplitView() = default;

// Takes ownership of the pane; null just removes the old one. The early return matters, since
// adopting the current pane again would delete it. The new pane gets the frame of the last layout
// and an explicit show, because a child added to a visible parent stays hidden.
void ThreePaneSplitView::setMatrixPane(QWidget* pane) {
  if (pane == matrixPane_) return;
  delete matrixPane_;
  matrixPane_ = pane;
  if (!pane) return;
  pane->setParent(this);
  pane->setGeometry(matrixFrame_);
  pane->show();
}

// The one source for painting, hit testing and the cursor. Widths 360 and 260 with gap 7 give a
// strip from x 627 to 634 over the full height.
QRectF ThreePaneSplitView::labelsDividerRect() const {
  return QRectF(currentConnectionsWidth_ + config_.gap + currentLabelsWidth_, 0, config_.gap, height());
}

// Settles the current widths, moves the panes, then reports. With no usable size it returns early,
// leaving frames and widths alone and reporting nothing.
void ThreePaneSplitView::layoutPanes() {
  const ThreePaneMinimums minimums{config_.gap, config_.minConnectionsWidth, config_.minLabelsWidth,
                                   config_.minMatrixWidth};
  const std::optional<ThreePaneLayout> layout = layoutThreePanes(width(), height(), minimums, currentLabelsWidth_);
  if (!layout) return;
  // Read before the widths change, so the strip the divider leaves is repainted too.
  const QRectF oldDivider = labelsDividerRect();
  currentConnectionsWidth_ = layout->connectionsWidth;
  currentLabelsWidth_ = layout->labelsWidth;
  connectionsPanel_->setGeometry(layout->connections.toRect());
  labelsCard_->setGeometry(layout->labels.toRect());
  matrixFrame_ = layout->matrix.toRect();
  if (matrixPane_) matrixPane_->setGeometry(matrixFrame_);
  const QRectF divider = labelsDividerRect();
  if (divider != oldDivider) {
    update(oldDivider.toAlignedRect());
    update(divider.toAlignedRect());
  }
  // The divider may have moved under a pointer that stands still, which sends no move event.
  refreshCursor();
  if (activeDivider_) return;
  config_.onConnectionsWidthChange(currentConnectionsWidth_);
  config_.onLabelsWidthChange(currentLabelsWidth_);
}

void ThreePaneSplitView::applyLabelsPane(const SharedFields& fields, bool receivePage,
                                         std::function<void()> onImportFromSource,
                                         std::map<int, QString> advertisedLabels) {
  labelsCard_->setTitle(QStringLiteral("Channels"));
  labelsCard_->setToolbarHeight(fields.toolbarHeight);
  labelsCard_->setOnImportFromSource(std::move(onImportFromSource));
  labelsCard_->setImportButtonShown(receivePage);

  ChannelLabelsPanelView::Config config;
  // The scope stays empty with no selection; a different scope makes the panel end an open edit.
  if (fields.selectedConnectionID) config.scopeID = QString::fromStdString(fields.selectedConnectionID->uuidString());
  config.kind = receivePage ? ChannelLabelsPanelView::Kind::receive : ChannelLabelsPanelView::Kind::transmit;
  config.channels = fields.channels;
  config.labels = fields.labels;
  config.advertisedLabels = std::move(advertisedLabels);
  config.levels = fields.levels;
  config.rowHeight = fields.rowHeight;
  config.headerHeight = fields.headerHeight;
  config.verticalOffset = fields.verticalOffset;
  config.hoveredRow = fields.hoveredRow;
  config.isLive = fields.isLive;
  config.availableRowCount = fields.availableRowCount;
  config.onClearMatrixHover = fields.onClearMatrixHover;
  config.onLabelChange = fields.onLabelChange;
  config.onVerticalOffsetChange = fields.onVerticalOffsetChange;
  config.isLocked = fields.isLocked;
  labelsCard_->labelsPanel().setConfig(std::move(config));
}

void ThreePaneSplitView::applySplit(const SharedFields& fields, double minConnectionsWidth, double minLabelsWidth,
                                    double minMatrixWidth) {
  // Stored widths come from a settings store that may hold anything.
  config_.connectionsWidth = clampPaneWidth(fields.connectionsWidth.get());
  config_.labelsWidth = clampPaneWidth(fields.labelsWidth.get());
  config_.totalWidth = fields.totalWidth;
  config_.gap = fields.gap;
  config_.minConnectionsWidth = minConnectionsWidth;
  config_.minLabelsWidth = minLabelsWidth;
  config_.minMatrixWidth = minMatrixWidth;
  // The callbacks are renewed before any layout below, so its reports reach the bindings of this
  // update.
  config_.onConnectionsWidthChange = writeBackWidth(fields.connectionsWidth);
  config_.onLabelsWidthChange = writeBackWidth(fields.labelsWidth);
  if (fields.matrix) {
    if (activeDivider_) {
      // A later root replaces the parked one, so only the newest runs on release.
      pendingMatrixRoot_ = fields.matrix;
    } else {
      pendingMatrixRoot_ = nullptr;
      fields.matrix();
    }
  }
  // The first update takes the stored widths as they are. Later ones follow only a real change,
  // and none while dragging, where an older stored width would pull the divider back from the
  // pointer.
  if (!didInitializeWidths_) {
    currentConnectionsWidth_ = config_.connectionsWidth;
    currentLabelsWidth_ = config_.labelsWidth;
    didInitializeWidths_ = true;
  } else if (!activeDivider_) {
    if (std::abs(config_.connectionsWidth - currentConnectionsWidth_) > kWidthTolerance) {
      currentConnectionsWidth_ = config_.connectionsWidth;
    }
    if (std::abs(config_.labelsWidth - currentLabelsWidth_) > kWidthTolerance) {
      currentLabelsWidth_ = config_.labelsWidth;
    }
  }
  // Nothing is repainted here: the divider is this view's only paint and
  // moves only with a layout, which repaints it; the panes repaint
  // themselves. Page rebuilds at meter rate thus paint no pixel of the split.
  if (layoutSignature() == lastLayoutSignature_) return;
  layoutPanes();
  // Taken after the layout, so the widths it settled on are no change
  // when the page stores them and sends them back.
  lastLayoutSignature_ = layoutSignature();
}

// Starts out empty in lastLayoutSignature_, so the first update always lays out. The widget's size
// is not part of it because resizeEvent lays out by itself.
std::vector<double> ThreePaneSplitView::layoutSignature() const {
  return {currentConnectionsWidth_, currentLabelsWidth_,         config_.totalWidth,    config_.gap,
          config_.minConnectionsWidth, config_.minLabelsWidth, config_.minMatrixWidth};
}

void ThreePaneSplitView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawPaneDivider(painter, labelsDividerRect());
}

void ThreePaneSplitView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPanes();
}

void ThreePaneSplitView::refreshCursor() {
  if (activeDivider_) {
    setCursor(Qt::SplitHCursor);
  } else if (underMouse() && labelsDividerRect().contains(mapFromGlobal(QCursor::pos()))) {
    setCursor(Qt::SplitHCursor);
  } else {
    unsetCursor();
  }
}

void ThreePaneSplitView::mousePressEvent(QMouseEvent* event) {
  const QPointF point = event->position();
  if (event->button() != Qt::LeftButton || !labelsDividerRect().contains(point)) {
    QWidget::mousePressEvent(event);
    return;
  }
  // Setting this first turns the following moves into a drag and silences the reports in
  // layoutPanes.
  activeDivider_ = ActiveDivider::labels;
  dragStartX_ = point.x();
  dragStartConnectionsWidth_ = currentConnectionsWidth_;
  dragStartLabelsWidth_ = currentLabelsWidth_;
  setCursor(Qt::SplitHCursor);
}

void ThreePaneSplitView::mouseMoveEvent(QMouseEvent* event) {
  if (!activeDivider_) {
    refreshCursor();
    QWidget::mouseMoveEvent(event);
    return;
  }
  // Measured from the start of the drag, not step by step, so clamping loses nothing. A drag from
  // x 630 at width 260 gives 330 at x 700, even after the pointer went far beyond the limit and
  // came back.
  currentLabelsWidth_ = dragStartLabelsWidth_ + (event->position().x() - dragStartX_);
  layoutPanes();
  // Reported after the layout, so the page stores the clamped width, not the raw one.
  config_.onLabelsWidthChange(currentLabelsWidth_);
}

void ThreePaneSplitView::mouseReleaseEvent(QMouseEvent* event) {
  if (!activeDivider_ || event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  // Must be cleared before the layout, which otherwise would not report.
  activeDivider_.reset();
  layoutPanes();
  // These reports also cover a layout that returned early for want of a usable size.
  config_.onConnectionsWidthChange(currentConnectionsWidth_);
  config_.onLabelsWidthChange(currentLabelsWidth_);
  if (pendingMatrixRoot_) {
    // Moved out and cleared before the call, so a root that leads back into this view does not
    // find itself still pending.
    std::function<void()> root = std::move(pendingMatrixRoot_);
    pendingMatrixRoot_ = nullptr;
    root();
  }
  refreshCursor();
}

void ThreePaneSplitView::leaveEvent(QEvent* event) {
  if (!activeDivider_) unsetCursor();
  QWidget::leaveEvent(event);
}

}  // namespace ardvex::ui
