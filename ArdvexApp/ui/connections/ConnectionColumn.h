#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"

namespace ardvex::ui {

// The fifteen columns of the connections table, in their declaration order.
// The raw value is the key of every stored layout.
enum class ConnectionColumn {
  name,
  enabled,
  udpMatch,
  host,
  port,
  password,
  encryption,
  encoderBitRate,
  status,
  latency,
  audioLatency,
  tx,
  rx,
  lost,
  jitter,
};

inline constexpr size_t kConnectionColumnCount = 15;
using ColumnOrder = std::vector<ConnectionColumn>;
// Width per raw value, in layout points.
using ColumnWidths = std::map<QString, double>;
// The width of a text set in a font: the header measure by default.
using TextMeasure = std::function<double(const QString&)>;

const std::array<ConnectionColumn, kConnectionColumnCount>& allConnectionColumns();
QString rawValue(ConnectionColumn column);
// Exact, case-sensitive.
std::optional<ConnectionColumn> connectionColumnFromRawValue(const QString& text);
QString columnTitle(ConnectionColumn column);
// What an empty text cell of the column shows in its place (muted): "Ardvex
// Name", "Unknown", the default port, "Password"; empty for the others.
QString cellPlaceholder(ConnectionColumn column);
// `udpMatchUnavailable`: why name matching cannot run on this computer
// (empty: it can); the UDP Match column then says so instead of promising it.
QString columnHeaderTooltip(ConnectionColumn column, const QString& udpMatchUnavailable = {});
// The UDP Match tooltip of the header and the switches while matching lacks
// a service: what is missing, where a site or user names it, and the way
// that works meanwhile.
QString udpMatchUnavailableTooltip(const QString& missing);
// The width a column has while none is stored: what its cell shows in the
// default layout, whole, in the cells' fonts (Port: 65535 in its editor),
// its placeholder too (a first run's empty row). Exact, not a whole pixel:
// fifteen columns each rounded up would give up to 15 px of the table.
double columnBaseWidth(ConnectionColumn column);
// The header font's width of a text (the title font, 13.5 pt semibold).
double headerTitleWidth(const QString& text);
// The space a header keeps each side of its (centred) title: neighbouring
// titles stay 6 points apart across their grid line. No more: fifteen
// columns, each as wide as its widest title word or what its cells show
// (the first run's "Ardvex Name" and the bitrate "512 kbps" among them),
// fill the table at the window's first size, 1420 points, with the rows'
// scroll bar beside them; at 4 points a side the bitrate lacked 9.
inline constexpr double kHeaderTitleMargin = 3;
// The title set in as few lines as `width` allows, each line within the
// margins, broken only between words; a word of signs alone ("%") stays
// with the word after it. A word wider than the room keeps a line of its own.
QStringList headerTitleLines(ConnectionColumn column, double width, const TextMeasure& measure = headerTitleWidth);
// The least width a column may have: its widest word (the title's longest
// unbreakable piece) measured, plus both margins, rounded up; narrower than
// the one-line title, the header sets the title in more lines.
double headerFitWidth(ConnectionColumn column, const TextMeasure& measure = headerTitleWidth);
// max(fit, stored or base), rounded half away from zero, but never below
// the base when the width holds it (a saved default comes back exact).
double effectiveColumnWidth(ConnectionColumn column, const ColumnWidths& widths,
                            const TextMeasure& measure = headerTitleWidth);

const ColumnOrder& defaultColumnOrder();
// First occurrences kept; the missing columns placed in declaration order,
// the UDP Match switch after Enabled and the bitrate after Password when
// those anchors are present, the rest appended.
ColumnOrder normalizeColumnOrder(const ColumnOrder& order);

// The 16 bitrate choices: value = position, "Default" then "64 kbps" ...
std::vector<PopupOption> encoderBitRatePopupOptions();


}  // namespace ardvex::ui
