#pragma once

#include <QRectF>
#include <QString>

class QFont;
class QPainter;

namespace ardvex::ui {

// The faces of the on/off switch and the value popup, painted into any
// rectangle: the controls paint themselves with them, and painted rows
// views draw the same faces without a widget per cell.
void paintPillToggleFace(QPainter& painter, QRectF bounds, bool enabled, bool on, bool hovered);
void paintPopupFace(QPainter& painter, QRectF bounds, const QString& title, bool enabled, const QFont& font);
// The title as a popup face of `bounds` shows it: cut at its tail where it
// does not fit beside the chevron.
QString popupFaceTitle(QRectF bounds, const QString& title, const QFont& font);
// The least face width that shows `title` whole.
double popupFaceWidth(const QString& title, const QFont& font);

}  // namespace ardvex::ui
