#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"

#include <algorithm>
#include <cmath>

#include <QScrollBar>
#include <QWheelEvent>

#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixWheelStep.h"

namespace ardvex::ui {
namespace {

constexpr double kOffsetSlack = 0.5;  // px; smaller moves are not exchanged

CrosspointMatrixView::Config matrixConfig(const MatrixScrollViewRenderer::Fields& fields) {
  CrosspointMatrixView::Config config;
  config.mode = fields.mode;
  config.rowChannels = fields.rowChannels;
  config.columnChannels = fields.columnChannels;
  config.cellWidth = fields.cellWidth;
  config.rowHeight = fields.rowHeight;
  config.headerHeight = fields.headerHeight;
  config.isEnabled = fields.isEnabled;
  config.isLive = fields.isLive;
  config.availableColumnCount = fields.availableColumnCount;
  config.availableRowCount = fields.availableRowCount;
  config.receiveMixes = fields.receiveMixes;
  config.otherConnectionMixCells = fields.otherConnectionMixCells;
  config.transmitSourcesByOutput = fields.transmitSourcesByOutput;
  config.transmitGainsByOutput = fields.transmitGainsByOutput;
  config.onToggle = fields.onToggle;
  config.onRequestMix = fields.onRequestMix;
  config.onSetMix = fields.onSetMix;
  config.onRemoveReceive = fields.onRemoveReceive;
  // The page's hovered cell, written only when it changes: a mouse move
  // within one cell starts no page update.
  config.onHover = [hovered = fields.hoveredCell](std::optional<MatrixCellKey> cell) {
    if (hovered.get() != cell) hovered.set(cell);
  };
  return config;
}

}  // namespace

MatrixScrollViewRenderer::MatrixScrollViewRenderer(platform::Scheduler& scheduler, QWidget* parent)
    : QScrollArea(parent), matrix_(new CrosspointMatrixView(scheduler)) {
  setFrameShape(QFrame::NoFrame);
  // Not a stop of Tab: the matrix is. A focused area would take the keys
  // with nothing to show for them, and Tab on from it would scroll to the
  // middle of the matrix, away from its keyboard cell.
  setFocusPolicy(Qt::NoFocus);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setWidgetResizable(false);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  viewport()->setAutoFillBackground(false);  // the matrix paints every pixel it covers
  setWidget(matrix_);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MatrixScrollViewRenderer::userScrolled);
}

MatrixScrollViewRenderer::~MatrixScrollViewRenderer() = default;

void MatrixScrollViewRenderer::applyUpdate(const Fields& fields) {
  if (holding_) {
    pendingMatrixRoot_ = fields;  // the latest wins when the drag ends
    return;
  }
  pendingMatrixRoot_.reset();
  apply(fields);
}

void MatrixScrollViewRenderer::holdUpdates(bool hold) {
  holding_ = hold;
  if (hold || !pendingMatrixRoot_) return;
  const Fields pending = std::move(*pendingMatrixRoot_);
  pendingMatrixRoot_.reset();
  apply(pending);
}

void MatrixScrollViewRenderer::apply(const Fields& fields) {
  parent_ = fields;
  matrix_->setConfig(matrixConfig(fields));
  // The page took the hover away (the pointer went to another pane).
  if (!fields.hoveredCell.get() && matrix_->hoveredCell()) matrix_->clearHoveredCellSilently();
  matrix_->resize(matrixContentSize(matrix_->config()));

  const double maximum = std::max(double(matrix_->height() - viewport()->height()), 0.0);
  const double offset = fields.verticalOffset.get();
  const double target = std::isnan(offset) ? 0.0 : std::clamp(offset, 0.0, maximum);
  if (!(std::abs(offset - target) <= kOffsetSlack)) fields.verticalOffset.set(target);
  QScrollBar* bar = verticalScrollBar();
  if (std::abs(bar->value() - target) > kOffsetSlack) {
    isApplyingExternalScroll_ = true;  // no echo into the binding
    bar->setValue(int(std::lround(target)));
    isApplyingExternalScroll_ = false;
  }
}

void MatrixScrollViewRenderer::wheelEvent(QWheelEvent* event) {
  const auto& config = matrix_->config();
  const QPoint delta = matrixWheelPixels(*event, QSizeF(config.cellWidth, config.rowHeight)).toPoint();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
  verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
  event->accept();
}

bool MatrixScrollViewRenderer::focusNextPrevChild(bool next) { return QAbstractScrollArea::focusNextPrevChild(next); }

void MatrixScrollViewRenderer::userScrolled(int value) {
  if (isApplyingExternalScroll_) return;
  const double offset = parent_.verticalOffset.get();
  if (!(std::abs(offset - value) <= kOffsetSlack)) parent_.verticalOffset.set(double(value));
}

}  // namespace ardvex::ui
