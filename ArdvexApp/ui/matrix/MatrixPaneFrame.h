#pragma once

#include <functional>

#include <QWidget>

namespace ardvex::ui {

// The third pane of both pages: the toolbar strip over the matrix area, on
// the pane colour, in a rounded frame outlined by a hairline. It adopts
// the two widgets it is given and tells its owner when the matrix area's
// width changes (the matrix's cell width follows it). GUI thread.
class MatrixPaneFrame : public QWidget {
 public:
  MatrixPaneFrame(QWidget* toolbar, QWidget* matrixArea, QWidget* parent = nullptr);

  QWidget& matrixArea() const { return *matrixArea_; }
  std::function<void()> onMatrixAreaResized = [] {};

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* matrixArea_;
};

}  // namespace ardvex::ui
