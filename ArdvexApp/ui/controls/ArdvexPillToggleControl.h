#pragma once

#include <functional>

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace ardvex::ui {

// The on/off switch of the table and panel rows, painted whole as a pill
// with a round 14 px knob. The host writes `isOn` and asks for the redraw
// itself (writing it neither repaints nor calls back); a press on an
// enabled switch flips it, repaints, calls `onChange` with the new value
// and repaints again, so a callback that writes `isOn` back is shown at
// once. A disabled switch ignores presses. The enabled flag and tooltip are
// the widget's own. GUI thread only.
class ArdvexPillToggleControl : public QWidget {
 public:
  explicit ArdvexPillToggleControl(QWidget* parent = nullptr);

  bool isOn = false;
  std::function<void(bool)> onChange = [](bool) {};

  bool isHovered() const { return hovered_; }

  // What a paint draws, from the bounds and the three states.
  struct Look {
    QRectF track;  // the bounds inset by 0.25 px; radius half its height
    QColor trackFill;
    QColor outline;  // 0.5 px
    QRectF knob;     // 14 x 14, vertically centred
    QColor knobFill;
  };
  static Look look(QRectF bounds, bool enabled, bool on, bool hovered);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool hovered_ = false;
};

}  // namespace ardvex::ui
