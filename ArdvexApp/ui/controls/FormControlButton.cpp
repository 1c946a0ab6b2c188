/*
 * Paints and drives two settings controls, a push button and a checkable pill, on top of
 * QAbstractButton, which keeps the pressed and checked state and emits the clicks. The size hints
 * add the same paddings and margins that the paint code takes off again, so the two have to change
 * together. Hover and focus alter only the painting, while a change of the enabled state also
 * renews the cursor. Return and Enter are handled here; Space is left to the base class.
 */
#include "ArdvexApp/ui/controls/FormControlButton.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "ArdvexApp/ui/controls/FittedText.h"
#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"

namespace ardvex::ui {

namespace {

constexpr double kPadding = 12;
// Room round the pill for the focus ring.
constexpr double kRingMargin = 3;

// Both controls dim a disabled label by opacity, keeping its hue.
QColor labelColour(bool enabled) {
  return enabled ? WorkspacePalette::primaryText() : withAlpha(WorkspacePalette::primaryText(), 0.38);
}

}  // namespace

FormControlButton::FormControlButton(const QString& text, double height, bool stretches, QWidget* parent)
    : QAbstractButton(parent), height_(static_cast<int>(std::lround(height))), stretches_(stretches) {
  setText(text);
  setFont(ViewFonts::body());
  setAttribute(Qt::WA_Hover);
  setSizePolicy(stretches ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  updateHoverCursor(*this);
}

// A 50.3 px label asks for ceil(50.3 + 24) = 75 px, which leaves 51 for the text. Rounding down
// would make paintEvent shrink a label that ought to fit.
QSize FormControlButton::sizeHint() const {
  const double label = QFontMetricsF(font()).horizontalAdvance(text());
  const double padding = stretches_ ? 0 : 2 * kPadding;
  return QSize(static_cast<int>(std::ceil(label + padding)), height_);
}

// A stretching button lets the layout squeeze it to any width, and its label then shrinks and is
// cut. The other kind asks for its whole label as the minimum.
QSize FormControlButton::minimumSizeHint() const {
  return stretches_ ? QSize(0, height_) : sizeHint();
}

// Disabled is tested first, so a button disabled under the pointer loses the active fill although
// hovered_ is still true.
const QColor& FormControlButton::fillColor() const {
  if (!isEnabled()) return FormControlPalette::disabledFill();
  if (hovered_ || isDown()) return FormControlPalette::activeFill();
  return FormControlPalette::fill();
}

void FormControlButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRoundedPanel(painter, QRectF(rect()), 5, fillColor(),
                    isEnabled() ? FormControlPalette::border() : FormControlPalette::disabledBorder());
  const QRectF content = QRectF(rect()).adjusted(stretches_ ? 0 : kPadding, 0, stretches_ ? 0 : -kPadding, 0);
  const FittedText fitted = fitText(text(), font(), content.width(), 0.85);
  painter.setFont(fitted.font);
  painter.setPen(labelColour(isEnabled()));
  painter.drawText(content, Qt::AlignCenter, fitted.text);
  // Drawn last, so the ring lies over the panel's outline, with the same corner radius of 5.
  if (hasFocus()) KeyboardFocus::paintFocusRing(painter, QRectF(rect()), 5);
}

void FormControlButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void FormControlButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// The cursor chosen in the constructor depends on the enabled state, so it has to be chosen again
// on each change.
void FormControlButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateHoverCursor(*this);
  QAbstractButton::changeEvent(event);
}

void FormControlButton::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own (down on the press, a click on the release).
  if (KeyboardFocus::isActivationKey(*event) && event->key() != Qt::Key_Space) {
    // Holding the key down repeats the event: the first one clicks, and the repeats are swallowed
    // by the return below. animateClick also shows the button pressed for a moment.
    if (!event->isAutoRepeat()) animateClick();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

ArdvexPillToggle::ArdvexPillToggle(const QString& label, QWidget* parent, double pillWidth, double pillHeight,
                                   double knobSize)
    : QAbstractButton(parent), pillWidth_(pillWidth), pillHeight_(pillHeight), knobSize_(knobSize) {
  setText(label);
  // Checkable makes the base class change the state on a click, so neither the mouse nor the key
  // path sets it here.
  setCheckable(true);
  setFont(ViewFonts::system(13.5));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  updateHoverCursor(*this);
}

// With no label and the default sizes this gives 31 + 6 = 37 wide and 18 + 6 = 24 high, unless the
// font's line is taller than 24.
QSize ArdvexPillToggle::sizeHint() const {
  const double label = text().isEmpty() ? 0 : QFontMetricsF(font()).horizontalAdvance(text()) + 8;
  const double height = std::max(pillHeight_ + 2 * kRingMargin, QFontMetricsF(font()).height());
  return QSize(static_cast<int>(std::ceil(label + pillWidth_ + 2 * kRingMargin)), static_cast<int>(std::ceil(height)));
}

// Measured from the right edge, so spare width goes to the label's side. In a 37 x 24 widget the
// default pill starts at (3, 3).
QRectF ArdvexPillToggle::pillRect() const {
  return QRectF(width() - kRingMargin - pillWidth_, (height() - pillHeight_) / 2, pillWidth_, pillHeight_);
}

void ArdvexPillToggle::paintEvent(QPaintEvent*) {
  const bool enabled = isEnabled();
  const bool on = isChecked();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!text().isEmpty()) {
    painter.setPen(labelColour(enabled));
    // The label ends 8 px before the pill, the gap that sizeHint added. It is drawn at full size,
    // with no shrinking or ellipsis.
    painter.drawText(QRectF(0, 0, pillRect().left() - 8, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }
  const QRectF pill = pillRect();
  const double radius = pill.height() / 2;
  QPainterPath track;
  track.addRoundedRect(pill, radius, radius);
  const QColor trackFill = !enabled ? QColor::fromRgbF(1, 1, 1, 0.08f)
                           : on     ? WorkspacePalette::accent()
                                    : QColor::fromRgbF(1, 1, 1, 0.16f);
  painter.fillPath(track, trackFill);

  // The knob sits 2 px inside the track's end, with a soft shadow 0.5 px down.
  const double knobX = on ? pill.right() - 2 - knobSize_ : pill.left() + 2;
  // For a 31 px pill starting at 3 and a 14 px knob, the knob's left edge is 3 + 2 = 5 when off
  // and 34 - 2 - 14 = 18 when on.
  const QRectF knob(knobX, pill.center().y() - knobSize_ / 2, knobSize_, knobSize_);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(0, 0, 0, on ? 0.24f : 0.14f));
  // The shadow is the knob's circle grown by half a pixel on each side; it goes first so that the
  // knob covers all but its rim.
  painter.drawEllipse(knob.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
  painter.setBrush(!enabled ? QColor::fromRgbF(1, 1, 1, 0.28f)
                   : on     ? QColor::fromRgbF(1, 1, 1, 0.96f)
                            : WorkspacePalette::secondaryText());
  painter.drawEllipse(knob);
  painter.setBrush(Qt::NoBrush);
  painter.strokePath(track, QPen(QColor::fromRgbF(1, 1, 1, enabled ? 0.10f : 0.05f), 0.5));
  // Rectangle and radius grow by the same margin, which keeps the ring concentric with the pill
  // and within the room sizeHint reserved.
  if (hasFocus()) KeyboardFocus::paintFocusRing(painter, pill.adjusted(-kRingMargin, -kRingMargin, kRingMargin, kRingMargin), radius + kRingMargin);
}

void ArdvexPillToggle::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateHoverCursor(*this);
  QAbstractButton::changeEvent(event);
}

void ArdvexPillToggle::keyPressEvent(QKeyEvent* event) {
  if (KeyboardFocus::isActivationKey(*event) && event->key() != Qt::Key_Space) {
    // click() flips the state at once, without the pressed phase that animateClick gives the form
    // button.
    if (!event->isAutoRepeat()) click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

}  // namespace ardvex::ui
