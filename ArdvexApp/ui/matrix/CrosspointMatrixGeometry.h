#pragma once

#include <optional>

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSize>
#include <QString>

#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"

// The crosspoint matrix's geometry, hit test, derived values, colours and
// texts as pure functions of its Config, so that the view, its tests and
// its benchmark share one definition. Coordinates are the view's own
// (y grows down, the unscrolled header band is y 0 ... headerHeight).
// Geometry that is not a positive finite size (cellWidth or rowHeight of 0,
// negative or NaN) has no cells: nothing is hit, drawn or snapped.

namespace ardvex::ui {

using MatrixConfig = CrosspointMatrixView::Config;

// Equal in everything but the patches: mode, lists, geometry (within
// 0.25 px), flags and counts.
bool sameMatrixLayout(const MatrixConfig& a, const MatrixConfig& b);
// Between two Configs of the same layout: the cells whose look changed
// (a patch, its gain or another connection's marker), as a paint region.
QRegion changedCellsRegion(const MatrixConfig& before, const MatrixConfig& after);

// The cell's mix value (linear gain x 10), when patched. Transmit cells
// take their column's gain x 10, or 10 without one.
std::optional<double> matrixMixValue(const MatrixConfig& config, int row, int column);
bool isMatrixCellInRange(const MatrixConfig& config, int row, int column);
bool hasMatrixCells(const MatrixConfig& config);  // positive finite cell size

// Row and column index under a point, floor of the quotients; none when
// the geometry or the point gives no finite index.
struct MatrixGridIndex {
  long long row = 0;
  long long column = 0;
  friend bool operator==(const MatrixGridIndex&, const MatrixGridIndex&) = default;
};
std::optional<MatrixGridIndex> matrixGridIndex(const MatrixConfig& config, QPointF point);

// The in-range cell under a point, by channel numbers. The sticky header
// band is not excluded here: callers that must, do.
std::optional<MatrixCellKey> cellAt(const MatrixConfig& config, QPointF point);
// The cell by the first positions of its channels; empty when missing.
QRectF matrixCellRect(const MatrixConfig& config, MatrixCellKey cell);
// Width columns x cellWidth, height header + rows x rowHeight, clamped to
// what a widget can be.
QSize matrixContentSize(const MatrixConfig& config);

// Index ranges of the rows and columns meeting a rectangle; first > last
// when none does.
struct MatrixIndexRange {
  int first = 0;
  int last = -1;
  bool isEmpty() const { return last < first; }
};
MatrixIndexRange matrixRowsIn(const MatrixConfig& config, QRectF rect);
MatrixIndexRange matrixColumnsIn(const MatrixConfig& config, QRectF rect);

// The patch marker's opacity: 1 at 0 dB and above, fading linearly in dB
// to 0.35 at -24 dB and below (and for a mix of 0 or less).
double markerAlpha(double mix);

// A cell's fill (the first rule that holds: out of range, patched, hovered,
// crosshair, striped by the row channel's parity) and its marker, if any.
QColor matrixCellFill(const MatrixConfig& config, int row, int column, std::optional<MatrixCellKey> hovered);
std::optional<QColor> matrixMarkerColor(const MatrixConfig& config, int row, int column);

// The tool tip at a point; `stickyHeaderY` is where the header band is
// drawn now. None outside the columns and rows.
std::optional<QString> matrixToolTipText(const MatrixConfig& config, QPointF point, double stickyHeaderY);

// The line a paint-drag snaps to: through the anchor cell's centre along
// its column, row, diagonal or anti-diagonal, whichever the point's cell is
// nearest (ties: column, row, diagonal). Transmit drags along a row or a
// column are free (none). None inside the anchor cell.
struct MatrixDragLine {
  QPointF origin;
  QPointF direction;  // unit length
};
std::optional<MatrixDragLine> dragConstraintLine(const MatrixConfig& config, MatrixGridIndex anchor, QPointF point);
QPointF projectOntoLine(const MatrixDragLine& line, QPointF point);

// The value label of the gain pop-over: "%.1f dB", ends pinned so that it
// never shows -0.0 or a value past -24.
QString decibelText(double decibels);
// Mix to slider decibels (-24 ... 0) and slider decibels back to a mix
// (never 0: the left end is 10 x 10^-1.2).
double mixToDecibels(double mix);
double decibelsToMix(double decibels);

}  // namespace ardvex::ui
