#pragma once

#include <climits>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QScrollArea>

#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixRenderer.h"
#include "ArdvexApp/ui/matrix/MatrixCellKey.h"
#include "platform/scheduler/Scheduler.h"

namespace ardvex::ui {

class CrosspointMatrixView;

// The matrix pane's scroll host: a QScrollArea (both bars always on and
// taking their own space, no frame, no background) holding one
// CrosspointMatrixView. Each update turns the page's fields (the "matrix
// root") into the view's Config and keeps two page values in step with the
// scroll area: the vertical offset, which the labels pane shares so that
// label rows and matrix rows scroll together, and the hovered cell. Both
// directions move only for changes above 0.5 px and write a binding only
// when its value changes, so a scroll or a mouse move starts no cycle of
// page updates. Horizontal scrolling is the user's alone. GUI thread.
class MatrixScrollViewRenderer : public QScrollArea {
 public:
  struct Fields {
    CrosspointMatrixRenderer::Mode mode = CrosspointMatrixRenderer::Mode::receive;
    std::vector<int> rowChannels;
    std::vector<int> columnChannels;
    double cellWidth = 24;
    double rowHeight = 24;
    double headerHeight = 28;
    bool isEnabled = true;
    bool isLive = true;
    int availableColumnCount = INT_MAX;
    int availableRowCount = INT_MAX;
    std::unordered_map<MatrixCellKey, double> receiveMixes;
    std::unordered_set<MatrixCellKey> otherConnectionMixCells;
    std::unordered_map<int, int> transmitSourcesByOutput;
    std::unordered_map<int, float> transmitGainsByOutput;
    // The page's offset in px from the top of the matrix, and its hovered
    // cell; the matrix's onHover is made from the latter.
    Binding<double> verticalOffset;
    Binding<std::optional<MatrixCellKey>> hoveredCell;
    std::function<void(int row, int column)> onToggle = [](int, int) {};
    std::function<void(int row, int column)> onRequestMix = [](int, int) {};
    std::function<void(int row, int column, double mix)> onSetMix = [](int, int, double) {};
    std::function<void(int row, int column)> onRemoveReceive = [](int, int) {};
  };

  // `scheduler` drives the matrix's autoscroll; it must outlive the host.
  explicit MatrixScrollViewRenderer(platform::Scheduler& scheduler, QWidget* parent = nullptr);
  ~MatrixScrollViewRenderer() override;

  // The update step: the Config, the hover taken away by the page, the
  // matrix's size, then the page's offset pulled into the scrollable range
  // and applied to the vertical bar. While updates are held (a divider
  // drag in the split view) the fields wait in `pendingMatrixRoot` and the
  // matrix is left alone; releasing applies the latest of them.
  void applyUpdate(const Fields& fields);
  void holdUpdates(bool hold);
  bool isHoldingUpdates() const { return holding_; }
  const std::optional<Fields>& pendingMatrixRoot() const { return pendingMatrixRoot_; }

  CrosspointMatrixView& matrix() const { return *matrix_; }

 protected:
  // By the pointer's pixels when the device gives them (touchpads), else a
  // row (or column) per wheel notch, as the labels panel beside it scrolls.
  void wheelEvent(QWheelEvent* event) override;
  // Tab moves on without the scroll area's own step, which would scroll to
  // the middle of the whole matrix (the last child it focused) as the keys
  // leave it; the matrix keeps its keyboard cell in sight itself.
  bool focusNextPrevChild(bool next) override;

 private:
  void apply(const Fields& fields);
  void userScrolled(int value);

  CrosspointMatrixView* matrix_;
  Fields parent_;
  std::optional<Fields> pendingMatrixRoot_;
  bool holding_ = false;
  bool isApplyingExternalScroll_ = false;
};

}  // namespace ardvex::ui
