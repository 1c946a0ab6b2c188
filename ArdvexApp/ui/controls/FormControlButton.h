#pragma once

#include <QAbstractButton>

namespace ardvex::ui {

// The form button of the settings pages, painted whole: the label in the
// 12.5 px semibold font on one line (shrinking to 85 % before it is cut),
// exactly `height` px tall, on a rounded translucent fill that darkens
// while hovered or pressed. A stretching button has no padding and takes
// all the width it is given; otherwise it is its label's width plus 24.
// Tab reaches it (a press does not take the focus): it then shows the
// focus ring, and Space or Return clicks it.
class FormControlButton : public QAbstractButton {
 public:
  FormControlButton(const QString& text, double height, bool stretches, QWidget* parent = nullptr);

  bool stretches() const { return stretches_; }
  bool isHovered() const { return hovered_; }
  // The fill of the present state: disabled, active (hovered or pressed), resting.
  const QColor& fillColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int height_;
  bool stretches_;
  bool hovered_ = false;
};

// The on/off pill of the settings pages: an optional label, 8 px, then a
// pill of `pillWidth` x `pillHeight` with a round knob; a click anywhere on
// it flips the check state. The window installs it with 31 x 18 and a
// 14 px knob. Tab reaches it: the ring goes round the pill, and Space or
// Return flips it.
class ArdvexPillToggle : public QAbstractButton {
 public:
  ArdvexPillToggle(const QString& label, QWidget* parent = nullptr, double pillWidth = 31, double pillHeight = 18,
                   double knobSize = 14);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The pill's rectangle in the widget: at the right, vertically centred.
  QRectF pillRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  double pillWidth_;
  double pillHeight_;
  double knobSize_;
};

}  // namespace ardvex::ui
