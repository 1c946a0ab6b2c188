// The matrix's pure functions: hit test, tool tips, snapping, marker
// opacity, fills, the decibel scale and the cells a patch change repaints.

#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"

namespace ardvex::ui {
namespace {

using Mode = CrosspointMatrixRenderer::Mode;

// Channels that are not positions: rows 5, 2, 9; columns 3, 7, 8, 1.
MatrixConfig shuffled(Mode mode = Mode::receive) {
  // Positions and channel numbers differ on purpose: position row 1, column 1 is channel cell {2,
  // 7}, so code that returned a position where a channel is due would fail the tests.
  MatrixConfig config;
  config.mode = mode;
  config.rowChannels = {5, 2, 9};
  config.columnChannels = {3, 7, 8, 1};
  return config;
}

// Takes zero-based positions, not channel numbers. With 24 px cells under a 28 px header, row 1,
// column 1 gives (36, 64).
QPointF centre(const MatrixConfig& c, int i, int j) {
  return QPointF(c.cellWidth * (j + 0.5), c.headerHeight + c.rowHeight * (i + 0.5));
}

TEST(CrosspointMatrixGeometryTest, CellAtNamesChannelsAndRefusesWhatCannotBeHit) {
  MatrixConfig config = shuffled();
  // The limit is compared with the channel number, not with the position: channel 8 at position 2
  // is refused, while channel 1 at position 3, further right, can still be hit.
  config.availableColumnCount = 7;  // column 8 out of range
  config.availableRowCount = 5;     // row 9 out of range
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    QPointF point;
    std::optional<MatrixCellKey> expected;
  };
  // The left and top edges belong to the grid, the right and bottom edges do not: x 0 and y 28
  // hit, while x 96 (4 columns of 24) and y 100 (28 plus 3 rows of 24) miss.
  const Case cases[] = {
      {"first cell", centre(config, 0, 0), MatrixCellKey{5, 3}},
      {"channels, not positions", centre(config, 1, 1), MatrixCellKey{2, 7}},
      {"last in-range column", centre(config, 1, 3), MatrixCellKey{2, 1}},
      {"top-left corner is inside", QPointF(0, 28), MatrixCellKey{5, 3}},
      {"header band", QPointF(10, 27.9), std::nullopt},
      {"left of the grid", QPointF(-0.1, 40), std::nullopt},
      {"right of the grid", QPointF(96, 40), std::nullopt},
      {"below the rows", QPointF(10, 28 + 72), std::nullopt},
      {"out-of-range column", centre(config, 0, 2), std::nullopt},
      {"out-of-range row", centre(config, 2, 0), std::nullopt},
      {"not a number", QPointF(nan, nan), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cellAt(config, c.point), c.expected);
  }
}

TEST(CrosspointMatrixGeometryTest, BrokenGeometryHasNoCellsTipsOrSnapping) {
  // Zero, negative, NaN and infinite widths must all be caught before a division or an index
  // conversion turns them into a cell number.
  for (const double size : {0.0, -24.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(size);
    MatrixConfig config = shuffled();
    // Only the width is broken. The row height and the header stay valid, so one bad dimension has
    // to be enough to refuse a point.
    config.cellWidth = size;
    EXPECT_FALSE(cellAt(config, QPointF(10, 40)));
    EXPECT_FALSE(matrixGridIndex(config, QPointF(10, 40)));
    EXPECT_FALSE(matrixToolTipText(config, QPointF(10, 40), 0));
    // With 24 px cells this point lies nearly 8 columns and 7 rows from the anchor's centre and
    // would snap to the diagonal, so the missing line comes from the width and not from a point
    // still inside the anchor cell.
    EXPECT_FALSE(dragConstraintLine(config, {0, 0}, QPointF(200, 200)));
    EXPECT_TRUE(matrixColumnsIn(config, QRectF(0, 0, 1e6, 1e6)).isEmpty());
    EXPECT_GE(matrixContentSize(config).width(), 0);
  }
}

TEST(CrosspointMatrixGeometryTest, ToolTipTexts) {
  MatrixConfig receive = shuffled();
  receive.availableColumnCount = 7;
  receive.availableRowCount = 5;
  // A mix runs from 0 to 10 with 10 as unity, so 5.0 reads as 20 * log10(0.5), about -6.0 dB. The
  // entry of 0.0 is in the map and must still read as unpatched in the tip.
  receive.receiveMixes = {{{5, 3}, 5.0}, {{2, 7}, 0.0}, {{2, 3}, 10.0}};
  MatrixConfig transmit = shuffled(Mode::transmit);
  // Keyed by output column with the input row as value, so a column has at most one source: output
  // 7 is fed by input 2, and row 5 of that column reads as unpatched.
  transmit.transmitSourcesByOutput = {{7, 2}};
  // Transmit gains are linear with 1.0 as unity, so 0.5 gives the same -6.0 dB text as a receive
  // mix of 5.
  transmit.transmitGainsByOutput = {{7, 0.5f}};
  struct Case {
    const char* name;
    // A reference, so the configuration must outlive the table; both are locals declared above it.
    const MatrixConfig& config;
    QPointF point;
    // The y of the header's top as it is drawn. At 50 the 28 px band covers y 50 to 78, so a point
    // at y 60 reads as header; at 20 the band ends at 48 and the same point is row position 1,
    // channel 2.
    double sticky;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"patched at -6 dB", receive, centre(receive, 0, 0), 0,
       QStringLiteral("Source ch 5 → Output ch 3 — -6.0 dB. Right-click to set volume.")},
      {"patched at unity", receive, centre(receive, 1, 0), 0,
       QStringLiteral("Source ch 2 → Output ch 3 — 0.0 dB. Right-click to set volume.")},
      {"a mix of 0 reads as unpatched", receive, centre(receive, 1, 1), 0,
       QStringLiteral("Source ch 2 → Output ch 7. Click to patch · right-click to set volume.")},
      {"unpatched", receive, centre(receive, 0, 3), 0,
       QStringLiteral("Source ch 5 → Output ch 1. Click to patch · right-click to set volume.")},
      {"column out of range", receive, centre(receive, 0, 2), 0, QStringLiteral("Channel out of range.")},
      {"row out of range", receive, centre(receive, 2, 0), 0, QStringLiteral("Channel out of range.")},
      {"header", receive, QPointF(30, 5), 0, QStringLiteral("Output channel 7.")},
      {"header out of range", receive, QPointF(60, 5), 0, QStringLiteral("Channel out of range.")},
      {"sticky header over row 2", receive, QPointF(30, 60), 50, QStringLiteral("Output channel 7.")},
      {"beside the sticky band", receive, QPointF(30, 60), 20,
       QStringLiteral("Source ch 2 → Output ch 7. Click to patch · right-click to set volume.")},
      {"below the rows", receive, QPointF(30, 200), 0, std::nullopt},
      {"right of the columns", receive, QPointF(100, 40), 0, std::nullopt},
      {"transmit header", transmit, QPointF(30, 5), 0, QStringLiteral("Transmit output channel 7.")},
      {"transmit patched at half gain", transmit, centre(transmit, 1, 1), 0,
       QStringLiteral("Input ch 2 → Output ch 7 — -6.0 dB. Right-click to set volume.")},
      {"transmit other row of that column", transmit, centre(transmit, 0, 1), 0,
       QStringLiteral("Input ch 5 → Output ch 7. Click to patch · right-click to set volume.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matrixToolTipText(c.config, c.point, c.sticky), c.expected);
  }
  // The header's tip depends on the columns alone, so it survives an empty row list, while a point
  // below the header has no cell to describe.
  MatrixConfig noRows = receive;
  noRows.rowChannels.clear();
  EXPECT_EQ(matrixToolTipText(noRows, QPointF(30, 5), 0), QStringLiteral("Output channel 7."));
  EXPECT_FALSE(matrixToolTipText(noRows, QPointF(30, 40), 0));
}

TEST(CrosspointMatrixGeometryTest, MixValueByMode) {
  MatrixConfig transmit = shuffled(Mode::transmit);
  transmit.transmitSourcesByOutput = {{7, 2}, {3, 5}};
  transmit.transmitGainsByOutput = {{7, 0.25f}};
  transmit.receiveMixes = {{{9, 8}, 4.0}};  // ignored in transmit mode
  // The linear gain is scaled to the mix range: 0.25 * 10 = 2.5. The gain is a power of two, so
  // the float holds it exactly and the strict comparison works.
  EXPECT_DOUBLE_EQ(*matrixMixValue(transmit, 2, 7), 2.5);
  EXPECT_DOUBLE_EQ(*matrixMixValue(transmit, 5, 3), 10.0);  // no gain entry: unity
  EXPECT_FALSE(matrixMixValue(transmit, 5, 7));             // the column's source is another row
  EXPECT_FALSE(matrixMixValue(transmit, 9, 8));
  // The mirror case: in receive mode the transmit maps are ignored, so cell {2, 7} has no mix
  // although output 7 has a source.
  MatrixConfig receive = shuffled();
  receive.receiveMixes = {{{9, 8}, 4.0}};
  receive.transmitSourcesByOutput = {{7, 2}};
  EXPECT_DOUBLE_EQ(*matrixMixValue(receive, 9, 8), 4.0);
  EXPECT_FALSE(matrixMixValue(receive, 2, 7));
}

TEST(CrosspointMatrixGeometryTest, MarkerAlphaFadesInDecibels) {
  // Opacity is linear in decibels, from 0.35 at -24 dB to 1.0 at unity. A mix of 5 is about -6.02
  // dB and gives 0.35 + 0.65 * 17.98 / 24, about 0.837. A mix of 0.631 sits just above the floor;
  // lower, negative and NaN mixes all give 0.35.
  const struct {
    double mix;
    double alpha;
  } cases[] = {{10, 1.0},   {1e308, 1.0},         {5, 0.35 + 0.65 * (24 + 20 * std::log10(0.5)) / 24},
               {0.631, 0.35 + 0.65 * (24 + 20 * std::log10(0.0631)) / 24},
               {0.1, 0.35}, {0, 0.35}, {-1e308, 0.35}, {std::numeric_limits<double>::quiet_NaN(), 0.35}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mix);
    // A NaN result would fail this comparison too, so the NaN mix has to be turned into the floor
    // and not passed on.
    EXPECT_NEAR(markerAlpha(c.mix), c.alpha, 1e-9);
  }
}

TEST(CrosspointMatrixGeometryTest, FillsAndMarkersFollowTheFirstRuleThatHolds) {
  MatrixConfig config = shuffled(Mode::transmit);
  config.availableColumnCount = 7;
  // Output 8 is patched but beyond the 7 available columns, which sets the patched rule against
  // the out-of-range rule.
  config.transmitSourcesByOutput = {{3, 5}, {8, 2}};
  // Cell {5, 3} is in both sets. Its marker must come from this connection's own patch, not from
  // the amber of the other one.
  config.otherConnectionMixCells = {{2, 7}, {5, 3}, {9, 1}};
  // The hovered row 9 and column 7 form the crosshair. Cell {9, 8} is in that row too, but out of
  // range, so its shade must win over the crosshair colour.
  const MatrixCellKey hovered{9, 7};
  struct Case {
    const char* name;
    bool live;
    bool enabled;
    MatrixCellKey cell;
    QColor fill;
    std::optional<QColor> marker;
  };
  const QColor amber = withAlpha(ViewPalette::statusAmber(), 0.45);
  // Stripes go by the parity of the row's channel, not by its position: channel 5 is in the first
  // row and has the plain background, while channel 2 in the second has the alternate one.
  const Case cases[] = {
      {"patched, live", true, true, {5, 3}, ViewPalette::accentWash(), withAlpha(ViewPalette::accent(), 1.0)},
      {"patched, idle transmit", false, true, {5, 3}, ViewPalette::slateWash(), ViewPalette::mutedTextTranslucent()},
      {"patched out of range: dark stripe, grey marker", true, true, {2, 8}, ViewPalette::shadeMedium(),
       ViewPalette::mutedTextTranslucent()},
      {"odd row out of range", true, true, {9, 8}, ViewPalette::shadeDark(), std::nullopt},
      {"hovered cell", true, true, {9, 7}, ViewPalette::headerBandTranslucent(), std::nullopt},
      {"crosshair row", true, true, {9, 1}, ViewPalette::slateTranslucent(), amber},
      {"crosshair column, other connection", true, true, {2, 7}, ViewPalette::slateTranslucent(), amber},
      {"no hover colours when disabled", true, false, {2, 7}, ViewPalette::alternateRowBackground(), amber},
      {"odd row channel", true, true, {5, 1}, ViewPalette::background(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are set for each case because the one configuration is shared; a value left from
    // the case before would change the colours.
    config.isLive = c.live;
    config.isEnabled = c.enabled;
    EXPECT_EQ(matrixCellFill(config, c.cell.row, c.cell.column, hovered), c.fill);
    // Markers do not depend on the hover or the enabled flag, so the amber marker of {2, 7} stays
    // when the disabled grid drops its crosshair.
    EXPECT_EQ(matrixMarkerColor(config, c.cell.row, c.cell.column), c.marker);
  }
}

TEST(CrosspointMatrixGeometryTest, DragConstraintLineSnapsToTheNearestLine) {
  MatrixConfig receive;
  receive.rowChannels = {1, 2, 3, 4, 5, 6, 7, 8};
  receive.columnChannels = receive.rowChannels;
  receive.cellWidth = 30;  // not square: the diagonal follows the cells
  MatrixConfig transmit = receive;
  transmit.mode = Mode::transmit;
  // The length of one cell's diagonal, about 38.4 px. Dividing 30 and 24 by it gives the unit
  // direction, about (0.78, 0.62), which is not 45 degrees because the cells are not square.
  const double d = std::hypot(30.0, 24.0);
  // The centre of the anchor cell, (75, 88). The line starts there wherever the pointer is.
  const QPointF origin(2.5 * 30, 2.5 * 24 + 28);  // anchor row 2, column 2
  const auto at = [&](int i, int j) { return QPointF(30 * (j + 0.5), 28 + 24 * (i + 0.5)); };
  struct Case {
    const char* name;
    const MatrixConfig& config;
    QPointF point;
    std::optional<QPointF> direction;
  };
  // Receive drags snap to the row, the column or a diagonal; transmit drags only to a diagonal.
  // The point (6, 5) is 90 px right and 96 px down, about 47 degrees, nearer to the cells'
  // diagonal at about 39 than to the vertical at 90. Directions point from the anchor towards the
  // pointer, hence the negative x of the anti-diagonal.
  const Case cases[] = {
      {"inside the anchor cell", receive, at(2, 2) + QPointF(8, 8), std::nullopt},
      {"mostly sideways", receive, at(3, 6), QPointF(1, 0)},
      {"mostly down", receive, at(7, 1), QPointF(0, 1)},
      {"diagonal, wobbly", receive, at(6, 5), QPointF(30 / d, 24 / d)},
      {"anti-diagonal", receive, at(5, 0), QPointF(-30 / d, 24 / d)},
      {"one cell down and right: the diagonal", receive, at(3, 3), QPointF(30 / d, 24 / d)},
      {"one cell right: the row", receive, at(2, 2) + QPointF(30, 0), QPointF(1, 0)},
      {"transmit sideways is free", transmit, at(3, 6), std::nullopt},
      {"transmit down is free", transmit, at(7, 1), std::nullopt},
      {"transmit diagonal snaps", transmit, at(6, 5), QPointF(30 / d, 24 / d)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = dragConstraintLine(c.config, {2, 2}, c.point);
    // Must come before the directions are read: after it, both optionals are filled or both are
    // empty, and the next line skips the empty pair.
    ASSERT_EQ(line.has_value(), c.direction.has_value());
    if (!line) continue;
    EXPECT_EQ(line->origin, origin);
    EXPECT_NEAR(line->direction.x(), c.direction->x(), 1e-12);
    EXPECT_NEAR(line->direction.y(), c.direction->y(), 1e-12);
  }
}

TEST(CrosspointMatrixGeometryTest, DecibelScaleOfThePopOver) {
  const struct {
    double mix;
    double decibels;
    const char* label;
  } toSlider[] = {{10, 0, "0.0 dB"},       {12, 0, "0.0 dB"},          {5, 20 * std::log10(0.5), "-6.0 dB"},
                  {0, -24, "-24.0 dB"},    {-3, -24, "-24.0 dB"},      {0.1, -24, "-24.0 dB"},
                  {1e308, 0, "0.0 dB"},    {-1e308, -24, "-24.0 dB"}};
  for (const auto& c : toSlider) {
    SCOPED_TRACE(c.mix);
    EXPECT_NEAR(mixToDecibels(c.mix), c.decibels, 1e-9);
    EXPECT_EQ(decibelText(mixToDecibels(c.mix)), QString::fromLatin1(c.label));
  }
  EXPECT_EQ(decibelText(-0.04), QStringLiteral("0.0 dB"));  // never "-0.0"
  // Text is rounded to one decimal, so -23.96 reads the same as the end of the scale.
  EXPECT_EQ(decibelText(-23.96), QStringLiteral("-24.0 dB"));
  EXPECT_EQ(decibelText(-2.5), QStringLiteral("-2.5 dB"));
  EXPECT_NEAR(decibelsToMix(-24), 0.631, 0.0005);  // the left end is never silence
  EXPECT_DOUBLE_EQ(decibelsToMix(0), 10);
  EXPECT_DOUBLE_EQ(decibelsToMix(3), 10);
  // The inverse is 10 * 10^(dB / 20): -6 dB gives about 5.012, not 5, because a mix of 5 is really
  // about -6.02 dB.
  EXPECT_NEAR(decibelsToMix(-6), 10 * std::pow(10.0, -0.3), 1e-12);
  // Levels below the scale are raised to -24 dB before the conversion, so they give the same mix
  // of about 0.631.
  EXPECT_NEAR(decibelsToMix(-90), decibelsToMix(-24), 1e-12);
}

TEST(CrosspointMatrixGeometryTest, ConfigEqualityIgnoresCallbacksAndGeometryWithinAQuarterPixel) {
  MatrixConfig a = shuffled();
  MatrixConfig b = a;
  b.onToggle = [](int, int) {};
  // 0.25 has an exact binary form, so this checks that the tolerance includes its own limit; 0.3
  // below lies just past it.
  b.cellWidth += 0.25;
  EXPECT_TRUE(a == b);
  b.cellWidth = a.cellWidth + 0.3;
  EXPECT_FALSE(a == b);
  // Copied afresh so that only one field differs in each check.
  b = a;
  // The gain is not visible in this receive configuration, but it still makes the two unequal. It
  // is no part of the layout, so the layout check holds.
  b.transmitGainsByOutput[3] = 0.5f;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(sameMatrixLayout(a, b));
  b = a;
  // Rows 5, 2 and 9 all stay in range, yet the layout counts as changed: the range itself is
  // compared, not its effect on the rows shown.
  b.availableRowCount = INT_MAX - 1;
  EXPECT_FALSE(sameMatrixLayout(a, b));
}

TEST(CrosspointMatrixGeometryTest, ChangedCellsAreTheCellsWhoseLookChanged) {
  MatrixConfig before = shuffled(Mode::transmit);
  before.transmitSourcesByOutput = {{3, 5}, {7, 2}};
  before.transmitGainsByOutput = {{3, 1.0f}};
  before.otherConnectionMixCells = {{9, 1}};
  MatrixConfig after = before;
  after.transmitSourcesByOutput[7] = 9;  // column 7 moves from row 2 to row 9
  // Output 3 keeps its source, so only the level of {5, 3} changes. The move in column 7 touches
  // two cells, the one left and the one entered.
  after.transmitGainsByOutput[3] = 0.5f;
  after.otherConnectionMixCells = {};
  QRegion expected;
  for (const MatrixCellKey cell : {MatrixCellKey{2, 7}, MatrixCellKey{9, 7}, MatrixCellKey{5, 3}, MatrixCellKey{9, 1}}) {
    // Rounded outwards to whole pixels, so that no edge of a cell is left out. Adding to a region
    // is a union, so the order of the cells does not matter.
    expected += matrixCellRect(after, cell).toAlignedRect();
  }
  // Exact equality also rules out extra cells: a result that covered the whole grid would fail.
  EXPECT_EQ(changedCellsRegion(before, after), expected);
  EXPECT_TRUE(changedCellsRegion(before, before).isEmpty());
}

TEST(CrosspointMatrixGeometryTest, DirtyRectanglesVisitOnlyTheCellsTheyMeet) {
  MatrixConfig config;
  config.rowChannels = {1, 2, 3, 4, 5, 6, 7, 8};
  config.columnChannels = config.rowChannels;
  // The rectangle spans y 52 to 76 and touches the top edge of row 2 without entering it; a shared
  // edge must not add a row.
  const auto rows = matrixRowsIn(config, QRectF(0, 28 + 24, 10, 24));  // exactly row 1
  EXPECT_EQ(rows.first, 1);
  EXPECT_EQ(rows.last, 1);
  // x 30 lies within column 1 (24 to 48), so the whole column counts, and the far right end is cut
  // to the last column, 7.
  const auto columns = matrixColumnsIn(config, QRectF(30, 0, 1e9, 10));
  EXPECT_EQ(columns.first, 1);
  EXPECT_EQ(columns.last, 7);
  EXPECT_TRUE(matrixRowsIn(config, QRectF(0, 28 + 24 * 8, 10, 10)).isEmpty());
  const auto header = matrixRowsIn(config, QRectF(0, 0, 10, 10));  // the band clamps to row 0
  EXPECT_EQ(header.first, 0);
  EXPECT_EQ(header.last, 0);
}

}  // namespace
}  // namespace ardvex::ui
