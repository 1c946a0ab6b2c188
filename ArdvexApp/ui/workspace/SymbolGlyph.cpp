/*
 * Paints small line symbols from fractions of a square, so that they scale with the requested
 * size. paintSymbol fits the square into the bounds, derives one stroke width from size and
 * weight, sets up the pen and then draws the chosen case itself or hands it to a helper. Cases
 * change pen, brush and even the transform freely, because the save and restore around the switch
 * give the caller its painter back unchanged.
 */
#include "ArdvexApp/ui/workspace/SymbolGlyph.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

namespace ardvex::ui {
namespace {

// Line widths grow with the weight as a font's stems do.
double strokeWidth(double size, int weight) { return size * (0.055 + 0.00006 * (weight - 400)) + 0.4; }

// In a 16 px box at the origin the body spans x 2.24 to 13.76 and starts at y 7.04. The shackle is
// 7.36 wide: closed it starts at x 4.32 and is centred, open it starts at x 8 and ends at 15.36,
// past the body's right edge.
void paintLock(QPainter& painter, const QRectF& box, double stroke, const QColor& color, bool closed) {
  const double w = box.width();
  const QRectF body(box.left() + w * 0.14, box.top() + box.height() * 0.44, w * 0.72, box.height() * 0.52);
  QPainterPath shackle;
  const double shackleWidth = w * 0.46;
  // Closed: the shackle stands over the body's middle; open: it is lifted and
  // swung right, its left leg free.
  const double left = closed ? body.center().x() - shackleWidth / 2 : body.center().x();
  const double foot = closed ? body.top() : body.top() - box.height() * 0.02;
  const double top = closed ? box.top() + box.height() * 0.06 : box.top();
  shackle.moveTo(left, foot);
  shackle.lineTo(left, top + shackleWidth / 2);
  // Starts at 180 degrees, exactly where the left leg ended, and sweeps clockwise over the top, so
  // no extra joining line appears. The current point is then at the right leg.
  shackle.arcTo(QRectF(left, top, shackleWidth, shackleWidth), 180, -180);
  shackle.lineTo(left + shackleWidth, closed ? foot : top + shackleWidth * 0.9);
  painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shackle);
  // A closed lock has a solid body without an outline; an open one keeps the shackle's pen and
  // empty brush, so its body is only outlined.
  if (closed) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
  }
  painter.drawRoundedRect(body, w * 0.1, w * 0.1);
}

// One set of sums serves both directions. In a 16 px box, down puts the line at y 14.08, the tip
// at 10.88 and the ends of the head at 7.04; up mirrors this to 1.92, 5.12 and 8.96. The gap
// between tip and line is a fifth of the height.
void paintArrowToLine(QPainter& painter, const QRectF& box, double stroke, const QColor& color, bool down) {
  painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const double cx = box.center().x();
  const double lineY = down ? box.bottom() - box.height() * 0.12 : box.top() + box.height() * 0.12;
  const double tail = down ? box.top() + box.height() * 0.12 : box.bottom() - box.height() * 0.12;
  const double tip = down ? lineY - box.height() * 0.2 : lineY + box.height() * 0.2;
  const double head = box.width() * 0.24;
  painter.drawLine(QPointF(box.left() + box.width() * 0.18, lineY), QPointF(box.right() - box.width() * 0.18, lineY));
  painter.drawLine(QPointF(cx, tail), QPointF(cx, tip));
  const double back = down ? -head : head;
  painter.drawPolyline(QPolygonF{{cx - head, tip + back}, {cx, tip}, {cx + head, tip + back}});
}

}  // namespace

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& bounds, double pointSize, int weight,
                 const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The smallest of the three wins, so a symbol is not enlarged past pointSize and its box does
  // not exceed the bounds. At 14.5 points in a 16 px square the box is 14.5 wide with a 0.75 px
  // margin on each side.
  const double size = std::min({pointSize, bounds.width(), bounds.height()});
  const QRectF box(bounds.center().x() - size / 2, bounds.center().y() - size / 2, size, size);
  const double stroke = strokeWidth(size, weight);
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  switch (symbol) {
    case Symbol::dialMedium: {
      const QRectF ring = box.adjusted(stroke, stroke, -stroke, -stroke);
      painter.drawEllipse(ring);
      const QPointF c = ring.center();
      const double r = ring.width() / 2;
      // Six ticks from the lower left round to the lower right.
      for (int i = 0; i < 6; ++i) {
        // The angles run 225, 171, 117, 63, 9 and -45 degrees. They count anticlockwise from the
        // right, so the sine is subtracted below because y grows downwards.
        const double angle = (225.0 - i * 54.0) * M_PI / 180.0;
        const QPointF outer(c.x() + std::cos(angle) * r * 0.78, c.y() - std::sin(angle) * r * 0.78);
        const QPointF inner(c.x() + std::cos(angle) * r * 0.64, c.y() - std::sin(angle) * r * 0.64);
        painter.drawLine(inner, outer);
      }
      const double pointer = 60.0 * M_PI / 180.0;
      painter.drawLine(c, QPointF(c.x() + std::cos(pointer) * r * 0.5, c.y() - std::sin(pointer) * r * 0.5));
      painter.setBrush(color);
      painter.drawEllipse(c, stroke * 0.9, stroke * 0.9);
      break;
    }
    case Symbol::sliderHorizontal3: {
      const double knobs[] = {0.3, 0.68, 0.45};
      for (int i = 0; i < 3; ++i) {
        const double y = box.top() + box.height() * (0.2 + 0.3 * i);
        // Round caps reach half a stroke beyond each end, so the ends are drawn in by that much to
        // stay inside the box.
        painter.drawLine(QPointF(box.left() + stroke / 2, y), QPointF(box.right() - stroke / 2, y));
        painter.setBrush(color);
        painter.drawEllipse(QPointF(box.left() + box.width() * knobs[i], y), size * 0.11, size * 0.11);
        painter.setBrush(Qt::NoBrush);
      }
      break;
    }
    case Symbol::link: {
      // With the origin at the centre and the axes turned, the two capsules lie along a line
      // rising to the right. They span -0.44 to 0.08 and -0.08 to 0.44 of the size, overlapping by
      // 0.16.
      painter.translate(box.center());
      painter.rotate(-45);
      const double linkLength = size * 0.52;
      const double linkHeight = size * 0.3;
      painter.drawRoundedRect(QRectF(-linkLength + size * 0.08, -linkHeight / 2, linkLength, linkHeight), linkHeight / 2,
                              linkHeight / 2);
      painter.drawRoundedRect(QRectF(-size * 0.08, -linkHeight / 2, linkLength, linkHeight), linkHeight / 2,
                              linkHeight / 2);
      break;
    }
    case Symbol::arrowDownToLineCompact:
      paintArrowToLine(painter, box, stroke, color, true);
      break;
    case Symbol::arrowUpToLineCompact:
      paintArrowToLine(painter, box, stroke, color, false);
      break;
    case Symbol::lockOpen:
      paintLock(painter, box, stroke, color, false);
      break;
    case Symbol::lockFill:
      paintLock(painter, box, stroke, color, true);
      break;
    case Symbol::micSlashFill: {
      const QRectF capsule(box.center().x() - size * 0.16, box.top() + size * 0.04, size * 0.32, size * 0.56);
      painter.setBrush(color);
      painter.setPen(Qt::NoPen);
      painter.drawRoundedRect(capsule, capsule.width() / 2, capsule.width() / 2);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      const QRectF cup(box.center().x() - size * 0.27, box.top() + size * 0.2, size * 0.54, size * 0.54);
      // drawArc counts in sixteenths of a degree. Starting at the left and turning anticlockwise
      // by 180 degrees gives the lower half, whose lowest point is where the stem begins.
      painter.drawArc(cup, 180 * 16, 180 * 16);
      painter.drawLine(QPointF(box.center().x(), cup.bottom()), QPointF(box.center().x(), box.bottom() - stroke));
      // The slash, with a gap cut out on each side so it reads over the fill.
      painter.setPen(QPen(color, stroke * 1.1, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(box.left() + size * 0.12, box.top() + size * 0.1),
                       QPointF(box.right() - size * 0.12, box.bottom() - size * 0.1));
      break;
    }
  }
  painter.restore();
}

}  // namespace ardvex::ui
