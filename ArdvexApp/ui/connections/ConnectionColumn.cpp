#include "ArdvexApp/ui/connections/ConnectionColumn.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QFontMetricsF>
#include <QHash>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/ControlFaces.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"

namespace ardvex::ui {

namespace {

struct ColumnInfo {
  const char* raw;
  const char* title;
  double baseWidth;
  const char* tooltip;
};

// Declaration order; "computers" where a platform name would stand. The
// base width here is the least a column holding a switch (31 px) or the
// status dot needs; a column of text or figures takes its base width from
// what its cell shows in the default layout (columnBaseWidth), so that at
// the window's first size all fifteen columns show side by side, the rows'
// scroll bar included, each value whole. Where a title's longest word needs
// more, its fit width wins. A width the user stored stands whatever these
// say.
const ColumnInfo& info(ConnectionColumn column) {
  static const ColumnInfo table[kConnectionColumnCount] = {
      {"name", "Ardvex Name", 0,
       "Name of the remote Ardvex. Required for UDP Match (must match their Local Ardvex Name in General); optional "
       "for a direct connection."},
      {"enabled", "Enabled", 45, "Master switch for each connection. Turn on to start audio; turn off to edit the fields."},
      {"udpMatch", "UDP Match", 45,
       "Connect over the internet by matching names through the Ardvex server. Requires Local Name (General) and this "
       "row's Ardvex Name. While on, Ardvex IP and Port are ignored but kept as the direct fallback for when you turn "
       "it off."},
      {"host", "Ardvex IP", 0,
       "IP address of the remote Ardvex for a direct connection. Ignored while UDP Match is on, but kept as the direct "
       "fallback for when you turn UDP Match off."},
      {"port", "Port", 0,
       "Network port for the direct connection. Blank = Ardvex default (32102). Ignored while UDP Match is on."},
      {"password", "Password", 0,
       "Shared secret used to authenticate this connection. Optional \u2014 if used, both computers must use the same "
       "password."},
      {"encryption", "Encryption", 45,
       "Whether audio between the two computers is encrypted. Both computers must have this set the same way."},
      {"encoderBitRate", "Encoder Bitrate", 0, "Encoder bitrate for this connection's Audio and Voice transmit modes."},
      {"status", "Status", 22,
       "Link health. Green = connected \u00b7 amber = connecting or a problem (name/password mismatch, packet loss) "
       "\u00b7 red = disconnected \u00b7 gray = no connection. Hover a row's dot for detail."},
      {"latency", "Ardvex Ping (ms)", 0, "Network round-trip time over this connection."},
      {"audioLatency", "Audio Latency (ms)", 0, "End-to-end delay over this connection."},
      {"tx", "Tx (Mbps)", 0, "Outgoing bandwidth being sent over this connection."},
      {"rx", "Rx (Mbps)", 0, "Incoming bandwidth being received over this connection."},
      {"lost", "% Lost", 0, "Percentage of audio packets lost in the last few seconds on this connection."},
      {"jitter", "Jitter (ms)", 0,
       "Network jitter \u2014 variation in packet arrival time. Lower is more stable."},
  };
  return table[static_cast<size_t>(column)];
}

// What a cell of the column shows in the default layout, whole, and the
// width that takes: a name like "Studio 10" or the placeholder of a first
// run's empty row, an address up to
// 192.168.1.10, the largest port (typed into its editor: the line edit's
// 2 px margins and the caret besides), the password's placeholder, any
// bitrate of the list on its face ("512 kbps"), and figures such as a ping of 123.45 ms,
// 100.000 Mbit/s or a loss of 100.00 %. 0 for the columns of switches and
// the status dot.
double contentWidth(ConnectionColumn column) {
  using C = ConnectionColumn;
  const QFontMetricsF name(ViewFonts::title());
  const QFontMetricsF mono(ViewFonts::monoTitle());
  constexpr double kTextCell = 2 * (7 + 6);  // the text frame's inset, then the text's within it
  constexpr double kFigureCell = 2 * 6;
  const auto figure = [&mono](const char* text) { return mono.horizontalAdvance(QLatin1String(text)) + kFigureCell; };
  switch (column) {
    case C::name:
      return std::max(name.horizontalAdvance(QStringLiteral("Studio 10")),
                      name.horizontalAdvance(cellPlaceholder(C::name))) +
             kTextCell;
    case C::host: return mono.horizontalAdvance(QStringLiteral("192.168.1.10")) + kTextCell;
    case C::port: return mono.horizontalAdvance(QStringLiteral("65535")) + 2 * (7 + 6 + 2) + 1;
    case C::password: return mono.horizontalAdvance(QStringLiteral("Password")) + kTextCell;
    case C::encoderBitRate: {
      double widest = 0;
      for (const PopupOption& option : encoderBitRatePopupOptions())
        widest = std::max(widest, popupFaceWidth(option.title, ViewFonts::body()));
      return widest + 14;
    }
    case C::latency: return figure("123.45");
    case C::audioLatency: return figure("1234");
    case C::tx:
    case C::rx: return figure("100.000");
    case C::lost: return figure("100.00");
    case C::jitter: return figure("99.99");
    default: return 0;
  }
}

}  // namespace

const std::array<ConnectionColumn, kConnectionColumnCount>& allConnectionColumns() {
  static const std::array<ConnectionColumn, kConnectionColumnCount> all = [] {
    std::array<ConnectionColumn, kConnectionColumnCount> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<ConnectionColumn>(i);
    return a;
  }();
  return all;
}

QString cellPlaceholder(ConnectionColumn column) {
  switch (column) {
    case ConnectionColumn::name: return QStringLiteral("Ardvex Name");
    case ConnectionColumn::host: return QStringLiteral("Unknown");
    case ConnectionColumn::port: return QString::fromUtf8(app::kDefaultPortText.data(), app::kDefaultPortText.size());
    case ConnectionColumn::password: return QStringLiteral("Password");
    default: return {};
  }
}

QString rawValue(ConnectionColumn column) { return QString::fromLatin1(info(column).raw); }

std::optional<ConnectionColumn> connectionColumnFromRawValue(const QString& text) {
  for (ConnectionColumn c : allConnectionColumns())
    if (text == QLatin1String(info(c).raw)) return c;
  return std::nullopt;
}

QString columnTitle(ConnectionColumn column) { return QString::fromUtf8(info(column).title); }
QString columnHeaderTooltip(ConnectionColumn column, const QString& udpMatchUnavailable) {
  if (column == ConnectionColumn::udpMatch && !udpMatchUnavailable.isEmpty())
    return udpMatchUnavailableTooltip(udpMatchUnavailable);
  return QString::fromUtf8(info(column).tooltip);
}

QString udpMatchUnavailableTooltip(const QString& missing) {
  return QStringLiteral("Matching by name is not available on this computer: ") + missing +
         QStringLiteral(". A site or user names the matching and STUN servers in services.json (in the Ardvex "
                        "settings folder); until then connect by Ardvex IP and Port.");
}
double columnBaseWidth(ConnectionColumn column) {
  // Worked out once, in the fonts the cells draw with (made once): every
  // Config and paint asks for them. Not rounded up to a whole pixel: each
  // ceiling gave away up to a pixel, and fifteen of them cost the first
  // size its last column where fonts measure a little wider (DejaVu with
  // slight hinting: 1203 px of columns for 1202 px of rows, 1194.6 needed).
  static const std::array<double, kConnectionColumnCount> widths = [] {
    std::array<double, kConnectionColumnCount> w{};
    for (ConnectionColumn c : allConnectionColumns())
      w[static_cast<size_t>(c)] = std::max(info(c).baseWidth, contentWidth(c));
    return w;
  }();
  return widths[static_cast<size_t>(column)];
}

double headerTitleWidth(const QString& text) {
  // The title font is made once, so a title's width never changes; each
  // Config asks for every column's fit width, at 10 Hz on a live table.
  // GUI thread only.
  static QHash<QString, double> widths;
  const auto found = widths.constFind(text);
  if (found != widths.constEnd()) return *found;
  const double width = QFontMetricsF(ViewFonts::title()).horizontalAdvance(text);
  widths.insert(text, width);
  return width;
}

namespace {

// The title's unbreakable pieces, in order.
QStringList titlePieces(ConnectionColumn column) {
  QStringList pieces;
  QString held;
  for (const QString& word : columnTitle(column).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const bool signsOnly = std::none_of(word.begin(), word.end(), [](QChar c) { return c.isLetterOrNumber(); });
    if (signsOnly) {
      held += word + QLatin1Char(' ');
      continue;
    }
    pieces.push_back(held + word);
    held.clear();
  }
  if (!held.isEmpty()) pieces.push_back(held.trimmed());
  return pieces;
}

}  // namespace

QStringList headerTitleLines(ConnectionColumn column, double width, const TextMeasure& measure) {
  const double room = width - 2 * kHeaderTitleMargin;
  QStringList lines;
  for (const QString& piece : titlePieces(column)) {
    if (!lines.isEmpty()) {
      const QString longer = lines.back() + QLatin1Char(' ') + piece;
      if (measure(longer) <= room) {
        lines.back() = longer;
        continue;
      }
    }
    lines.push_back(piece);
  }
  return lines;
}

double headerFitWidth(ConnectionColumn column, const TextMeasure& measure) {
  double widest = 0;
  for (const QString& piece : titlePieces(column)) widest = std::max(widest, measure(piece));
  return std::ceil(widest + 2 * kHeaderTitleMargin);
}

double effectiveColumnWidth(ConnectionColumn column, const ColumnWidths& widths, const TextMeasure& measure) {
  const auto stored = widths.find(rawValue(column));
  const double base = columnBaseWidth(column);
  const double width = stored != widths.end() ? stored->second : base;
  // A width a user drags is whole already; rounding only tidies one
  // written by hand. It never takes a width that holds what the cells show
  // below that: the page keeps, and saves, the base of a column nobody
  // resized, and rounded down its widest value would no longer read whole.
  const double rounded = std::round(width);
  return std::max(headerFitWidth(column, measure), width >= base ? std::max(rounded, base) : rounded);
}

const ColumnOrder& defaultColumnOrder() {
  using C = ConnectionColumn;
  static const ColumnOrder order{C::name,    C::enabled,        C::udpMatch, C::encryption, C::host,
                                 C::port,    C::password,       C::encoderBitRate, C::status, C::tx,
                                 C::rx,      C::jitter,         C::latency,  C::audioLatency, C::lost};
  return order;
}

ColumnOrder normalizeColumnOrder(const ColumnOrder& order) {
  ColumnOrder result;
  result.reserve(kConnectionColumnCount);
  const auto has = [&](ConnectionColumn c) { return std::find(result.begin(), result.end(), c) != result.end(); };
  for (ConnectionColumn c : order)
    if (!has(c)) result.push_back(c);
  for (ConnectionColumn c : allConnectionColumns()) {
    if (has(c)) continue;
    std::optional<ConnectionColumn> anchor;
    if (c == ConnectionColumn::udpMatch) anchor = ConnectionColumn::enabled;
    if (c == ConnectionColumn::encoderBitRate) anchor = ConnectionColumn::password;
    const auto at = anchor ? std::find(result.begin(), result.end(), *anchor) : result.end();
    result.insert(at == result.end() ? at : at + 1, c);
  }
  return result;
}

std::vector<PopupOption> encoderBitRatePopupOptions() {
  std::vector<PopupOption> options;
  options.reserve(app::kEncoderBitRateCount);
  for (size_t i = 0; i < app::kEncoderBitRateCount; ++i)
    options.push_back({static_cast<double>(i),
                       i == 0 ? QStringLiteral("Default") : QStringLiteral("%1 kbps").arg(32 + 32 * static_cast<int>(i))});
  return options;
}

}  // namespace ardvex::ui
