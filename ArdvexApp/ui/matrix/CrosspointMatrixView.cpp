#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"

#include <QScrollArea>

#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"

namespace ardvex::ui {

CrosspointMatrixView::CrosspointMatrixView(platform::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {}
CrosspointMatrixView::~CrosspointMatrixView() = default;
bool operator==(const CrosspointMatrixView::Config&, const CrosspointMatrixView::Config&) { return false; }
void CrosspointMatrixView::setConfig(Config config) { config_ = std::move(config); }
void CrosspointMatrixView::clearHoveredCellSilently() {}
QWidget* CrosspointMatrixView::mixPopoverWindow() const { return nullptr; }
QSize CrosspointMatrixView::sizeHint() const { return matrixContentSize(config_); }
bool CrosspointMatrixView::event(QEvent* event) { return QWidget::event(event); }
void CrosspointMatrixView::paintEvent(QPaintEvent*) {}
void CrosspointMatrixView::mouseMoveEvent(QMouseEvent*) {}
void CrosspointMatrixView::mousePressEvent(QMouseEvent*) {}
void CrosspointMatrixView::mouseReleaseEvent(QMouseEvent*) {}
void CrosspointMatrixView::leaveEvent(QEvent*) {}
void CrosspointMatrixView::contextMenuEvent(QContextMenuEvent*) {}
void CrosspointMatrixView::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

}  // namespace ardvex::ui
