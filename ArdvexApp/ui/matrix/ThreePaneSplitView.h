#pragma once

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QRect>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexApp/ui/controls/Binding.h"

namespace ardvex::ui {

class ChannelLabelsCardView;

// Where the three panes go in a split view W x H: the connections pane is
// its minimum scaled (never below 166), the labels pane keeps its width
// between its floor (144 after scaling) and what leaves the matrix its
// floor (160 after scaling); a view narrower than those floors overflows
// to the right. Widths in logical pixels.
struct ThreePaneLayout {
  double connectionsWidth = 0;
  double labelsWidth = 0;
  QRectF connections;
  QRectF labels;
  QRectF matrix;
};

struct ThreePaneMinimums {
  double gap = 7;
  double minConnectionsWidth = 0;
  double minLabelsWidth = 0;
  double minMatrixWidth = 0;
};

// None when W or H is not positive (or not finite): the panes keep their frames.
std::optional<ThreePaneLayout> layoutThreePanes(double width, double height, const ThreePaneMinimums& minimums,
                                                double labelsWidth);

// The stored widths are clamped to 0...10 000 (non-finite: 0) before they
// reach any geometry: a settings store can hold anything.
double clampPaneWidth(double width);

// The two pages' split views: connections panel, labels card and matrix
// pane side by side, `gap` apart, with a draggable divider in the gap
// between the labels card and the matrix (the other gap is no handle).
// Widths are reported to the page after each layout (not while dragging;
// the drag reports the labels width itself on every step and both widths
// twice on release). While dragging, updates keep the current widths and
// park the matrix root, applied on release. The split has no lock input:
// the divider moves while the interface is locked. GUI thread only.
class ThreePaneSplitView : public QWidget {
 public:
  enum class ActiveDivider { connections, labels };

  // The fields both pages hand over on every rebuild; each page's Fields
  // add their connections panel's own and the minimum widths.
  struct SharedFields {
    // The page's stored widths: read for the first layout and for changes
    // of more than 0.5 px; written back when the split's width differs
    // from the stored one by more than 0.5 px.
    Binding<double> connectionsWidth;
    Binding<double> labelsWidth;
    double totalWidth = 0;
    double gap = 7;
    std::optional<app::Uuid> selectedConnectionID;
    std::function<void(app::Uuid)> onSelectConnection = [](app::Uuid) {};
    bool connectionsCollapsed = false;
    std::vector<int> channels;
    std::map<int, QString> labels;
    std::map<int, float> levels;
    double rowHeight = 24;
    double headerHeight = 28;
    double toolbarHeight = 42;
    double verticalOffset = 0;
    std::optional<int> hoveredRow;
    bool isLive = false;
    int availableRowCount = INT_MAX;
    std::function<void()> onClearMatrixHover = [] {};
    std::function<void(int, const QString&)> onLabelChange = [](int, const QString&) {};
    std::function<void(double)> onVerticalOffsetChange = [](double) {};
    bool isLocked = false;
    // The matrix root: hands the page's matrix record to the matrix pane.
    // Run at once, or on release when it arrives during a divider drag.
    std::function<void()> matrix;
  };

  struct Config {
    double connectionsWidth = 420;
    double labelsWidth = 220;
    double totalWidth = 0;
    double gap = 7;
    double minConnectionsWidth = 330;
    double minLabelsWidth = 176;
    double minMatrixWidth = 420;
    std::function<void(double)> onConnectionsWidthChange = [](double) {};
    std::function<void(double)> onLabelsWidthChange = [](double) {};

    // Exact on the data fields; callbacks not compared.
    friend bool operator==(const Config& a, const Config& b);
  };

  ~ThreePaneSplitView() override;

  ChannelLabelsCardView& labelsCard() { return *labelsCard_; }
  // Adopts the page's matrix pane (a previous pane is deleted).
  void setMatrixPane(QWidget* pane);
  QWidget* matrixPane() const { return matrixPane_; }

  const Config& config() const { return config_; }
  double currentConnectionsWidth() const { return currentConnectionsWidth_; }
  double currentLabelsWidth() const { return currentLabelsWidth_; }
  std::optional<ActiveDivider> activeDivider() const { return activeDivider_; }
  bool hasPendingMatrixRoot() const { return static_cast<bool>(pendingMatrixRoot_); }
  QRectF labelsDividerRect() const;
  // Positions the panes and reports the widths (unless dragging).
  void layoutPanes();

 protected:
  // The record until the first update: widths 420 and `labelsWidth`, gap
  // 7, the page's minimums, a 420 px matrix.
  ThreePaneSplitView(QWidget* connectionsPanel, double labelsWidth, double minConnectionsWidth, double minLabelsWidth,
                     QWidget* parent);

  // The labels card's share of an update: title, title bar, import
  // callback and button (the Receive page's only), and the panel's record.
  void applyLabelsPane(const SharedFields& fields, bool receivePage, std::function<void()> onImportFromSource,
                       std::map<int, QString> advertisedLabels);
  // The split's share: the record (minimum widths from the page), the
  // matrix root (parked while dragging), the widths, and a relayout when
  // the signature changed.
  void applySplit(const SharedFields& fields, double minConnectionsWidth, double minLabelsWidth,
                  double minMatrixWidth);

  void paintEvent(QPaintEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void refreshCursor();
  std::vector<double> layoutSignature() const;

  QWidget* connectionsPanel_;
  ChannelLabelsCardView* labelsCard_;
  QWidget* matrixPane_ = nullptr;
  QRect matrixFrame_;
  Config config_;
  std::function<void()> pendingMatrixRoot_;
  bool didInitializeWidths_ = false;
  double currentConnectionsWidth_;
  double currentLabelsWidth_;
  std::vector<double> lastLayoutSignature_;
  std::optional<ActiveDivider> activeDivider_;
  double dragStartX_ = 0;
  double dragStartConnectionsWidth_;
  double dragStartLabelsWidth_;
};

}  // namespace ardvex::ui
