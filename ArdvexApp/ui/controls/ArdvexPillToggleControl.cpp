#include "ArdvexApp/ui/controls/ArdvexPillToggleControl.h"

#include <QMouseEvent>
#include <QPainter>

#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"

namespace ardvex::ui {

namespace {
constexpr double kKnobSize = 14.0;
constexpr double kKnobMargin = 2.0;
}  // namespace

ArdvexPillToggleControl::ArdvexPillToggleControl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  // A press on a disabled switch goes nowhere, not to the row under it.
  setAttribute(Qt::WA_NoMousePropagation);
  updateHoverCursor(*this);
}

ArdvexPillToggleControl::Look ArdvexPillToggleControl::look(QRectF bounds, bool enabled, bool on, bool hovered) {
  Look result;
  result.track = bounds.adjusted(0.25, 0.25, -0.25, -0.25);
  if (!enabled) {
    result.trackFill = QColor::fromRgbF(1, 1, 1, 0.08f);
  } else if (on) {
    result.trackFill = ViewPalette::accent();
  } else {
    result.trackFill = QColor::fromRgbF(1, 1, 1, hovered ? 0.22f : 0.16f);
  }
  result.outline = QColor::fromRgbF(1, 1, 1, enabled ? 0.10f : 0.05f);
  // The knob is placed from the uninset bounds and ignores enabled and hover.
  const double knobX = on ? bounds.right() - kKnobSize - kKnobMargin : bounds.left() + kKnobMargin;
  result.knob = QRectF(knobX, bounds.center().y() - kKnobSize / 2, kKnobSize, kKnobSize);
  result.knobFill = on ? QColor::fromRgbF(1, 1, 1, 0.96f) : ViewPalette::mutedText();
  return result;
}

void ArdvexPillToggleControl::paint(QPainter& painter, QRectF bounds, bool enabled, bool on, bool hovered) {
  const Look l = look(bounds, enabled, on, hovered);
  painter.save();
  paintRoundedPanel(painter, bounds, l.track.height() / 2, l.trackFill, l.outline);
  painter.setPen(Qt::NoPen);
  painter.setBrush(l.knobFill);
  painter.drawEllipse(l.knob);
  painter.restore();
}

void ArdvexPillToggleControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), isEnabled(), isOn, hovered_);
}

void ArdvexPillToggleControl::mousePressEvent(QMouseEvent* event) {
  // Reacts on the press; the base class never sees the click, disabled or not.
  event->accept();
  if (!isEnabled()) return;
  isOn = !isOn;
  update();
  onChange(isOn);
  update();
}

void ArdvexPillToggleControl::enterEvent(QEnterEvent*) {
  if (!window()->isActiveWindow()) return;  // hover counts in the active window only
  hovered_ = true;
  update();
}

void ArdvexPillToggleControl::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void ArdvexPillToggleControl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateHoverCursor(*this);
  QWidget::changeEvent(event);
}


}  // namespace ardvex::ui
