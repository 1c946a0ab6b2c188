/*
 * Turns a matrix config into what a view needs to paint and to answer the pointer: cell
 * rectangles, index ranges, fills, markers, tooltips, drag lines and the region two configs differ
 * in. Nothing is kept between calls. Pixel arithmetic works on positions in rowChannels and
 * columnChannels, while mixes, sources and availability are looked up by the channel numbers
 * stored there, so the two must not be mixed. Code that divides by a cell size checks
 * hasMatrixCells first. Levels use a mix scale on which 10 is 0 dB.
 */
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <QWidget>

#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {
namespace {

using Mode = CrosspointMatrixRenderer::Mode;

// Zero, negative, infinite and NaN sizes all fail, so a size that passes can be divided by.
bool isPositiveFinite(double value) { return std::isfinite(value) && value > 0; }

// A double index clamped into int, for hostile sizes and offsets.
int clampedIndex(double value) {
  // NaN is caught first because clamp would pass it through, and casting it to int is undefined.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// With a duplicate channel the first position wins; -1 means the channel is not listed.
int firstIndexOf(const std::vector<int>& list, int channel) {
  const auto found = std::find(list.begin(), list.end(), channel);
  return found == list.end() ? -1 : static_cast<int>(found - list.begin());
}

// Columns start at x = 0, so the width has no header part, unlike the bottom edge below.
double gridWidth(const MatrixConfig& config) { return config.cellWidth * double(config.columnChannels.size()); }
double gridBottom(const MatrixConfig& config) {
  return config.headerHeight + config.rowHeight * double(config.rowChannels.size());
}

// The exact test lets two equal infinities match, since their difference is NaN. A NaN size
// matches nothing, not even itself.
bool sameGeometry(double a, double b) { return a == b || std::abs(a - b) <= 0.25; }

}  // namespace

// The layout is compared first, so a changed layout is found before the larger mix maps are
// walked.
bool operator==(const CrosspointMatrixView::Config& a, const CrosspointMatrixView::Config& b) {
  return sameMatrixLayout(a, b) && a.receiveMixes == b.receiveMixes &&
         a.otherConnectionMixCells == b.otherConnectionMixCells &&
         a.transmitSourcesByOutput == b.transmitSourcesByOutput && a.transmitGainsByOutput == b.transmitGainsByOutput;
}

bool sameMatrixLayout(const MatrixConfig& a, const MatrixConfig& b) {
  return a.mode == b.mode && a.rowChannels == b.rowChannels && a.columnChannels == b.columnChannels &&
         sameGeometry(a.cellWidth, b.cellWidth) && sameGeometry(a.rowHeight, b.rowHeight) &&
         sameGeometry(a.headerHeight, b.headerHeight) && a.isEnabled == b.isEnabled && a.isLive == b.isLive &&
         a.availableColumnCount == b.availableColumnCount && a.availableRowCount == b.availableRowCount;
}

// Collects the cells whose mix, source, gain or other-connection mark differs, then turns them
// into rectangles. Positions come from `after` alone, so the result covers the whole change only
// when sameMatrixLayout holds for the pair.
QRegion changedCellsRegion(const MatrixConfig& before, const MatrixConfig& after) {
  std::unordered_set<MatrixCellKey> cells;
  for (const auto& [key, mix] : before.receiveMixes) {
    const auto now = after.receiveMixes.find(key);
    if (now == after.receiveMixes.end() || !(now->second == mix)) cells.insert(key);
  }
  // The pass above found removed and changed mixes; this one adds those that are new in `after`.
  for (const auto& [key, mix] : after.receiveMixes) {
    if (!before.receiveMixes.contains(key)) cells.insert(key);
  }
  for (const auto& key : before.otherConnectionMixCells) {
    if (!after.otherConnectionMixCells.contains(key)) cells.insert(key);
  }
  for (const auto& key : after.otherConnectionMixCells) {
    if (!before.otherConnectionMixCells.contains(key)) cells.insert(key);
  }
  // A transmit column's change shows in its old and its new source's cell.
  const auto transmitColumn = [&](int column) {
    const auto oldSource = before.transmitSourcesByOutput.find(column);
    const auto newSource = after.transmitSourcesByOutput.find(column);
    const auto oldGain = before.transmitGainsByOutput.find(column);
    const auto newGain = after.transmitGainsByOutput.find(column);
    // Absent on both sides counts as the same, absent on one side as a change.
    const bool sourceSame = (oldSource == before.transmitSourcesByOutput.end())
                                ? newSource == after.transmitSourcesByOutput.end()
                                : newSource != after.transmitSourcesByOutput.end() && newSource->second == oldSource->second;
    const bool gainSame = (oldGain == before.transmitGainsByOutput.end())
                              ? newGain == after.transmitGainsByOutput.end()
                              : newGain != after.transmitGainsByOutput.end() && newGain->second == oldGain->second;
    if (sourceSame && gainSame) return;
    // If output 3 moves from source 1 to source 5, cells (1, 3) and (5, 3) are both added. When
    // just the gain changed, both inserts name one cell and the set keeps it once.
    if (oldSource != before.transmitSourcesByOutput.end()) cells.insert(MatrixCellKey{oldSource->second, column});
    if (newSource != after.transmitSourcesByOutput.end()) cells.insert(MatrixCellKey{newSource->second, column});
  };
  // A column may appear in just one of these four maps, so all are walked; visiting a column again
  // adds nothing new.
  for (const auto& entry : before.transmitSourcesByOutput) transmitColumn(entry.first);
  for (const auto& entry : after.transmitSourcesByOutput) transmitColumn(entry.first);
  for (const auto& entry : before.transmitGainsByOutput) transmitColumn(entry.first);
  for (const auto& entry : after.transmitGainsByOutput) transmitColumn(entry.first);

  QRegion region;
  if (cells.empty() || !hasMatrixCells(after)) return region;
  std::unordered_map<int, int> rowIndex;
  std::unordered_map<int, int> columnIndex;
  // Walking backwards lets the lowest position overwrite later duplicates, which agrees with
  // firstIndexOf and so with matrixCellRect.
  for (int i = int(after.rowChannels.size()) - 1; i >= 0; --i) rowIndex[after.rowChannels[size_t(i)]] = i;
  for (int j = int(after.columnChannels.size()) - 1; j >= 0; --j) columnIndex[after.columnChannels[size_t(j)]] = j;
  for (const auto& cell : cells) {
    const auto i = rowIndex.find(cell.row);
    const auto j = columnIndex.find(cell.column);
    // A changed cell whose channel is not listed has no place on screen.
    if (i == rowIndex.end() || j == columnIndex.end()) continue;
    const QRectF rect(after.cellWidth * j->second, after.headerHeight + after.rowHeight * i->second, after.cellWidth,
                      after.rowHeight);
    // Rounds outwards, so fractional edges are covered: a cell from x = 24.5 to 49 repaints from
    // 24 to 49.
    region += rect.toAlignedRect();
  }
  return region;
}

// The cell's level on the mix scale, or nothing when it is not patched. A mix of 0 is still a
// value, so callers must tell it apart from an empty result.
std::optional<double> matrixMixValue(const MatrixConfig& config, int row, int column) {
  if (config.mode == Mode::receive) {
    const auto found = config.receiveMixes.find(MatrixCellKey{row, column});
    if (found == config.receiveMixes.end()) return std::nullopt;
    return found->second;
  }
  const auto source = config.transmitSourcesByOutput.find(column);
  // An output has at most one source, so in a transmit column at most one row gets a value.
  if (source == config.transmitSourcesByOutput.end() || source->second != row) return std::nullopt;
  const auto gain = config.transmitGainsByOutput.find(column);
  // Transmit gains are linear with 1.0 as full level, so 0.5 becomes a mix of 5; a source without
  // a gain entry counts as full level.
  return gain == config.transmitGainsByOutput.end() ? 10.0 : double(gain->second) * 10.0;
}

// Compares channel numbers, not list positions: with 8 available, channel 8 is in range and 9 is
// not.
bool isMatrixCellInRange(const MatrixConfig& config, int row, int column) {
  return column <= config.availableColumnCount && row <= config.availableRowCount;
}

// The header height is an offset and never a divisor, so it need only be finite.
bool hasMatrixCells(const MatrixConfig& config) {
  return isPositiveFinite(config.cellWidth) && isPositiveFinite(config.rowHeight) &&
         std::isfinite(config.headerHeight);
}

// The index may lie outside the grid, which lets a drag go on beyond the edge. Floor rather than a
// plain cast puts a point just above the first row in row -1, not row 0.
std::optional<MatrixGridIndex> matrixGridIndex(const MatrixConfig& config, QPointF point) {
  if (!hasMatrixCells(config)) return std::nullopt;
  const double row = std::floor((point.y() - config.headerHeight) / config.rowHeight);
  const double column = std::floor(point.x() / config.cellWidth);
  // Far beyond any list: a finite index that no range check lets through.
  constexpr double kLimit = 1e15;
  // The limit also keeps the casts to long long defined.
  if (!std::isfinite(row) || !std::isfinite(column) || std::abs(row) > kLimit || std::abs(column) > kLimit) {
    return std::nullopt;
  }
  return MatrixGridIndex{static_cast<long long>(row), static_cast<long long>(column)};
}

// Unlike matrixGridIndex, this answers just for listed cells whose row and column are both
// available.
std::optional<MatrixCellKey> cellAt(const MatrixConfig& config, QPointF point) {
  // Written as a negated "inside" test so that NaN coordinates fail it.
  if (!(point.y() >= config.headerHeight && point.x() >= 0 && point.y() < gridBottom(config) &&
        point.x() < gridWidth(config))) {
    return std::nullopt;
  }
  const auto index = matrixGridIndex(config, point);
  if (!index) return std::nullopt;
  const auto rows = static_cast<long long>(config.rowChannels.size());
  const auto columns = static_cast<long long>(config.columnChannels.size());
  // Checked again because the division can round a point just inside the far edge up to one past
  // the last cell.
  if (index->row < 0 || index->row >= rows || index->column < 0 || index->column >= columns) return std::nullopt;
  const int row = config.rowChannels[size_t(index->row)];
  const int column = config.columnChannels[size_t(index->column)];
  if (!isMatrixCellInRange(config, row, column)) return std::nullopt;
  return MatrixCellKey{row, column};
}

QRectF matrixCellRect(const MatrixConfig& config, MatrixCellKey cell) {
  const int i = firstIndexOf(config.rowChannels, cell.row);
  const int j = firstIndexOf(config.columnChannels, cell.column);
  // A null rectangle stands for a cell that is not listed; a listed but unavailable cell still
  // gets its place.
  if (i < 0 || j < 0) return QRectF();
  return QRectF(config.cellWidth * j, config.headerHeight + config.rowHeight * i, config.cellWidth, config.rowHeight);
}

QSize matrixContentSize(const MatrixConfig& config) {
  const auto clampSide = [](double side) {
    // NaN sides also end here as 0. Larger ones are rounded up to keep a partial last pixel and
    // capped at Qt's widget limit before the cast, so infinity is handled too.
    if (!(side > 0)) return 0;
    return static_cast<int>(std::min(std::ceil(side), double(QWIDGETSIZE_MAX)));
  };
  return QSize(clampSide(gridWidth(config)), clampSide(gridBottom(config)));
}

// Both ends are inclusive. A rectangle below the last row gives last < first, which callers must
// take as empty.
MatrixIndexRange matrixRowsIn(const MatrixConfig& config, QRectF rect) {
  if (!hasMatrixCells(config) || config.rowChannels.empty()) return {};
  const double top = rect.top() - config.headerHeight;
  const double bottom = rect.bottom() - config.headerHeight;
  const int first = std::max(clampedIndex(std::floor(top / config.rowHeight)), 0);
  // The 0.1 keeps a rectangle that ends on a row border from taking in the next row: with 24 px
  // rows, a bottom of 48 gives 47.9 / 24, so row 1 and not 2.
  const int last = std::min(int(config.rowChannels.size()) - 1,
                            clampedIndex(std::floor(std::max(bottom - 0.1, 0.0) / config.rowHeight)));
  return {first, last};
}

MatrixIndexRange matrixColumnsIn(const MatrixConfig& config, QRectF rect) {
  if (!hasMatrixCells(config) || config.columnChannels.empty()) return {};
  const int first = std::max(clampedIndex(std::floor(rect.left() / config.cellWidth)), 0);
  const int last = std::min(int(config.columnChannels.size()) - 1,
                            clampedIndex(std::floor(std::max(rect.right() - 0.1, 0.0) / config.cellWidth)));
  return {first, last};
}

// Maps -24...0 dB linearly to an opacity of 0.35...1, so even a silent patch stays visible. A mix
// of 5 is about -6 dB and gives roughly 0.84.
double markerAlpha(double mix) {
  double v = mix / 10.0;
  if (!(v > 0)) return 0.35;  // NaN as well
  v = std::min(v, 1.0);
  const double decibels = std::clamp(20.0 * std::log10(v), -24.0, 0.0);
  return 0.35 + 0.65 * (decibels + 24.0) / 24.0;
}

// The order of the tests is the priority: unavailable, then patched, then hover, then the plain
// stripes. Hover therefore never hides a patch.
QColor matrixCellFill(const MatrixConfig& config, int row, int column, std::optional<MatrixCellKey> hovered) {
  // The stripes follow the channel number, not the position in the list.
  const bool even = row % 2 == 0;
  if (!isMatrixCellInRange(config, row, column)) return even ? ViewPalette::shadeMedium() : ViewPalette::shadeDark();
  if (matrixMixValue(config, row, column)) {
    if (config.mode == Mode::transmit && !config.isLive) return ViewPalette::slateWash();
    return ViewPalette::accentWash();
  }
  if (config.isEnabled && hovered) {
    if (hovered->row == row && hovered->column == column) return ViewPalette::headerBandTranslucent();
    if (hovered->row == row || hovered->column == column) return ViewPalette::slateTranslucent();
  }
  return even ? ViewPalette::alternateRowBackground() : ViewPalette::background();
}

std::optional<QColor> matrixMarkerColor(const MatrixConfig& config, int row, int column) {
  if (const auto mix = matrixMixValue(config, row, column)) {
    // A patch that is out of range, or a transmit patch while not live, keeps its marker but loses
    // the level shading.
    if (isMatrixCellInRange(config, row, column) && (config.mode == Mode::receive || config.isLive)) {
      return withAlpha(ViewPalette::accent(), markerAlpha(*mix));
    }
    return ViewPalette::mutedTextTranslucent();
  }
  // Reached just for cells without a mix of their own, so this config's patch wins over another
  // connection's mark.
  if (config.otherConnectionMixCells.contains(MatrixCellKey{row, column})) {
    return withAlpha(ViewPalette::statusAmber(), 0.45);
  }
  return std::nullopt;
}

std::optional<QString> matrixToolTipText(const MatrixConfig& config, QPointF point, double stickyHeaderY) {
  if (!hasMatrixCells(config) || config.columnChannels.empty()) return std::nullopt;
  const double columnIndex = std::trunc(point.x() / config.cellWidth);
  if (!(columnIndex >= 0 && columnIndex < double(config.columnChannels.size()))) return std::nullopt;
  const int column = config.columnChannels[size_t(columnIndex)];
  const bool transmit = config.mode == Mode::transmit;
  // The band at stickyHeaderY counts as header even where it lies over rows, so those points get
  // the channel text and not a cell's.
  const bool inStickyBand = point.y() >= stickyHeaderY && point.y() < stickyHeaderY + config.headerHeight;
  if (point.y() < config.headerHeight || inStickyBand) {
    if (column > config.availableColumnCount) return QStringLiteral("Channel out of range.");
    return (transmit ? QStringLiteral("Transmit output channel ") : QStringLiteral("Output channel ")) +
           QString::number(column) + QStringLiteral(".");
  }
  if (config.rowChannels.empty()) return std::nullopt;
  const double rowIndex = std::trunc((point.y() - config.headerHeight) / config.rowHeight);
  if (!(rowIndex >= 0 && rowIndex < double(config.rowChannels.size()))) return std::nullopt;
  const int row = config.rowChannels[size_t(rowIndex)];
  if (!isMatrixCellInRange(config, row, column)) return QStringLiteral("Channel out of range.");
  QString text = (transmit ? QStringLiteral("Input ch ") : QStringLiteral("Source ch ")) + QString::number(row) +
                 QStringLiteral(" → Output ch ") + QString::number(column);
  const auto mix = matrixMixValue(config, row, column);
  // A mix of 0 has no finite decibel value, so it takes the text without a level.
  if (mix && *mix > 0) {
    // This level is not limited to -24 dB as the marker is: a mix of 0.1 reads -40.0 dB.
    return text + QStringLiteral(" — ") + QString::asprintf("%.1f", 20.0 * std::log10(*mix / 10.0)) +
           QStringLiteral(" dB. Right-click to set volume.");
  }
  return text + QStringLiteral(". Click to patch · right-click to set volume.");
}

// Picks the row, column or diagonal through the anchor that lies nearest the pointer's cell,
// measured in cells. For 1 row and 4 columns away the distances are 1 to the row, 4 to the column
// and about 2.1 and 3.5 to the diagonals, so the row wins.
std::optional<MatrixDragLine> dragConstraintLine(const MatrixConfig& config, MatrixGridIndex anchor, QPointF point) {
  const auto index = matrixGridIndex(config, point);
  if (!index) return std::nullopt;
  const double dr = double(index->row - anchor.row);
  const double dc = double(index->column - anchor.column);
  // Still in the anchor cell, where all four distances are 0 and no direction can be chosen.
  if (dr == 0 && dc == 0) return std::nullopt;
  const double toRow = std::abs(dr);
  const double toColumn = std::abs(dc);
  const double toDiagonal = std::abs(dr - dc) / std::sqrt(2.0);
  const double toAntiDiagonal = std::abs(dr + dc) / std::sqrt(2.0);
  const double nearest = std::min({toRow, toColumn, toDiagonal, toAntiDiagonal});
  // Transmit drags are held to diagonals alone. The equality tests are exact because `nearest` is
  // a copy of one of the four values.
  if (config.mode == Mode::transmit && (nearest == toColumn || nearest == toRow)) return std::nullopt;
  MatrixDragLine line;
  line.origin = QPointF((double(anchor.column) + 0.5) * config.cellWidth,
                        (double(anchor.row) + 0.5) * config.rowHeight + config.headerHeight);
  // Diagonals run through cell corners in pixels, not at 45 degrees: a 32 by 24 cell gives the
  // direction (0.8, 0.6).
  const double diagonalLength = std::hypot(config.cellWidth, config.rowHeight);
  if (nearest == toColumn) {
    line.direction = QPointF(0, 1);
  } else if (nearest == toRow) {
    line.direction = QPointF(1, 0);
  } else if (nearest == toDiagonal) {
    line.direction = QPointF(config.cellWidth / diagonalLength, config.rowHeight / diagonalLength);
  } else {
    line.direction = QPointF(-config.cellWidth / diagonalLength, config.rowHeight / diagonalLength);
  }
  return line;
}

// Moves the point to the closest place on the line. The direction must have length 1, as
// dragConstraintLine makes it, or the distance along the line comes out scaled.
QPointF projectOntoLine(const MatrixDragLine& line, QPointF point) {
  const QPointF offset = point - line.origin;
  const double along = offset.x() * line.direction.x() + offset.y() * line.direction.y();
  return line.origin + line.direction * along;
}

QString decibelText(double decibels) {
  if (std::isnan(decibels)) decibels = -24;
  // The two limits match the rounding to one decimal, and the upper one also avoids printing "-0.0
  // dB" for a value such as -0.04.
  if (decibels <= -23.95) decibels = -24;
  if (decibels >= -0.05) decibels = 0;
  return QString::asprintf("%.1f dB", decibels);
}

// Undoes decibelsToMix between -24 and 0 dB; a mix of 1 gives -20. Zero, negative and NaN mixes
// all give the floor of -24.
double mixToDecibels(double mix) {
  const double v = mix / 10.0;
  if (!(v > 0)) return -24;
  return std::clamp(20.0 * std::log10(std::min(v, 1.0)), -24.0, 0.0);
}

// The result never reaches 0: the floor of -24 dB gives a mix of about 0.63, so a mix of 0 does
// not survive a trip through decibels.
double decibelsToMix(double decibels) {
  if (decibels > 0) return 10;
  if (!(decibels >= -24)) decibels = -24;  // NaN as well
  return 10.0 * std::pow(10.0, decibels / 20.0);
}

}  // namespace ardvex::ui
