#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

namespace ardvex::ui {

// One choice of a value popup: the number it stands for and its title.
struct PopupOption {
  double value = 0;
  QString title;
};

// Values closer than this are the same choice: a popup's values come from
// arithmetic (milliseconds, gains) and never compare exactly.
inline constexpr double kSameChoice = 0.01;

// The rows of a value popup's scrolling list: one row per option, the
// selected (or hovered) one highlighted, a press on a row reporting its
// value. Paints only the rows the update touches. GUI thread.
class ArdvexPopupMenuListView : public QWidget {
 public:
  explicit ArdvexPopupMenuListView(QWidget* parent = nullptr);

  void setOptions(std::vector<PopupOption> options);
  void setSelectedValue(double value);
  void setRowHeight(double height);
  const std::vector<PopupOption>& options() const { return options_; }
  double selectedValue() const { return selectedValue_; }
  double rowHeight() const { return rowHeight_; }
  std::optional<int> hoveredIndex() const { return hoveredIndex_; }

  std::function<void(double)> onSelect = [](double) {};

  // The valid row under a point of the list (edges count as inside), or none.
  std::optional<int> rowIndex(QPointF point) const;
  // Whether row `index` is drawn highlighted: the hovered row and the
  // selected one while something is hovered, else the selected one.
  bool isHighlighted(int index) const;
  // The keys' row: moves the hovered row by `delta` from itself, else from
  // the selected row, else from before the first; clamped, no wrap. The
  // row it lands on.
  int stepHovered(int delta);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::vector<PopupOption> options_;
  double selectedValue_ = 0;
  double rowHeight_ = 24;
  std::optional<int> hoveredIndex_;
};

}  // namespace ardvex::ui
