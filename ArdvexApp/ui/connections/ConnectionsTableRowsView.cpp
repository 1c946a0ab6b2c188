/*
 * Paints a table of connections inside one widget: text, switches, bitrate faces and figures are
 * drawn by hand, and real child controls exist just while a text cell is edited or the bitrate
 * list is open. setConfig replaces the whole model, works out the column spans, brings selection,
 * switches and open cells into line with the new rows, then repaints what changed. Painting, hit
 * testing and child geometry use the same rectangle helpers, so a control is clicked where it is
 * drawn. Edits are staged in open_ and leave through the callbacks in config_ when the cell loses
 * focus. Those callbacks can bring a new Config or end the view, which is why rows are copied and
 * QPointer guards are checked around them.
 */
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>

#include "ArdvexApp/state/model/TextFilters.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ArdvexPillToggleControl.h"
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/ControlFaces.h"
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {

using app::ArdvexConnection;
using C = ConnectionColumn;

// The columns whose cells open a text editor. This order sets just the painting sequence; Tab and
// the arrow keys follow config_.order.
constexpr std::array kTextColumns = {C::name, C::host, C::port, C::password};
// Counts Unicode scalars, not bytes: 64 characters of four UTF-8 bytes each make 256 bytes and are
// still within the limit.
constexpr int kPasswordScalars = 64;

bool isTextColumn(C c) { return std::find(kTextColumns.begin(), kTextColumns.end(), c) != kTextColumns.end(); }
bool isToggleColumn(C c) { return c == C::enabled || c == C::udpMatch || c == C::encryption; }
// The columns that hold something to act on: the keyboard cell's stops.
bool isControlColumn(C c) { return isTextColumn(c) || isToggleColumn(c) || c == C::encoderBitRate; }

QString placeholder(C c) { return cellPlaceholder(c); }

QString controlTooltip(C c) {
  switch (c) {
    case C::name:
      return QStringLiteral("Type the Ardvex Name of the remote side of this connection (their Local Ardvex Name in "
                            "General).");
    case C::enabled: return QStringLiteral("Turn this connection on or off.");
    case C::udpMatch:
      return QStringLiteral("Connect over the internet by matching names through the Ardvex server. Needs Local Name "
                            "(General) and this row's Ardvex Name. Ardvex IP/Port are ignored while on but kept as the "
                            "direct fallback.");
    case C::host: return QStringLiteral("Type the IP address used to reach the remote Ardvex on the network.");
    case C::port:
      return QStringLiteral("Type the network port for this connection. Leave blank to use the Ardvex default (32102).");
    case C::password:
      return QString::fromUtf8("Type the shared password for this connection. Optional \u2014 leave empty if no "
                               "password is set. If used, must match exactly on the remote Ardvex.");
    case C::encryption:
      return QStringLiteral("Encrypt audio for this connection with AES-256-GCM. Both sides must have encryption set "
                            "the same way.");
    default: return {};
  }
}

QString bitRateTooltip(bool usable) {
  return usable ? QStringLiteral("Encoder bitrate for this connection's Audio and Voice transmit modes.")
                : QStringLiteral("Encoder Bitrate is used only by Audio and Voice transmit modes.");
}

const QFont& cellFont(C c) { return c == C::name ? ViewFonts::title() : ViewFonts::monoTitle(); }

// The order of steps matters for a password. Composing first turns "e" plus U+0301 into the single
// scalar U+00E9, so both ways of typing it give the same text and count as one. Whitespace and
// control characters go next, and the cut to kPasswordScalars comes last, so removed characters
// use up none of the limit. The cut is made at a byte offset that falls between scalars.
QString sanitizeFor(C column, const QString& text) {
  if (column != C::password) return sanitizeFieldText(text);
  const std::string cleaned = app::removeWhitespaceAndControlCharacters(text.normalized(QString::NormalizationForm_C).toStdString());
  return QString::fromStdString(cleaned.substr(0, app::prefixBytesForScalarCount(cleaned, kPasswordScalars)));
}

const QColor& tableRed() {
  static const QColor color = QColor::fromRgbF(0.867f, 0.361f, 0.361f);
  return color;
}
const QColor& lossOrange() {
  static const QColor color = QColor::fromRgbF(0.873f, 0.498f, 0.294f);
  return color;
}
const QColor& chipFill() {
  static const QColor color = QColor::fromRgbF(0.082f, 0.09f, 0.102f);
  return color;
}

}  // namespace

ConnectionsTableRowsView::ConnectionsTableRowsView(QWidget* parent) : QWidget(parent) {
  // Fills spans_ before the first Config, since cellRect indexes it without checking. Mouse
  // tracking, set below, is what makes hover work: without it Qt sends move events just while a
  // button is held.
  computeColumnSpans();
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

ConnectionsTableRowsView::~ConnectionsTableRowsView() {
  // Cells die with the view; their late focus-outs must report nothing.
  for (OpenCell& open : open_)
    if (open.cell) open.cell->onCommit = [] {};
}

QString ConnectionsTableRowsView::passwordMask() { return QString(8, QChar(0x2022)); }

std::vector<ConnectionCellTextFieldContainer*> ConnectionsTableRowsView::openCells() const {
  std::vector<ConnectionCellTextFieldContainer*> cells;
  for (const OpenCell& open : open_)
    if (open.cell) cells.push_back(open.cell);
  return cells;
}

// A configured width wins over the column's base width, as in computeColumnSpans. The sum is
// rounded up, so 500.2 gives 501 and the last column keeps its edge. An empty table still asks for
// the height of one row.
QSize ConnectionsTableRowsView::sizeHint() const {
  double width = 0;
  for (C c : config_.order) width += config_.widths.count(rawValue(c)) ? config_.widths.at(rawValue(c)) : columnBaseWidth(c);
  return QSize(static_cast<int>(std::ceil(width)), kRowHeight * std::max<int>(1, static_cast<int>(config_.connections.size())));
}

// ---- Config ----

void ConnectionsTableRowsView::setConfig(ConnectionsTableRowsConfig config) {
  // The old Config is kept to the end for invalidateChanges. The new one is in place from here on,
  // so an edit committed further down in this method already reports through the new callbacks.
  // The spans must follow at once, because the geometry helpers read them and not the widths.
  ConnectionsTableRowsConfig previous = std::exchange(config_, std::move(config));
  computeColumnSpans();
  // Holds the switch states as shown, including clicks the new Config may not confirm. The
  // moved-from map has no guaranteed content, so the clear() below is needed before it is filled
  // again.
  const std::map<app::Uuid, ToggleState> previousToggles = std::move(toggles_);
  const std::optional<app::Uuid> previousSelection = visualSelection_;
  // Switch states come from every Config: a refused click snaps back.
  toggles_.clear();
  for (const ArdvexConnection& row : config_.connections)
    toggles_[row.id] = ToggleState{row.enabled, row.udpMatchEnabled, row.encryption};

  // Open cells whose row left close silently; the others follow the lock.
  for (OpenCell& open : open_)
    if (!rowById(open.key.id)) dropCell(open);
  // dropCell leaves its entry in place with a null cell, so that the loop above can walk open_
  // undisturbed; the empty entries are removed here in one go.
  std::erase_if(open_, [](const OpenCell& open) { return !open.cell; });
  // A lock ends an edit under way: it commits, and the state refuses it.
  for (const OpenCell& open : std::vector<OpenCell>(open_)) {
    // The loop walks a copy because clearFocus leads to commitCell, which erases from open_ and
    // would invalidate iterators into it. The committed cell is deleted later by the event loop,
    // so the call after clearFocus still has an object to work on.
    if (!open.cell) continue;
    if (config_.isLocked) open.cell->field().clearFocus();
    if (open.cell) open.cell->setControlEnabled(!config_.isLocked);
  }
  // A plain reset is enough here, without the full repaint of setFocusedKey. If a row has gone,
  // either the row count differs and the whole table repaints, or a new id stands in its place and
  // that row repaints as having no earlier switch state.
  if (focusedKey_ && !rowById(focusedKey_->id)) focusedKey_.reset();
  if (hoveredKey_ && !rowById(hoveredKey_->id)) hoveredKey_.reset();
  // toggles_ was just rebuilt from the current rows, so its keys serve as the set of ids still
  // present. Without this pruning the two caches would grow with each row that comes and goes.
  std::erase_if(paintedTexts_, [this](const auto& painted) { return !toggles_.contains(painted.first.first); });
  std::erase_if(paintedLatencies_, [this](const auto& painted) { return !toggles_.contains(painted.first); });
  if (chooserRow_ && !rowById(*chooserRow_) && chooser_) {
    // The control can show either a menu or its own scrolling list, so both are closed. Left open,
    // a list could report a choice for an id that is no longer in the table.
    chooser_->menu().close();
    chooser_->closeScrollingMenu();
    chooser_->hide();
  }

  // The edited row stays selected; a Config without selection keeps ours.
  if (focusedKey_) {
    visualSelection_ = focusedKey_->id;
  } else if (visualSelection_ && rowById(*visualSelection_)) {
    if (config_.selectedConnectionID) visualSelection_ = config_.selectedConnectionID;
  } else {
    // Nothing was selected, or the selected row has gone: the Config decides, and if it names no
    // row the selection ends up empty.
    visualSelection_ = config_.selectedConnectionID;
  }
  // Rows may have moved to another index and columns may have new widths, so the open editors are
  // placed again to match what will be painted.
  layoutOpenCells();
  invalidateChanges(previous, previousToggles, previousSelection);
}

void ConnectionsTableRowsView::invalidateChanges(const ConnectionsTableRowsConfig& previous,
                                                 const std::map<app::Uuid, ToggleState>& previousToggles,
                                                 const std::optional<app::Uuid>& previousSelection) {
  // Applied in full, repainted only where something visible moved: live
  // figures at 10 Hz repaint their rows, an equal Config paints nothing.
  if (previous.order != config_.order || previous.widths != config_.widths || previous.isLocked != config_.isLocked ||
      previous.connections.size() != config_.connections.size()) {
    // Order and widths move cells, and a lock changes how texts and controls look. The count is
    // compared for one more reason: the loop below reads previous.connections at the same index as
    // the new rows, which would run out of range with unequal sizes.
    update();
    return;
  }
  // One region handed over at the end: a cell at a time would merge each
  // into the window's dirty region on its own.
  QRegion dirty;
  const auto rowRect = [this](size_t i) { return QRect(0, static_cast<int>(i) * kRowHeight, width(), kRowHeight); };
  for (size_t i = 0; i < config_.connections.size(); ++i) {
    const ArdvexConnection& row = config_.connections[i];
    const ArdvexConnection& was = previous.connections[i];
    const auto toggle = previousToggles.find(row.id);
    // setConfig has filled toggles_ from these same rows, so at() finds an entry. A refused click
    // shows up here and not in the row: the row said off before and still says off, but the click
    // had set the shown state to on, so on against off repaints the row and the switch snaps back.
    const ToggleState& now = toggles_.at(row.id);
    const bool togglesMoved = toggle == previousToggles.end() || toggle->second.enabled != now.enabled ||
                              toggle->second.udpMatch != now.udpMatch || toggle->second.encryption != now.encryption;
    // Asks whether this row's being selected has changed. When the selection passes from row 2 to
    // row 5 this is true for those two and false for the others; an empty optional equals no id,
    // so having no selection needs no extra case.
    const bool selectionMoved = (previousSelection == row.id) != (visualSelection_ == row.id);
    if (togglesMoved || selectionMoved) {
      dirty += rowRect(i);
      continue;
    }
    if (!(row == was)) {
      // Live figures move at 10 Hz: when nothing else did, only their cells repaint.
      ArdvexConnection figuresOnly = was;
      // The copy of the old row takes over the four figures of the new one. If it then equals the
      // new row, nothing else differed: a change of txMbps from 1.0 to 1.2 repaints four cells,
      // while a changed name as well leaves the copies unequal and repaints the row.
      figuresOnly.txMbps = row.txMbps;
      figuresOnly.rxMbps = row.rxMbps;
      figuresOnly.lossPercent = row.lossPercent;
      figuresOnly.jitterMs = row.jitterMs;
      if (!(figuresOnly == row)) {
        dirty += rowRect(i);
        continue;
      }
      for (C c : {C::tx, C::rx, C::lost, C::jitter}) dirty += cellRect(rowRect(i).top(), c).toAlignedRect();
    }
    // The latency texts live outside the rows; repaint their cells when
    // either moved (the smoothed audio latency moves while the ping stands).
    if (!isLive(row)) continue;
    // Compares with the texts drawRow last drew, not with the previous Config. A row not painted
    // yet has no entry and is marked. Rows that are not live were skipped above, since drawRow
    // leaves these cells blank for them.
    const auto painted = paintedLatencies_.find(row.id);
    if (painted == paintedLatencies_.end() || painted->second.first != config_.latencyText(row) ||
        painted->second.second != config_.audioLatencyText(row)) {
      dirty += cellRect(rowRect(i).top(), C::latency).toAlignedRect();
      dirty += cellRect(rowRect(i).top(), C::audioLatency).toAlignedRect();
    }
  }
  if (!dirty.isEmpty()) update(dirty);
}

// The pointer leads into config_.connections and dies with the next setConfig. Code that runs a
// callback must copy the row or look it up again by id afterwards.
const ArdvexConnection* ConnectionsTableRowsView::rowById(const app::Uuid& id) const {
  for (const ArdvexConnection& row : config_.connections)
    if (row.id == id) return &row;
  return nullptr;
}

// ---- Geometry ----

void ConnectionsTableRowsView::computeColumnSpans() {
  // Painting asks for every cell of every row: the spans are worked out
  // once per Config, never per cell.
  double x = 0;
  std::array<bool, kConnectionColumnCount> placed{};
  // Columns are laid side by side in configured order. Widths of 120 and 80 give the spans {0,
  // 120} and {120, 80} and leave x at 200.
  for (C c : config_.order) {
    const auto w = config_.widths.find(rawValue(c));
    const double width = w != config_.widths.end() ? w->second : columnBaseWidth(c);
    spans_[static_cast<size_t>(c)] = {x, width};
    placed[static_cast<size_t>(c)] = true;
    x += width;
  }
  // Columns absent from the order still get a defined span, starting where the last placed one
  // ends, 200 in the example above, so cellRect has a value for them. columnAt walks
  // config_.order, so the pointer cannot hit them.
  for (C c : allConnectionColumns())
    if (!placed[static_cast<size_t>(c)]) spans_[static_cast<size_t>(c)] = {x, columnBaseWidth(c)};
}

QRectF ConnectionsTableRowsView::cellRect(double y, C column) const {
  const ColumnSpan& span = spans_[static_cast<size_t>(column)];
  return QRectF(span.left, y, span.width, kRowHeight);
}

// The frame serves as the clickable area, the chip and the geometry of the open editor, so the
// painted cell and its editor share one place. A cell 120 wide gives a frame 106 wide.
QRectF ConnectionsTableRowsView::textFrame(double y, C column) const {
  return cellRect(y, column).adjusted(7, 2, -7, -2);
}

// A switch of 31 by 18 centred in its cell: 15.5 and 9 are half its width and height. In a cell
// from 0 to 80 it runs from 24.5 to 55.5.
QRectF ConnectionsTableRowsView::toggleRect(double y, C column) const {
  const QRectF cell = cellRect(y, column);
  return QRectF(cell.center().x() - 15.5, cell.center().y() - 9, 31, 18);
}

QRectF ConnectionsTableRowsView::popupRect(double y, C column) const {
  const QRectF cell = cellRect(y, column);
  if (column != C::encoderBitRate) return cell.adjusted(7, 3, -7, -3);
  // The bitrate face starts at the left and stops growing at 104: a cell 150 wide gives 104, one
  // 90 wide gives 76, and one under 14 wide gives 0 in place of a negative width.
  return QRectF(cell.x() + 7, y + 1, std::clamp(cell.width() - 14, 0.0, 104.0), kRowHeight - 2);
}

std::optional<C> ConnectionsTableRowsView::columnAt(double x) const {
  for (C c : config_.order) {
    const ColumnSpan& span = spans_[static_cast<size_t>(c)];
    // The left edge belongs to the column and the right edge to the next one, so with widths 120
    // and 80, x = 120 is in the second column. A column of width 0 cannot be hit, and x = 200 is
    // in none.
    if (x >= span.left && x < span.left + span.width) return c;
  }
  return std::nullopt;
}

int ConnectionsTableRowsView::rowAt(double y) const {
  // Negative positions must be turned away before the cast, as size_t cannot hold them. A point
  // below the last row gives -1 too, even where paintEvent draws a filler stripe.
  if (y < 0) return -1;
  const auto index = static_cast<size_t>(std::floor(y / kRowHeight));
  return index < config_.connections.size() ? static_cast<int>(index) : -1;
}

ConnectionsTableRowsView::Hit ConnectionsTableRowsView::hitTest(QPointF p) const {
  Hit hit;
  hit.row = rowAt(p.y());
  hit.column = columnAt(p.x());
  // The column is set even when there is no row: toolTipText uses it to describe the column below
  // the last row. The kind then keeps its default. Inside a row it starts as other, and becomes a
  // control's kind when the point lies within that control's rectangle and not just in its cell.
  if (hit.row < 0) return hit;
  hit.kind = HitKind::other;
  if (!hit.column) return hit;
  const double y = hit.row * kRowHeight;
  const C c = *hit.column;
  if (isTextColumn(c) && textFrame(y, c).contains(p)) hit.kind = HitKind::text;
  if (isToggleColumn(c) && toggleRect(y, c).contains(p)) hit.kind = HitKind::toggle;
  if (c == C::encoderBitRate && popupRect(y, c).contains(p)) hit.kind = HitKind::popup;
  return hit;
}

// ---- Texts and states ----

QString ConnectionsTableRowsView::storedText(const ArdvexConnection& row, C column) const {
  switch (column) {
    case C::name: return QString::fromStdString(row.name);
    case C::host: return QString::fromStdString(row.host);
    case C::password: return QString::fromStdString(row.password);
    case C::port: {
      // A port equal to the placeholder counts as blank. The cell then shows the muted
      // placeholder, and since commitCell compares against this same text, an editor left empty on
      // such a row reports no change.
      const QString port = QString::fromStdString(row.port);
      return port.trimmed() == placeholder(C::port) ? QString() : port;
    }
    default: return {};
  }
}

// Text being typed takes precedence over the row's own, so a Config that arrives during an edit
// does not change what the cell shows. Once commitCell has erased the entry, the row's text counts
// again.
QString ConnectionsTableRowsView::shownText(const ArdvexConnection& row, C column) const {
  for (const OpenCell& open : open_)
    if (open.key == FieldKey{row.id, column} && open.staged) return *open.staged;
  return storedText(row, column);
}

// Reads toggles_ and not the row, so a clicked switch shows its new state before a Config confirms
// it. Columns other than enabled and udpMatch are answered with the encryption state, so callers
// pass switch columns.
bool ConnectionsTableRowsView::toggleOn(const ArdvexConnection& row, C column) const {
  const auto it = toggles_.find(row.id);
  if (it == toggles_.end()) return false;
  if (column == C::enabled) return it->second.enabled;
  if (column == C::udpMatch) return it->second.udpMatch;
  return it->second.encryption;
}

// Painting, cursor, mouse press and keyboard all ask this same question, so a face drawn as
// disabled does not open. The tooltip tests the mode alone and so still describes the control
// under a lock.
bool ConnectionsTableRowsView::popupEnabled(const ArdvexConnection& row) const {
  return !config_.isLocked && (row.transmitMode == app::TransmitStreamMode::audio ||
                               row.transmitMode == app::TransmitStreamMode::voice);
}

bool ConnectionsTableRowsView::isLive(const ArdvexConnection& row) {
  // The enabled test matters when the status lags behind the switch: a row that is off but still
  // marked subscribed counts as not live, and its figures and latencies go blank.
  return row.enabled &&
         (row.status == app::ArdvexConnectionStatus::subscribed || row.status == app::ArdvexConnectionStatus::warning);
}

QString ConnectionsTableRowsView::paintedText(const app::Uuid& id, ConnectionColumn column) const {
  const auto painted = paintedTexts_.find({id, column});
  return painted == paintedTexts_.end() ? QString() : painted->second;
}

// The format must take one double. With "%.3f" the value 1.23456 reads "1.235"; a row that is not
// live gives an empty text, which drawCellText leaves undrawn.
QString ConnectionsTableRowsView::metricText(const ArdvexConnection& row, double value, const char* format) {
  return isLive(row) ? QString::asprintf(format, value) : QString();
}

QColor ConnectionsTableRowsView::statusColor(const ArdvexConnection& row) {
  // A configIssue outranks the status while the row is enabled, so a subscribed row with an issue
  // is amber. On a row that is off the issue is passed over and the status decides.
  if (row.enabled && row.configIssue) return ViewPalette::statusAmber();
  switch (row.status) {
    case app::ArdvexConnectionStatus::unknown: return ViewPalette::mutedText();
    case app::ArdvexConnectionStatus::validating:
    case app::ArdvexConnectionStatus::warning: return ViewPalette::statusAmber();
    case app::ArdvexConnectionStatus::subscribed: return ViewPalette::statusGreen();
    case app::ArdvexConnectionStatus::disconnected: return tableRed();
  }
  return ViewPalette::mutedText();
}

// ---- Drawing ----

void ConnectionsTableRowsView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRectF dirty = event->rect();
  // The translucent stripes lie on the table's own background, never on
  // whatever the scroll area's viewport would show.
  painter.fillRect(dirty, ViewPalette::background());
  // drawRow and drawLineAbove read this exact region, so it must be set before any row is drawn.
  // The bounding rectangle in dirty just picks out the rows: two separate cells far apart span
  // rows between them that need nothing.
  paintRegion_ = event->region();
  // Stripes go on below the last connection to the bottom of the view. With 2 connections and a
  // height of 5.5 rows, count is 6, and the last 4 are filler rows without content.
  const int count = std::max<int>(static_cast<int>(config_.connections.size()),
                                  static_cast<int>(std::ceil(std::max<double>(height(), dirty.bottom() + 1) / kRowHeight)));
  for (int i = 0; i < count; ++i) {
    const QRectF r(0, i * kRowHeight, width(), kRowHeight);
    if (!r.intersects(dirty)) continue;
    if (i < static_cast<int>(config_.connections.size())) {
      drawRow(painter, r, i);
    } else {
      drawLineAbove(painter, r);
      painter.fillRect(r, i % 2 == 0 ? ViewPalette::background() : ViewPalette::alternateRowBackground());
      drawRowGrid(painter, r);
    }
  }
}

void ConnectionsTableRowsView::drawLineAbove(QPainter& painter, const QRectF& r) const {
  // The bottom line of the row above lies on this row's first pixels, under
  // its translucent stripe: drawn here, it is the same whether or not the
  // row above is repainted too.
  if (r.top() < kRowHeight) return;
  // The first row has none above it and returned already. The line is centred a quarter past the
  // boundary and is half a unit thick, so it fills the first half unit of this row; at a display
  // scale of 2 that is one whole device pixel.
  const QRectF above = r.translated(0, -kRowHeight);
  const double b = std::floor(above.bottom()) + 0.25;
  const QLineF line(QPointF(above.left(), b), QPointF(above.right(), b));
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  // Across a clip of many rectangles Qt blends a long hairline pixel by
  // pixel on its fill threads, dearer than the rest of the row; clipped to
  // one rectangle at a time it stays on this thread, with the same pixels.
  const int y = static_cast<int>(std::floor(b));
  for (const QRect& rect : paintRegion_) {
    // QRect::bottom() is the last pixel row inside the rectangle, so a line exactly on it still
    // has to be drawn.
    if (y < rect.top() || y > rect.bottom()) continue;
    painter.setClipRect(rect);
    painter.drawLine(line);
  }
  // Without this the rest of the row would stay clipped to the last rectangle of the region.
  painter.setClipping(false);
}

void ConnectionsTableRowsView::drawRowGrid(QPainter& painter, const QRectF& r) const {
  // The column lines in one call, kept within the row: Qt may end a line on
  // the pixel after its end point, which would lie under the next row's
  // translucent stripe only when both rows are repainted. The row's bottom
  // line is the next row's line above.
  std::array<QLineF, kConnectionColumnCount> lines;
  size_t count = 0;
  // The last column gets no line at its right, so three columns give two lines. The check against
  // lines.size() keeps the writes within the fixed array however long the order is.
  for (size_t i = 0; i + 1 < config_.order.size() && count < lines.size(); ++i) {
    const double x = std::floor(cellRect(r.top(), config_.order[i]).right()) + 0.25;
    lines[count++] = QLineF(QPointF(x, r.top()), QPointF(x, r.bottom()));
  }
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  painter.setClipRect(r.toAlignedRect(), Qt::IntersectClip);
  painter.drawLines(lines.data(), static_cast<int>(count));
  painter.setClipping(false);
}

// Returns the text as it appears, cut short with an ellipsis if it was too wide, for the caller to
// keep in paintedTexts_. An empty text is returned without touching the painter.
QString ConnectionsTableRowsView::drawCellText(QPainter& painter, const QString& text, const QColor& color,
                                               const QRectF& cell) const {
  if (text.isEmpty()) return text;
  const QRectF textRect = cell.adjusted(6, 0, -6, 0);
  static const QFontMetricsF metrics(ViewFonts::monoTitle());
  painter.setFont(ViewFonts::monoTitle());
  painter.setPen(color);
  // Figures repeat from tick to tick: each text is measured once (the font
  // is made once), the cache dropped whole when it grows large.
  static QHash<QString, double> advances;
  auto advance = advances.constFind(text);
  if (advance == advances.constEnd()) {
    // The clearing comes before the insert, so the iterator read below points into the table as it
    // now stands.
    if (advances.size() >= 4096) advances.clear();
    advance = advances.insert(text, metrics.horizontalAdvance(text));
  }
  const bool fits = *advance <= textRect.width();
  const QString drawn = fits ? text : metrics.elidedText(text, Qt::ElideRight, textRect.width());
  painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, drawn);
  return drawn;
}

void ConnectionsTableRowsView::drawTextCell(QPainter& painter, const ArdvexConnection& row, double y, C column) {
  const FieldKey key{row.id, column};
  // An open cell draws its own text over the chip.
  for (const OpenCell& open : open_)
    if (open.key == key && open.cell && open.cell->isVisible()) return;
  // Another 6 inside the frame makes 13 a side: a cell 120 wide leaves 94 for the text, and one of
  // 26 or less leaves none and draws nothing.
  const QRectF field = textFrame(y, column).adjusted(6, 0, -6, 0);
  if (field.width() <= 0) return;
  QString text = shownText(row, column);
  QColor color = config_.isLocked ? withAlpha(ViewPalette::primaryText(), 0.42) : ViewPalette::primaryText();
  if (text.isEmpty()) {
    text = placeholder(column);
    color = withAlpha(ViewPalette::mutedText(), config_.isLocked ? 0.42 : 0.78);
  }
  // The widths must be measured in the font the text is painted with. The name has a font of its
  // own; host, port and password share the other, so two sets of metrics cover the four columns.
  static const QFontMetricsF nameMetrics(cellFont(C::name));
  static const QFontMetricsF monoMetrics(cellFont(C::host));
  const QFontMetricsF& metrics = column == C::name ? nameMetrics : monoMetrics;
  // shownText is asked again because text may by now hold the placeholder: an empty password shows
  // the placeholder, not dots. With dots 8 wide in a field of 50, six of them remain (48); the
  // loop stops at one.
  if (column == C::password && !shownText(row, column).isEmpty()) {
    // The length of a secret shows nowhere: the same dots for every
    // password, as many of the eight as the cell holds whole.
    text = passwordMask();
    while (text.size() > 1 && metrics.horizontalAdvance(text) > field.width()) text.chop(1);
  }
  painter.setFont(cellFont(column));
  painter.setPen(color);
  const bool fits = metrics.horizontalAdvance(text) <= field.width();
  // Keeps what is really on screen, so for a password this holds the dots and not the secret.
  QString& painted = paintedTexts_[{row.id, column}];
  painted = fits ? text : metrics.elidedText(text, Qt::ElideRight, field.width());
  painter.drawText(field, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, painted);
}

// The layers go from back to front: the line of the row above, the stripe, the translucent
// selection tint, the column lines, the chip, the cell contents and last the keyboard ring. The
// backgrounds are painted over the whole row even for a small repaint, and the painter's region
// clip keeps them to the pixels asked for.
void ConnectionsTableRowsView::drawRow(QPainter& painter, const QRectF& r, int index) {
  const ArdvexConnection& row = config_.connections[static_cast<size_t>(index)];
  const double y = r.top();
  drawLineAbove(painter, r);
  painter.fillRect(r, index % 2 == 0 ? ViewPalette::background() : ViewPalette::alternateRowBackground());
  if (visualSelection_ == row.id) painter.fillRect(r, withAlpha(ViewPalette::accent(), 0.115));
  drawRowGrid(painter, r);

  // The chip behind the focused cell, else the hovered one.
  const std::optional<FieldKey>& active = focusedKey_ ? focusedKey_ : hoveredKey_;
  // Under a lock a hovered cell gets no chip, as it cannot be opened, while a cell that still has
  // the focus keeps its own. A focused cell also suppresses the hover chip elsewhere, so one chip
  // at the most is drawn in the table.
  if (active && active->id == row.id && isTextColumn(active->column) && !(config_.isLocked && !focusedKey_)) {
    const QRectF frame = textFrame(y, active->column);
    if (frame.width() > 1) {
      const QRectF chip(frame.left(), frame.top() + 2, frame.width(), std::max(0.0, frame.height() - 4));
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing);
      for (int ring = 3; ring >= 1; --ring) {  // a soft shadow: three widening translucent rings
        painter.setPen(Qt::NoPen);
        // The alpha is 255 * 0.22 / 3, cut to 18. The rings are filled shapes laid on top of one
        // another, so the band next to the chip gets three layers and the outermost gets one, and
        // the shadow fades outwards.
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.22 / 3)));
        painter.drawRoundedRect(chip.adjusted(-ring, -ring, ring, ring), 4 + ring, 4 + ring);
      }
      painter.setBrush(chipFill());
      painter.drawRoundedRect(chip, 4, 4);
      painter.restore();
    }
  }

  // Only what meets the region to repaint: a 10 Hz figure tick repaints
  // four cells a row, and its bounding rectangle spans every row.
  const auto needed = [&](C c) { return paintRegion_.intersects(cellRect(y, c).toAlignedRect()); };
  for (C c : kTextColumns)
    if (needed(c)) drawTextCell(painter, row, y, c);
  for (C c : {C::enabled, C::udpMatch, C::encryption}) {
    if (!needed(c)) continue;
    const bool hovered = hovered_.kind == HitKind::toggle && hovered_.row == index && hovered_.column == c;
    paintPillToggleFace(painter, toggleRect(y, c), !config_.isLocked, toggleOn(row, c), hovered);
  }
  if (needed(C::encoderBitRate)) {
    static const auto options = encoderBitRatePopupOptions();
    const auto rates = app::allEncoderBitRates();
    const auto position = std::find(rates.begin(), rates.end(), row.encoderBitRate) - rates.begin();
    // The position in the list of rates is used as an index into the options, so the two lists
    // must run in the same order. A rate that is not found gives the end position and falls back
    // to the first option.
    const size_t selected = static_cast<size_t>(position) < options.size() ? static_cast<size_t>(position) : 0;
    const QRectF face = popupRect(y, C::encoderBitRate);
    paintedTexts_[{row.id, C::encoderBitRate}] = popupFaceTitle(face, options[selected].title, ViewFonts::body());
    paintPopupFace(painter, face, options[selected].title, popupEnabled(row), ViewFonts::body());
  }

  if (needed(C::status)) {
    const QRectF status = cellRect(y, C::status);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusColor(row));
    painter.drawEllipse(QRectF(status.center().x() - 5, status.center().y() - 5, 10, 10));
    painter.restore();
  }

  const bool live = isLive(row);
  const QColor& text = ViewPalette::primaryText();
  const auto figure = [&](C c, const QString& shown, const QColor& colour) {
    if (!needed(c)) return;
    paintedTexts_[{row.id, c}] = drawCellText(painter, shown, colour, cellRect(y, c));
  };
  if (needed(C::latency)) {
    const QString latency = live ? config_.latencyText(row) : QString();
    // Recorded together with the drawing of the cell. invalidateChanges takes these entries for
    // what is on screen, so storing a text here without painting it would hold back the repaint it
    // needs.
    paintedLatencies_[row.id].first = latency;
    figure(C::latency, latency, text);
  }
  if (needed(C::audioLatency)) {
    const QString audioLatency = live ? config_.audioLatencyText(row) : QString();
    paintedLatencies_[row.id].second = audioLatency;
    figure(C::audioLatency, audioLatency, text);
  }
  figure(C::tx, metricText(row, row.txMbps, "%.3f"), text);
  figure(C::rx, metricText(row, row.rxMbps, "%.3f"), text);
  // Loss is coloured on a live row with a value above zero. On a row that is not live the text is
  // empty, whatever lossPercent still holds.
  figure(C::lost, metricText(row, row.lossPercent, "%.2f"), live && row.lossPercent > 0 ? lossOrange() : text);
  figure(C::jitter, metricText(row, row.jitterMs, "%.2f"), text);

  if (showsKeyboardCell() && visualSelection_ == row.id)
    KeyboardFocus::paintFocusRing(painter, QRectF(keyboardCellRect()), 4);
}

// ---- Pointer ----

void ConnectionsTableRowsView::selectConnection(const app::Uuid& id) {
  // The highlight moves at once, without waiting for a Config. onSelect runs even when the row was
  // already selected, and callers must be ready for it to replace config_ or end the view.
  if (visualSelection_ != id) {
    visualSelection_ = id;
    update();
  }
  config_.onSelect(id);
}

void ConnectionsTableRowsView::mousePressEvent(QMouseEvent* event) {
  setKeyboardEngaged(false);
  const Hit hit = hitTest(event->position());
  if (hit.row < 0 || event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // A copy, because the calls below run callbacks: setFocus commits an open cell and
  // selectConnection reports the row, and either can lead to a setConfig that frees the original.
  const ArdvexConnection row = config_.connections[static_cast<size_t>(hit.row)];
  const double y = hit.row * kRowHeight;
  // A press on a text, a switch or a usable bitrate face goes to that control, which selects the
  // row itself. Under a lock, or outside the controls, the press falls through to plain selection.
  if (!config_.isLocked && hit.kind == HitKind::text) {
    openField({row.id, *hit.column}, event->position().toPoint());
    return;
  }
  if (!config_.isLocked && hit.kind == HitKind::toggle) {
    toggleClicked(row, *hit.column);
    return;
  }
  if (hit.kind == HitKind::popup && popupEnabled(row)) {
    openBitRateChooser(row, y);
    return;
  }
  setFocus(Qt::MouseFocusReason);  // an open cell commits
  selectConnection(row.id);
}

void ConnectionsTableRowsView::toggleClicked(const ArdvexConnection& row, C column) {
  ToggleState& state = toggles_[row.id];
  bool& on = column == C::enabled ? state.enabled : column == C::udpMatch ? state.udpMatch : state.encryption;
  // Flipped here at once so that the switch answers the click; the next setConfig overwrites it
  // with the row's real state.
  on = !on;
  // Value and id are copied before selectConnection, since its callback can lead to a setConfig
  // that rebuilds toggles_ and leaves the references above dangling. The row is selected before
  // its switch is reported.
  const bool value = on;
  const app::Uuid id = row.id;
  update();
  QPointer<ConnectionsTableRowsView> self(this);
  selectConnection(id);
  if (self) config_.onToggle(id, column, value);
}

void ConnectionsTableRowsView::openBitRateChooser(const ArdvexConnection& row, double y) {
  if (!chooser_) {
    chooser_ = new ArdvexPopupControl(this);
    chooser_->setFont(ViewFonts::body());
    // The control is made once and reused. It hides again when its menu goes, so that the face
    // painted by the view shows in its place.
    QObject::connect(&chooser_->menu(), &QMenu::aboutToHide, chooser_, [chooser = chooser_] { chooser->hide(); });
  }
  const auto rates = app::allEncoderBitRates();
  const auto position = std::find(rates.begin(), rates.end(), row.encoderBitRate) - rates.begin();
  chooser_->setOptions(encoderBitRatePopupOptions());
  // The popup's values are positions in allEncoderBitRates carried as doubles, and onSelect below
  // rounds them back. A rate that is not in the list selects the first.
  chooser_->setSelectedValue(static_cast<double>(position < static_cast<long>(rates.size()) ? position : 0));
  chooser_->setToolTip(bitRateTooltip(true));
  // The real control lies exactly on the painted face. chooserRow_ lets setConfig close the list
  // if this row goes away.
  chooser_->setGeometry(popupRect(y, C::encoderBitRate).toAlignedRect());
  chooserRow_ = row.id;
  QPointer<ConnectionsTableRowsView> self(this);
  const app::Uuid id = row.id;
  // Captures the id and not the row or its index, as rows can move or be replaced while the list
  // is open. The range is checked before the array is read, and self again after selectConnection,
  // whose callback may have ended the view.
  chooser_->onSelect = [self, id](double value) {
    if (!self) return;
    const long index = std::lround(value);
    if (index < 0 || index >= static_cast<long>(app::kEncoderBitRateCount)) return;
    self->selectConnection(id);
    if (self) self->config_.onEncoderBitRateChange(id, app::allEncoderBitRates()[static_cast<size_t>(index)]);
  };
  chooser_->show();
  chooser_->raise();
  // The control opens its menu or list on its own press.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), chooser_->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(chooser_, &press);
  // sendEvent delivers the press before it returns, so a scrolling list opened by it exists by
  // now. Its destruction hides the control, as aboutToHide does for the menu.
  if (QWidget* list = chooser_->popupWindow())
    QObject::connect(list, &QObject::destroyed, chooser_, [chooser = chooser_] { chooser->hide(); });
}

void ConnectionsTableRowsView::mouseMoveEvent(QMouseEvent* event) {
  const Hit hit = hitTest(event->position());
  const bool changed = hit.kind != hovered_.kind || hit.row != hovered_.row || hit.column != hovered_.column;
  hovered_ = hit;
  std::optional<FieldKey> key;
  if (hit.kind == HitKind::text) key = FieldKey{config_.connections[static_cast<size_t>(hit.row)].id, *hit.column};
  setHoveredKey(key);
  const bool enabledControl =
      !config_.isLocked && (hit.kind == HitKind::toggle ||
                            (hit.kind == HitKind::popup && popupEnabled(config_.connections[static_cast<size_t>(hit.row)])));
  // The beam marks text that can be edited, and the hand marks a usable control or a part of a row
  // where a press selects. Locked texts, disabled controls and the space below the rows get the
  // plain cursor.
  if (hit.kind == HitKind::text && !config_.isLocked) setCursor(Qt::IBeamCursor);
  else if (hit.row >= 0 && (hit.kind == HitKind::other || enabledControl)) setCursor(Qt::PointingHandCursor);
  else unsetCursor();
  if (changed) update();
}

void ConnectionsTableRowsView::leaveEvent(QEvent*) {
  // No move event follows once the pointer has left, so without this the last switch or chip would
  // stay drawn as hovered.
  hovered_ = Hit{};
  setHoveredKey(std::nullopt);
  update();
}

void ConnectionsTableRowsView::setFocusedKey(std::optional<FieldKey> key) {
  if (key == focusedKey_) return;
  focusedKey_ = key;
  update();
}

void ConnectionsTableRowsView::setHoveredKey(std::optional<FieldKey> key) {
  if (key == hoveredKey_) return;
  hoveredKey_ = key;
  update();
}

QString ConnectionsTableRowsView::toolTipText(QPointF point) const {
  const Hit hit = hitTest(point);
  // Below the last row there is no cell to describe, so the text is that of the column. To the
  // right of the last column there is none.
  if (hit.row < 0) return hit.column ? columnHeaderTooltip(*hit.column, config_.udpMatchUnavailable) : QString();
  const ArdvexConnection& row = config_.connections[static_cast<size_t>(hit.row)];
  if (!hit.column) return {};
  const C c = *hit.column;
  if (hit.kind == HitKind::text) return config_.isLocked ? QString() : controlTooltip(c);
  if (hit.kind == HitKind::toggle) {
    // While the Config gives a reason why this switch is unavailable, that reason replaces the
    // usual description.
    if (c == C::udpMatch && !config_.udpMatchUnavailable.isEmpty())
      return udpMatchUnavailableTooltip(config_.udpMatchUnavailable);
    return controlTooltip(c);
  }
  if (hit.kind == HitKind::popup)
    return bitRateTooltip(row.transmitMode == app::TransmitStreamMode::audio ||
                          row.transmitMode == app::TransmitStreamMode::voice);
  if ((c == C::host || c == C::port) && row.configIssue) return QString::fromStdString(*row.configIssue);
  if (c == C::status) return QString::fromStdString(row.statusDisplayText());
  return columnHeaderTooltip(c, config_.udpMatchUnavailable);
}

bool ConnectionsTableRowsView::event(QEvent* event) {
  // Painted cells are not widgets and have no tooltips of their own, so the text is worked out
  // from the position here. An empty text also takes down a tooltip left over from the cell
  // before.
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = toolTipText(help->pos());
    // Peer-written texts never reach a rich-text renderer.
    if (text.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), this);
    return true;
  }
  return QWidget::event(event);
}

// ---- Keyboard ----

void ConnectionsTableRowsView::keyPressEvent(QKeyEvent* event) {
  // Shift still counts as plain. Up and Down move the selection with any modifier, while Left and
  // Right held with Ctrl, Alt or Meta fall through to the later branches.
  const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    setKeyboardEngaged(true);
    moveSelection(event->key() == Qt::Key_Down ? 1 : -1);
  } else if (plain && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
    setKeyboardEngaged(true);
    moveKeyboardCell(event->key() == Qt::Key_Right ? 1 : -1);
  } else if (KeyboardFocus::isActivationKey(*event)) {
    // A held key is taken but acts once, or a switch would flip with each repeat. The activation
    // test must come before openFromKeyboard, since Space is printable and would otherwise replace
    // the text of a cell.
    if (!event->isAutoRepeat()) actOnKeyboardCell();
  } else if (!openFromKeyboard(*event)) {
    QWidget::keyPressEvent(event);
  }
}

void ConnectionsTableRowsView::focusInEvent(QFocusEvent* event) {
  // The ring shows when the keys brought the focus; a press or the table's
  // own claim of an idle window shows none until a key moves.
  if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
    setKeyboardEngaged(true);
    revealKeyboardCell();
  }
  QWidget::focusInEvent(event);
}

void ConnectionsTableRowsView::focusOutEvent(QFocusEvent* event) {
  // Into one of its own cells (Space or F2 opened it) the keys stay with
  // the rows: the ring is back when the cell hands the focus back.
  const bool toOwnCell = isAncestorOf(QApplication::focusWidget());
  // A switch to another window or an opened popup keeps the keyboard state as well, so the ring
  // returns with the focus. It must still vanish meanwhile: showsKeyboardCell asks for the focus,
  // and update() makes the row paint without it.
  if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason && !toOwnCell)
    setKeyboardEngaged(false);
  else
    update();
  QWidget::focusOutEvent(event);
}

void ConnectionsTableRowsView::setKeyboardEngaged(bool engaged) {
  if (engaged == keyboardEngaged_) return;
  keyboardEngaged_ = engaged;
  update();
}

bool ConnectionsTableRowsView::showsKeyboardCell() const {
  return keyboardEngaged_ && hasFocus() && visualSelection_ && rowById(*visualSelection_);
}

ConnectionColumn ConnectionsTableRowsView::keyboardCell() const {
  // The remembered column counts while it is in the order. If it is taken out, the first control
  // column stands in; the memory is not erased, so the old choice holds again once the column is
  // back.
  if (keyboardCell_ && std::find(config_.order.begin(), config_.order.end(), *keyboardCell_) != config_.order.end())
    return *keyboardCell_;
  for (C c : config_.order)
    if (isControlColumn(c)) return c;
  return C::name;
}

// Where the ring goes, found through the selected row's index; without such a row the rectangle is
// empty. Around a switch it is 3 wider and 2 higher on each side, so 31 by 18 becomes 37 by 22
// before rounding outwards to whole pixels.
QRect ConnectionsTableRowsView::keyboardCellRect() const {
  for (size_t i = 0; i < config_.connections.size(); ++i) {
    if (!visualSelection_ || config_.connections[i].id != *visualSelection_) continue;
    const double y = static_cast<double>(i) * kRowHeight;
    const C c = keyboardCell();
    if (isToggleColumn(c)) return toggleRect(y, c).adjusted(-3, -2, 3, 2).toAlignedRect();
    if (c == C::encoderBitRate) return popupRect(y, c).toAlignedRect();
    return textFrame(y, c).toAlignedRect();
  }
  return {};
}

void ConnectionsTableRowsView::moveKeyboardCell(int delta) {
  std::vector<C> stops;
  for (C c : config_.order)
    if (isControlColumn(c)) stops.push_back(c);
  if (stops.empty()) return;
  const auto at = std::find(stops.begin(), stops.end(), keyboardCell());
  // Clamped, so the ring stops at the ends and does not wrap: on the last of five stops, index 4,
  // Right stays at 4.
  const long index = at == stops.end() ? 0 : std::clamp<long>((at - stops.begin()) + delta, 0, long(stops.size()) - 1);
  // Taken before the column changes, as the old ring has to be erased as well as the new one
  // drawn.
  const QRect before = keyboardCellRect();
  keyboardCell_ = stops[static_cast<size_t>(index)];
  update(before);
  update(keyboardCellRect());
  if (!visualSelection_ && !config_.connections.empty()) moveSelection(1);
  revealKeyboardCell();
}

void ConnectionsTableRowsView::revealKeyboardCell() {
  // The table scrolls sideways in a narrow window: the ring the keys act
  // on is brought into sight, whole (its rows scroll by other means).
  QWidget* viewport = parentWidget();
  // QScrollArea places its content inside a viewport whose parent is the area itself, hence the
  // two steps up. Outside such an area there is nothing to scroll.
  auto* area = viewport != nullptr ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
  const QRect cell = keyboardCellRect();
  if (area == nullptr || cell.isEmpty()) return;
  constexpr int kMargin = 4;
  QScrollBar& bar = *area->horizontalScrollBar();
  const int shown = area->viewport()->width();
  // The left edge is tested first, so it wins when the cell is wider than the view. At scroll 0
  // with 400 visible, a cell ending at 450 scrolls to 450 + 4 - 400 + 1 = 55, which makes 454 the
  // last pixel shown. Values beyond the bar's range are clamped by setValue.
  if (cell.left() - kMargin < bar.value()) {
    bar.setValue(cell.left() - kMargin);
  } else if (cell.right() + kMargin > bar.value() + shown) {
    bar.setValue(cell.right() + kMargin - shown + 1);
  }
}

void ConnectionsTableRowsView::actOnKeyboardCell() {
  // With no row selected, the first press just selects the top row and changes nothing in it.
  if (!visualSelection_) {
    moveSelection(1);
    return;
  }
  const ArdvexConnection* found = rowById(*visualSelection_);
  if (!found) return;
  const ArdvexConnection row = *found;
  const C c = keyboardCell();
  setKeyboardEngaged(true);
  if (config_.isLocked && (isTextColumn(c) || isToggleColumn(c))) {
    config_.onRefusedEdit();
    return;
  }
  if (isTextColumn(c)) {
    // openField creates the editor and the loop then finds it by key to put the caret at the end
    // with nothing selected, so further typing adds to the text. openFromKeyboard does the
    // opposite and replaces it.
    openField({row.id, c});
    for (const OpenCell& open : open_)
      if (open.key == FieldKey{row.id, c} && open.cell) open.cell->field().end(false);
  } else if (isToggleColumn(c)) {
    toggleClicked(row, c);
  } else if (c == C::encoderBitRate && popupEnabled(row)) {
    for (size_t i = 0; i < config_.connections.size(); ++i)
      if (config_.connections[i].id == row.id) openBitRateChooser(row, static_cast<double>(i) * kRowHeight);
  }
}

ConnectionColumn ConnectionsTableRowsView::keyboardColumn() const {
  // The column that typing or F2 opens, which can differ from the ring's: with the ring on a
  // switch, the text column opened last is used, and before any was opened, the first text column
  // in the order.
  if (keyboardCell_ && isTextColumn(*keyboardCell_)) return *keyboardCell_;
  if (lastOpenedColumn_) return *lastOpenedColumn_;
  for (C c : config_.order)
    if (isTextColumn(c)) return c;
  return C::name;
}

bool ConnectionsTableRowsView::openFromKeyboard(QKeyEvent& event) {
  const Qt::KeyboardModifiers chords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  const bool f2 = event.key() == Qt::Key_F2 && !(event.modifiers() & chords);
  // Shift is left out of the chords so that capitals count as typing. Keys whose text does not
  // begin with a printable character do not open a cell.
  const bool typed = !event.text().isEmpty() && event.text().front().isPrint() && !(event.modifiers() & chords);
  // False hands the key back to QWidget. Under a lock the result below is true instead: the key is
  // used up and the refusal reported.
  if ((!f2 && !typed) || !visualSelection_ || !rowById(*visualSelection_)) return false;
  if (config_.isLocked) {
    config_.onRefusedEdit();
    return true;
  }
  const FieldKey key{*visualSelection_, keyboardColumn()};
  openField(key);
  for (const OpenCell& open : open_) {
    if (open.key != key || !open.cell || !typed) continue;
    // Typing replaces the cell's text, as in any table.
    ArdvexActivatingTextField& field = open.cell->field();
    field.selectAll();
    QKeyEvent typedKey(QEvent::KeyPress, event.key(), event.modifiers(), event.text());
    QApplication::sendEvent(&field, &typedKey);
    break;
  }
  return true;
}

bool ConnectionsTableRowsView::isEditableAt(QPoint local) const {
  const Hit hit = hitTest(local);
  // A row opens a cell or the bitrate list, or takes the keyboard; an
  // enabled switch does neither, so a press on it ends an edit elsewhere.
  return hit.row >= 0 && !(hit.kind == HitKind::toggle && !config_.isLocked);
}

void ConnectionsTableRowsView::moveSelection(int delta) {
  const int count = static_cast<int>(config_.connections.size());
  if (count == 0 || delta == 0) return;
  // Starts just outside the rows, so with nothing selected Down gives -1 + 1 = 0 and Up, with 5
  // rows, gives 5 - 1 = 4. At either end the clamp keeps the same row, which is then reported once
  // more.
  int current = delta > 0 ? -1 : count;
  for (int i = 0; i < count; ++i)
    if (visualSelection_ && config_.connections[static_cast<size_t>(i)].id == *visualSelection_) current = i;
  const int target = std::clamp(current + delta, 0, count - 1);
  selectConnection(config_.connections[static_cast<size_t>(target)].id);
}

// ---- Text cells ----

void ConnectionsTableRowsView::openField(const FieldKey& key, std::optional<QPoint> click) {
  // The pointer is good until the first callback below, so it is copied into the OpenCell entry at
  // once; that copy is the baseline for commitCell.
  const ArdvexConnection* row = rowById(key.id);
  if (!row || config_.isLocked || !isTextColumn(key.column)) return;
  lastOpenedColumn_ = key.column;
  for (OpenCell& open : open_)
    if (open.key == key && open.cell) {
      // A cell has one editor at a time: asking again for an open one just gives it the focus and
      // keeps the staged text.
      open.cell->focusField();
      return;
    }
  auto* cell = new ConnectionCellTextFieldContainer(key.column == C::password, this);
  QPointer<ConnectionsTableRowsView> self(this);
  QPointer<ConnectionCellTextFieldContainer> guard(cell);
  // The entry must exist before the binding is read, because the binding finds its staged text
  // through openCellFor. No staged text means that nothing was typed so far.
  open_.push_back(OpenCell{key, cell, *row, std::nullopt});
  // Reading gives the staged text, else that of the current row, so until something is typed a new
  // Config still shows through. Writing just stages the text and selects the row; nothing is
  // reported as a change before commitCell. The guards matter because the binding can outlive the
  // view or the entry.
  cell->setText(TextBinding{
      [self, guard, key] {
        if (!self || !guard) return QString();
        const OpenCell* open = self->openCellFor(guard);
        if (open && open->staged) return *open->staged;
        const ArdvexConnection* r = self->rowById(key.id);
        return r ? self->storedText(*r, key.column) : QString();
      },
      [self, guard, key](const QString& text) {
        if (!self || !guard) return;
        if (OpenCell* open = self->openCellFor(guard)) open->staged = text;
        self->selectConnection(key.id);
      }});
  cell->setPlaceholder(placeholder(key.column));
  cell->setDrawsChrome(false);
  cell->setAlwaysShowChrome(false);
  cell->setShadowOnlyChrome(true);
  cell->setLockedTooltip(std::nullopt);
  cell->setUnlockedTooltip(controlTooltip(key.column));
  cell->setControlEnabled(true);
  cell->sanitize = [column = key.column](const QString& text) { return sanitizeFor(column, text); };
  cell->onActivate = [self, key] {
    if (!self) return;
    self->setFocusedKey(key);
    self->selectConnection(key.id);
  };
  cell->onFocusChanged = [self, key](bool focused) {
    if (!self) return;
    // The focus-out clears the key just if it is still this cell's. When another cell opens,
    // openField sets the new key before moving the focus, so the old cell's late focus-out must
    // leave it alone.
    if (focused) self->setFocusedKey(key);
    else if (self->focusedKey_ == key) self->setFocusedKey(std::nullopt);
  };
  cell->onCommit = [self, guard] {
    if (self && guard) self->commitCell(guard);
  };
  cell->onMoveSelection = [self](int delta) {
    if (!self) return;
    // Taking the focus away from the cell commits its edit before the selection moves on.
    self->setFocus(Qt::OtherFocusReason);
    self->moveSelection(delta);
  };
  cell->onTabRequest = [self, key](int delta) {
    if (self) self->tabFrom(key, delta);
  };
  cell->field().setFont(cellFont(key.column));
  cell->field().setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  cell->field().setDragEnabled(false);
  cell->syncFieldText();
  // Placed before it is shown, so the editor does not appear at the widget's origin first.
  layoutOpenCells();
  cell->show();
  setFocusedKey(key);
  selectConnection(key.id);
  // selectConnection has run onSelect, which may have ended the view or replaced the Config and
  // dropped this cell. The click below checks the guard again because focusField can make another
  // cell commit and run its callbacks.
  if (!self || !guard) return;
  cell->focusField();
  if (click && guard) {
    // The click came in the table's coordinates; it is turned into the field's, and the caret is
    // set after the focusing so that it ends up where the user pressed.
    const QPoint local = cell->field().mapFrom(this, *click);
    cell->field().setCursorPosition(cell->field().cursorPositionAt(local));
  }
  update();
}

// The result points into open_, so adding or erasing an entry invalidates it; commitCell copies
// the entry for that reason.
ConnectionsTableRowsView::OpenCell* ConnectionsTableRowsView::openCellFor(ConnectionCellTextFieldContainer* cell) {
  for (OpenCell& open : open_)
    if (open.cell == cell) return &open;
  return nullptr;
}

void ConnectionsTableRowsView::commitCell(ConnectionCellTextFieldContainer* cell) {
  OpenCell* found = openCellFor(cell);
  if (!found) return;
  const OpenCell open = *found;
  // The entry goes before the cell is hidden. Hiding can cause a further focus-out, and a second
  // call then finds no entry and returns, so an edit is reported once.
  std::erase_if(open_, [cell](const OpenCell& o) { return o.cell == cell; });
  cell->hide();
  cell->deleteLater();  // we are inside its focus-out
  if (focusedKey_ == open.key) setFocusedKey(std::nullopt);
  update();
  QPointer<ConnectionsTableRowsView> self(this);
  // A cell left untouched, or brought back to what it held (Escape),
  // reports no text and no baseline: nothing changed.
  const bool changed =
      open.staged && (!open.baseline || *open.staged != storedText(*open.baseline, open.key.column));
  // For a name opened as "A", a staged "AB" gives onFieldChange with "AB" and then onCommit with
  // the row as it was at opening. Typed back to "A", it gives just onCommit without a baseline.
  // The view may be gone after the first callback, hence the check before the second.
  if (changed) config_.onFieldChange(open.key.id, open.key.column, *open.staged);
  if (self) config_.onCommit(open.key.id, changed ? open.baseline : std::nullopt);
}

void ConnectionsTableRowsView::dropCell(OpenCell& open) {
  if (!open.cell) return;
  ConnectionCellTextFieldContainer* cell = open.cell;
  // Unlike commitCell this discards the edit, as its row no longer exists. The callbacks are
  // emptied before hide(), because losing the focus there would otherwise report a commit.
  cell->onCommit = [] {};
  cell->onFocusChanged = [](bool) {};
  // Must be asked before hide(), which can move the focus elsewhere. Handing it back to the table
  // keeps the keys working in the rows.
  const bool hadFocus = cell->isAncestorOf(QApplication::focusWidget());
  cell->hide();
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  cell->deleteLater();
  open.cell = nullptr;
  if (focusedKey_ == open.key) focusedKey_.reset();
}

void ConnectionsTableRowsView::tabFrom(const FieldKey& key, int delta) {
  std::vector<C> columns;
  for (C c : config_.order)
    if (isTextColumn(c)) columns.push_back(c);
  // Runs row by row through the text columns in their shown order. With four of them, Tab from the
  // last cell of the first row goes from index 3 to 4, the first text cell of the second row; a
  // step of -1 goes back the same way.
  std::vector<FieldKey> sequence;
  for (const ArdvexConnection& row : config_.connections)
    for (C c : columns) sequence.push_back({row.id, c});
  const auto at = std::find(sequence.begin(), sequence.end(), key);
  if (at == sequence.end()) return;
  const long target = (at - sequence.begin()) + delta;
  // Past either end there is no wrapping: the field gives up the focus, which commits it.
  if (target < 0 || target >= static_cast<long>(sequence.size())) {
    for (OpenCell& open : open_)
      if (open.key == key && open.cell) open.cell->field().clearFocus();
    return;
  }
  // The new cell takes the focus; the left one commits with its own baseline.
  openField(sequence[static_cast<size_t>(target)]);
}

// Places each open editor on the frame of its row's current index. It has to run whenever rows or
// spans change and after a cell is added, since the editors do not follow the painted rows by
// themselves.
void ConnectionsTableRowsView::layoutOpenCells() {
  for (OpenCell& open : open_) {
    if (!open.cell) continue;
    for (size_t i = 0; i < config_.connections.size(); ++i)
      if (config_.connections[i].id == open.key.id)
        open.cell->setGeometry(textFrame(static_cast<double>(i) * kRowHeight, open.key.column).toAlignedRect());
  }
}

}  // namespace ardvex::ui
