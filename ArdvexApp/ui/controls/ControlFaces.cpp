/*
 * Paints the faces of a pill toggle and a popup button with a painter the caller supplies, so no
 * control instance is needed. The popup's painting, title shortening and width share the same
 * insets, which is why a face of the computed width shows its title whole. Both paint functions
 * save and restore the painter, so one face's pen, brush or font does not leak into the next.
 */
#include "ArdvexApp/ui/controls/ControlFaces.h"

#include <QFontMetricsF>
#include <QPainter>

#include "ArdvexApp/ui/controls/ArdvexPillToggleControl.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {
constexpr double kTitleInset = 8;     // left of the title
constexpr double kChevronSpace = 20;  // right of the title, the chevron in it
}  // namespace

void paintPillToggleFace(QPainter& painter, QRectF bounds, bool enabled, bool on, bool hovered) {
  // Geometry and colours for the given state come from look; nothing about the state is decided
  // here.
  const ArdvexPillToggleControl::Look l = ArdvexPillToggleControl::look(bounds, enabled, on, hovered);
  painter.save();
  paintRoundedPanel(painter, bounds, l.track.height() / 2, l.trackFill, l.outline);
  painter.setPen(Qt::NoPen);
  painter.setBrush(l.knobFill);
  painter.drawEllipse(l.knob);
  painter.restore();
}

void paintPopupFace(QPainter& painter, QRectF bounds, const QString& title, bool enabled, const QFont& font) {
  painter.save();
  const QRectF inner = bounds.adjusted(0.25, 0.25, -0.25, -0.25);
  paintRoundedPanel(painter, bounds, 5, QColor::fromRgbF(0.14f, 0.15f, 0.18f), ViewPalette::hairline());
  const QColor text = enabled ? ViewPalette::primaryText() : withAlpha(ViewPalette::primaryText(), 0.42);

  // The up-down chevron at the right, drawn: no artwork ships.
  const double chevronX = inner.right() - 11;
  const double midY = inner.center().y();
  painter.setPen(QPen(enabled ? ViewPalette::mutedText() : withAlpha(ViewPalette::mutedText(), 0.45), 1.3,
                      Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The two strokes mirror each other about the middle line, 6 px wide and 10 px high together,
  // and stay inside the space kept free of the title.
  painter.drawPolyline(QPolygonF{{chevronX - 3, midY - 2}, {chevronX, midY - 5}, {chevronX + 3, midY - 2}});
  painter.drawPolyline(QPolygonF{{chevronX - 3, midY + 2}, {chevronX, midY + 5}, {chevronX + 3, midY + 2}});

  painter.setFont(font);
  painter.setPen(text);
  painter.drawText(inner.adjusted(kTitleInset, 0, -kChevronSpace, 0),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, popupFaceTitle(bounds, title, font));
  painter.restore();
}

QString popupFaceTitle(QRectF bounds, const QString& title, const QFont& font) {
  const QRectF inner = bounds.adjusted(0.25, 0.25, -0.25, -0.25);
  // Must match the rectangle paintPopupFace draws the text in: a face 118 px wide has 117.5 px
  // inside and 89.5 px of room for the title.
  const double room = inner.width() - kTitleInset - kChevronSpace;
  const QFontMetricsF metrics(font);
  return metrics.horizontalAdvance(title) <= room ? title : metrics.elidedText(title, Qt::ElideRight, room);
}

double popupFaceWidth(const QString& title, const QFont& font) {
  // The extra 0.5 gives back the two 0.25 px insets popupFaceTitle takes off: a 60 px title asks
  // for 88.5 px, which leaves exactly 60 px of room and no ellipsis.
  return QFontMetricsF(font).horizontalAdvance(title) + kTitleInset + kChevronSpace + 0.5;
}

}  // namespace ardvex::ui
