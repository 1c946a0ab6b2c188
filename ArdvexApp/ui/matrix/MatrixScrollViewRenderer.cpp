#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"

#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"

namespace ardvex::ui {

MatrixScrollViewRenderer::MatrixScrollViewRenderer(platform::Scheduler& scheduler, QWidget* parent)
    : QScrollArea(parent), matrix_(new CrosspointMatrixView(scheduler)) {
  setWidget(matrix_);
}
MatrixScrollViewRenderer::~MatrixScrollViewRenderer() = default;
void MatrixScrollViewRenderer::applyUpdate(const Fields& fields) { parent_ = fields; }
void MatrixScrollViewRenderer::holdUpdates(bool hold) { holding_ = hold; }

}  // namespace ardvex::ui
