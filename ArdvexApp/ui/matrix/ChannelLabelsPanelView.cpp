#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>
#include <QWheelEvent>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/MatrixWheelStep.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"

namespace ardvex::ui {

namespace {
constexpr double kGeometryTolerance = 0.25;
constexpr double kScrollTolerance = 0.5;
// Rows beyond the view on each side that keep a field, so a short scroll
// moves fields instead of making them.
constexpr double kFieldMarginRows = 2;
// Room for the focus highlight's shadow around a field's frame.
constexpr int kFieldRedrawMargin = 10;
constexpr double kMeterX = 52;
constexpr double kMeterWidth = 68;
constexpr double kMeterHeight = 8;
constexpr double kGreenShare = 54.0 / 60.0;
// Row and header heights past this are no layout a screen can show; they
// count as unusable rather than overflow the integer frames.
constexpr double kMaxRowGeometry = 1e6;

bool near(double a, double b) { return std::abs(a - b) <= kGeometryTolerance; }

bool sameGeometry(const ChannelLabelsPanelView::Config& a, const ChannelLabelsPanelView::Config& b) {
  return near(a.rowHeight, b.rowHeight) && near(a.headerHeight, b.headerHeight) &&
         near(a.verticalOffset, b.verticalOffset);
}

// Everything but the offset, the levels and the callbacks.
bool sameApartFromOffsetAndLevels(const ChannelLabelsPanelView::Config& a, const ChannelLabelsPanelView::Config& b) {
  return a.scopeID == b.scopeID && a.kind == b.kind && a.channels == b.channels && a.labels == b.labels &&
         a.advertisedLabels == b.advertisedLabels && near(a.rowHeight, b.rowHeight) &&
         near(a.headerHeight, b.headerHeight) && a.hoveredRow == b.hoveredRow && a.isLive == b.isLive &&
         a.availableRowCount == b.availableRowCount && a.isLocked == b.isLocked;
}

// Everything but the levels and the callbacks.
bool sameApartFromLevels(const ChannelLabelsPanelView::Config& a, const ChannelLabelsPanelView::Config& b) {
  return sameApartFromOffsetAndLevels(a, b) && near(a.verticalOffset, b.verticalOffset);
}

void strokeLine(QPainter& painter, double x, double top, double bottom) {
  painter.drawLine(QPointF(x, top), QPointF(x, bottom));
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& colour) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, colour);
}

void drawLevelMeter(QPainter& painter, float level, const QRectF& row) {
  const LevelMeterBars bars = levelMeterBars(level, row);
  fillRounded(painter, bars.track, 3, ViewPalette::statusGray());
  if (!bars.green.isEmpty()) fillRounded(painter, bars.green, 3, ViewPalette::statusGreen());
  if (!bars.amber.isEmpty()) painter.fillRect(bars.amber, ViewPalette::statusAmber());
  if (!bars.clip.isEmpty()) fillRounded(painter, bars.clip, 1.5, ViewPalette::statusRed());
}

// The look of the field being edited: a dark rounded plate with a soft
// shadow, drawn by the panel because the field draws no chrome.
void drawFocusHighlight(QPainter& painter, const QRectF& plate) {
  for (int ring = 5; ring >= 1; --ring) {
    QColor shadow(0, 0, 0);
    shadow.setAlphaF(0.22f * static_cast<float>(6 - ring) / 6.0f);
    fillRounded(painter, plate.adjusted(-ring, -ring, ring, ring), 4 + ring, shadow);
  }
  fillRounded(painter, plate, 4, QColor::fromRgbF(0.082f, 0.09f, 0.102f, 1.0f));
}

// A name longer than its field shows its beginning while not edited (a
// line edit scrolls to the caret, which setText puts at the end).
void syncShowingStart(ConnectionCellTextFieldContainer& field) {
  field.syncFieldText();
  if (!field.isFocused()) field.field().setCursorPosition(0);
}

void drawCentred(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment horizontal) {
  painter.drawText(rect, static_cast<int>(horizontal) | Qt::AlignVCenter | Qt::TextSingleLine, text);
}
}  // namespace

bool operator==(const ChannelLabelsPanelView::Config& a, const ChannelLabelsPanelView::Config& b) {
  return sameApartFromLevels(a, b) && a.levels == b.levels;
}

QString channelLabelsPanelToolTip(ChannelLabelsPanelView::Kind kind, double x) {
  const bool receive = kind == ChannelLabelsPanelView::Kind::receive;
  if (x < ChannelLabelsPanelView::kNumberColumnWidth) {
    return receive ? QStringLiteral("Channel number on the local receive audio device.")
                   : QStringLiteral("Channel number on the local capture device.");
  }
  if (x < ChannelLabelsPanelView::kMeterColumnRight) {
    return receive ? QStringLiteral("Audio level meter for this incoming channel.")
                   : QStringLiteral("Audio level meter for this outgoing channel.");
  }
  return receive ? QStringLiteral("Editable local name for each incoming channel. Use 'Name from Source' to import "
                                  "names from the remote Ardvex.")
                 : QStringLiteral("Editable local name for each outgoing channel.");
}

LevelMeterBars levelMeterBars(float level, const QRectF& row) {
  LevelMeterBars bars;
  bars.track = QRectF(kMeterX, row.center().y() - kMeterHeight / 2, kMeterWidth, kMeterHeight);
  if (!(level > 0)) return bars;  // silence and NaN show the empty track
  const double clamped = std::min(static_cast<double>(level), 1.0);
  const double db = 20 * std::log10(std::max(clamped, 0.000001));
  const double share = std::clamp((db + 60) / 60, 0.0, 1.0);
  const double green = db < -60 ? 0 : (db > -6 ? kGreenShare : share);
  const double top = bars.track.top();
  if (kMeterWidth * green > 0) bars.green = QRectF(kMeterX, top, std::max(kMeterWidth * green, 2.0), kMeterHeight);
  if (db > -6) {
    const double start = kMeterX + kMeterWidth * kGreenShare;
    const double end = kMeterX + kMeterWidth * share;
    if (start < end) bars.amber = QRectF(start, top, std::max(end - start, 2.0), kMeterHeight);
  }
  if (clamped >= 0.995) bars.clip = QRectF(kMeterX + kMeterWidth - 3, top, 3, kMeterHeight);
  return bars;
}

ChannelLabelsPanelView::ChannelLabelsPanelView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

ChannelLabelsPanelView::~ChannelLabelsPanelView() = default;

void ChannelLabelsPanelView::setConfig(Config config) {
  Config previous = std::exchange(config_, std::move(config));
  configDidSet(previous);
}

ConnectionCellTextFieldContainer* ChannelLabelsPanelView::fieldForChannel(int channel) const {
  const auto found = fieldsByChannel_.find(channel);
  return found == fieldsByChannel_.end() ? nullptr : found->second;
}

std::vector<int> ChannelLabelsPanelView::fieldChannels() const {
  std::vector<int> channels;
  for (const auto& [channel, field] : fieldsByChannel_) channels.push_back(channel);
  return channels;
}

bool ChannelLabelsPanelView::hasUsableGeometry() const {
  // The row arithmetic needs a positive row height and finite offsets;
  // anything else shows the header and no rows.
  return config_.rowHeight > 0 && config_.rowHeight <= kMaxRowGeometry &&
         std::abs(config_.headerHeight) <= kMaxRowGeometry && std::isfinite(config_.verticalOffset);
}

QRectF ChannelLabelsPanelView::rowRect(size_t index) const {
  return QRectF(0, config_.headerHeight + config_.rowHeight * static_cast<double>(index) - config_.verticalOffset,
                width(), config_.rowHeight);
}

void ChannelLabelsPanelView::configDidSet(const Config& previous) {
  if (previous.scopeID != config_.scopeID) {
    // Another connection's rows: an edit of the old one ends here, and its
    // field then shows the new connection's name.
    pendingFocusChannel_.reset();
    // An edit left open while another window was active ends too: it would
    // otherwise resume on the new connection's row.
    for (const auto& [channel, field] : fieldsByChannel_) {
      if (field->isFocused()) field->endEditing();
    }
    setFocusedChannel(std::nullopt);
    setLocalHoveredRow(std::nullopt);
    rebuildFields(true);
  } else if (!(previous.channels == config_.channels && previous.labels == config_.labels &&
               previous.advertisedLabels == config_.advertisedLabels &&
               previous.availableRowCount == config_.availableRowCount)) {
    rebuildFields(true);
  } else if (!sameGeometry(previous, config_)) {
    // Only the rows moved: what is painted moves with them (fields too),
    // and the fields that come into view are the only ones to set up.
    const bool scrolled = sameApartFromOffsetAndLevels(previous, config_) && scrollRows(previous);
    rebuildFields(false);
    if (scrolled) {
      redrawChangedMeters(previous.levels, config_.levels);
      return;
    }
  }
  if (previous.isLocked != config_.isLocked) {
    // A lock acts at once on the fields that exist, not at their next rebuild.
    for (const auto& [channel, field] : fieldsByChannel_) {
      field->setControlEnabled(!config_.isLocked && channel <= config_.availableRowCount);
    }
  }
  if (config_ == previous) return;  // callbacks alone change nothing on screen
  if (sameApartFromLevels(previous, config_)) {
    redrawChangedMeters(previous.levels, config_.levels);
  } else {
    update();
  }
}

bool ChannelLabelsPanelView::scrollRows(const Config& previous) {
  // Whole pixels only, and less than a view: anything else is painted anew.
  const double moved = previous.verticalOffset - config_.verticalOffset;
  if (!hasUsableGeometry() || !std::isfinite(moved) || moved != std::round(moved) ||
      !(std::abs(moved) < height()) || !isVisible()) {
    return false;
  }
  const int dy = static_cast<int>(moved);
  // The whole view with its fields moves (Qt copies what is already
  // painted and repaints only the strip that comes into view); the header
  // stays, so it is painted again where it was and where it was moved to.
  scroll(0, dy);
  const QRect header(0, 0, width(), static_cast<int>(std::ceil(std::max(config_.headerHeight, 0.0))) + 1);
  update(header);
  update(header.translated(0, dy));
  return true;
}

void ChannelLabelsPanelView::redrawChangedMeters(const std::map<int, float>& before, const std::map<int, float>& after) {
  if (!hasUsableGeometry()) return;
  const QRectF bounds(rect());
  for (size_t i = 0; i < config_.channels.size(); ++i) {
    const int channel = config_.channels[i];
    const auto old = before.find(channel);
    const auto now = after.find(channel);
    const bool hadOld = old != before.end();
    const bool hasNow = now != after.end();
    if (!hadOld && !hasNow) continue;
    if (hadOld && hasNow && old->second == now->second) continue;
    const QRectF row = rowRect(i);
    const QRectF meter(kNumberColumnWidth, row.top(), kMeterColumnRight - kNumberColumnWidth, row.height());
    if (meter.intersects(bounds)) update(meter.toAlignedRect());
  }
}

std::vector<int> ChannelLabelsPanelView::visibleEditableChannels() const {
  std::vector<int> wanted;
  const size_t count = config_.channels.size();
  if (count == 0 || height() <= 0 || !hasUsableGeometry()) return wanted;
  const double top = std::max(config_.headerHeight, 0.0);
  const double bottom = height();
  const double rows = config_.rowHeight;
  const double first =
      std::max(std::floor((top + config_.verticalOffset - config_.headerHeight) / rows) - kFieldMarginRows, 0.0);
  const double last = std::min(std::ceil((bottom + config_.verticalOffset - config_.headerHeight) / rows) + kFieldMarginRows,
                               static_cast<double>(count) - 1);
  if (!(first <= last)) return wanted;
  for (auto i = static_cast<size_t>(first); i <= static_cast<size_t>(last); ++i) {
    if (config_.channels[i] <= config_.availableRowCount) wanted.push_back(config_.channels[i]);
  }
  return wanted;
}

void ChannelLabelsPanelView::rebuildFields(bool reconfigure) {
  std::vector<int> wanted = visibleEditableChannels();
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (auto it = fieldsByChannel_.begin(); it != fieldsByChannel_.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
      ++it;
      continue;
    }
    ConnectionCellTextFieldContainer* field = it->second;
    field->hide();
    update(field->geometry().adjusted(-kFieldRedrawMargin, -kFieldRedrawMargin, kFieldRedrawMargin, kFieldRedrawMargin));
    // Later, not now: the field may be the one whose callback got us here.
    field->deleteLater();
    it = fieldsByChannel_.erase(it);
  }
  for (int channel : wanted) {
    ConnectionCellTextFieldContainer*& field = fieldsByChannel_[channel];
    if (field && !reconfigure) continue;  // its binding reads the current Config
    if (!field) {
      field = new ConnectionCellTextFieldContainer(false, this);
      field->hide();
    }
    configureField(*field, channel);
  }
  positionFields();
}

void ChannelLabelsPanelView::configureField(ConnectionCellTextFieldContainer& field, int channel) {
  QPointer<ChannelLabelsPanelView> self(this);
  TextBinding text;
  text.get = [self, channel] {
    if (!self) return QString();
    const auto found = self->config_.labels.find(channel);
    return found == self->config_.labels.end() ? QString() : found->second;
  };
  text.set = [self, channel](const QString& value) {
    if (self && channel <= self->config_.availableRowCount) self->config_.onLabelChange(channel, value);
  };
  field.setPlaceholder(QString());
  field.setAlwaysShowChrome(false);
  field.setShadowOnlyChrome(true);
  field.setDrawsChrome(false);
  field.setLockedTooltip(std::nullopt);
  field.setUnlockedTooltip(QStringLiteral("Local name for this channel."));
  field.setControlEnabled(!config_.isLocked && channel <= config_.availableRowCount);
  field.sanitize = sanitizeFieldText;
  field.onTextChanged = [self] {
    if (self) self->config_.onClearMatrixHover();
  };
  field.onActivate = [self, channel] {
    if (self) self->fieldActivated(channel);
  };
  field.onFocusChanged = [self, channel](bool focused) {
    if (!self) return;
    if (focused) {
      self->fieldActivated(channel);
      return;
    }
    if (self->focusedChannel_ == channel) self->setFocusedChannel(std::nullopt);
    if (self->localHoveredRow_ == channel) self->setLocalHoveredRow(std::nullopt);
  };
  field.onHoverChanged = [self, channel](bool hovered) {
    if (!self) return;
    if (hovered) {
      self->setLocalHoveredRow(channel);
      self->config_.onClearMatrixHover();
    } else {
      self->setLocalHoveredRow(std::nullopt);
    }
  };
  // The state may trim or drop what was typed (a default name stores
  // nothing): once the edit ends the field shows what is kept.
  QPointer<ConnectionCellTextFieldContainer> cell(&field);
  field.onCommit = [cell] {
    if (cell) syncShowingStart(*cell);
  };
  field.onMoveSelection = [self, channel](int delta) {
    if (self) self->stepSelection(channel, delta);
  };
  // The field reports Tab and never types it: Tab goes on to the next
  // control, as everywhere on the desktop, instead of keeping the keys.
  field.onTabRequest = [cell](int delta) {
    if (cell) KeyboardFocus::moveFocus(cell->field(), delta);
  };
  field.field().setFont(ViewFonts::body());
  field.field().setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  field.setText(std::move(text));
  syncShowingStart(field);
}

void ChannelLabelsPanelView::positionFields() {
  const double nameWidth = std::max(width() - kNameFieldX - kLabelInsetX, 0.0);
  const QRect bounds = rect();
  for (const auto& [channel, field] : fieldsByChannel_) {
    const auto at = std::find(config_.channels.begin(), config_.channels.end(), channel);
    if (channel > config_.availableRowCount || at == config_.channels.end() || !hasUsableGeometry()) {
      if (!field->isHidden()) field->hide();
      continue;
    }
    const QRectF row = rowRect(static_cast<size_t>(at - config_.channels.begin()));
    const QRect frame = QRectF(kNameFieldX, row.top(), nameWidth, row.height()).toRect();
    const QRect old = field->geometry();
    if (frame != old) {
      const QMargins margin(kFieldRedrawMargin, kFieldRedrawMargin, kFieldRedrawMargin, kFieldRedrawMargin);
      update(old + margin);
      update(frame + margin);
      field->setGeometry(frame);
    }
    const bool hidden = !frame.intersects(bounds);
    if (field->isHidden() != hidden) field->setHidden(hidden);
    if (!hidden && pendingFocusChannel_ == channel) {
      pendingFocusChannel_.reset();
      field->focusField();
    }
  }
}

std::optional<int> ChannelLabelsPanelView::channelAt(double y) const {
  if (!hasUsableGeometry() || !std::isfinite(y)) return std::nullopt;
  const double d = y + config_.verticalOffset - config_.headerHeight;
  if (d < 0) return std::nullopt;
  const double index = std::floor(d / config_.rowHeight);
  if (!(index < static_cast<double>(config_.channels.size()))) return std::nullopt;
  return config_.channels[static_cast<size_t>(index)];
}

void ChannelLabelsPanelView::setLocalHoveredRow(std::optional<int> channel) {
  if (localHoveredRow_ == channel) return;
  localHoveredRow_ = channel;
  update();
}

void ChannelLabelsPanelView::setFocusedChannel(std::optional<int> channel) {
  if (focusedChannel_ == channel) return;
  focusedChannel_ = channel;
  update();
}

void ChannelLabelsPanelView::fieldActivated(int channel) {
  setFocusedChannel(channel);
  setLocalHoveredRow(channel);
  config_.onClearMatrixHover();
}

void ChannelLabelsPanelView::stepSelection(int channel, int delta) {
  const auto at = std::find(config_.channels.begin(), config_.channels.end(), channel);
  if (at == config_.channels.end() || !hasUsableGeometry()) return;
  const auto index = static_cast<std::ptrdiff_t>(at - config_.channels.begin()) + delta;
  if (index < 0 || index >= static_cast<std::ptrdiff_t>(config_.channels.size())) return;
  const int target = config_.channels[static_cast<size_t>(index)];
  if (target > config_.availableRowCount) return;
  // Bring the row fully into view below the header; the page owns the offset.
  const double rowTop = config_.rowHeight * static_cast<double>(index);
  const double visible = height() - config_.headerHeight;
  double offset = config_.verticalOffset;
  if (rowTop < offset) offset = rowTop;
  if (rowTop + config_.rowHeight > offset + visible) offset = rowTop + config_.rowHeight - visible;
  const double largest =
      std::max(config_.headerHeight + config_.rowHeight * static_cast<double>(config_.channels.size()) - height(), 0.0);
  offset = std::clamp(offset, 0.0, largest);
  ConnectionCellTextFieldContainer* field = fieldForChannel(target);
  if (field && !field->isHidden()) {
    field->focusField();
  } else {
    pendingFocusChannel_ = target;
  }
  if (std::abs(offset - config_.verticalOffset) > kScrollTolerance) config_.onVerticalOffsetChange(offset);
}

void ChannelLabelsPanelView::updateHover(QPointF point) {
  setLocalHoveredRow(channelAt(point.y()));
  if (QRectF(rect()).contains(point)) config_.onClearMatrixHover();
}

void ChannelLabelsPanelView::mouseMoveEvent(QMouseEvent* event) {
  // Hover follows the pointer only in the active window and never while a
  // button is held.
  if (window()->isActiveWindow() && event->buttons() == Qt::NoButton) updateHover(event->position());
  QWidget::mouseMoveEvent(event);
}

void ChannelLabelsPanelView::enterEvent(QEnterEvent* event) {
  if (!window()->isActiveWindow()) return;
  config_.onClearMatrixHover();
  updateHover(event->position());
}

void ChannelLabelsPanelView::leaveEvent(QEvent*) {
  setLocalHoveredRow(std::nullopt);
  config_.onClearMatrixHover();
}

void ChannelLabelsPanelView::wheelEvent(QWheelEvent* event) {
  if (!hasUsableGeometry()) {
    event->ignore();
    return;
  }
  // A row per notch, as the matrix beside it scrolls.
  const double delta = matrixWheelPixels(*event, QSizeF(0, config_.rowHeight)).y();
  const double largest =
      std::max(config_.headerHeight + config_.rowHeight * static_cast<double>(config_.channels.size()) - height(), 0.0);
  const double offset = std::min(largest, std::max(config_.verticalOffset - delta, 0.0));
  if (!(std::abs(offset - config_.verticalOffset) > kScrollTolerance)) {
    event->ignore();
    return;
  }
  event->accept();
  config_.onVerticalOffsetChange(offset);
  config_.onClearMatrixHover();
}

bool ChannelLabelsPanelView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    answerToolTip(*help, channelLabelsPanelToolTip(config_.kind, help->pos().x()), this);
    return true;
  }
  return QWidget::event(event);
}

void ChannelLabelsPanelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  rebuildFields(true);
}

void ChannelLabelsPanelView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // A rectangle of the region at a time: across a clip of many rectangles
  // Qt strokes antialiased hairlines unlike a fresh paint does, and many
  // times slower (a scroll's strips beside the meters that moved).
  for (const QRect& part : event->region()) {
    painter.setClipRect(part);
    paintPart(painter, QRectF(part));
  }
}

void ChannelLabelsPanelView::paintPart(QPainter& painter, const QRectF& dirty) {
  const QRectF bounds(rect());
  const double w = width();
  painter.fillRect(dirty, ViewPalette::background());
  painter.setRenderHint(QPainter::Antialiasing);
  const QPen hairline(ViewPalette::hairline(), 0.5);

  if (hasUsableGeometry() && !config_.channels.empty()) {
    const double rows = config_.rowHeight;
    const double base = config_.verticalOffset - config_.headerHeight;
    // A row's antialiased outline reaches a pixel into its neighbour: the
    // rows that touch the dirty rectangle are painted too, so a partial
    // paint (a meter, a scrolled strip) matches a full one.
    const QRectF touching = dirty.adjusted(0, -1, 0, 1);
    const double first = std::max(std::floor((touching.top() + base) / rows), 0.0);
    const double last =
        std::min(std::ceil((touching.bottom() + base) / rows), static_cast<double>(config_.channels.size()) - 1);
    const double nameWidth = std::max(w - kNameFieldX - kLabelInsetX, 0.0);
    painter.setFont(ViewFonts::monoBody());
    for (double at = first; at <= last; ++at) {
      const auto i = static_cast<size_t>(at);
      const int channel = config_.channels[i];
      const QRectF row = rowRect(i);
      if (!row.intersects(touching) || !row.intersects(bounds)) continue;
      const bool available = channel <= config_.availableRowCount;
      const bool odd = channel % 2 != 0;
      QColor fill;
      if (!available) {
        fill = odd ? ViewPalette::shadeDark() : ViewPalette::shadeMedium();
      } else if (config_.hoveredRow == channel) {
        fill = ViewPalette::slateTranslucent();
      } else if (localHoveredRow_ == channel) {
        fill = ViewPalette::headerBandTranslucent();
      } else {
        fill = odd ? ViewPalette::background() : ViewPalette::alternateRowBackground();
      }
      painter.fillRect(row, fill);
      if (focusedChannel_ == channel && nameWidth > 1) {
        drawFocusHighlight(painter, QRectF(kNameFieldX, row.top() + 2, nameWidth, std::max(rows - 4, 0.0)));
      }
      painter.setPen(hairline);
      painter.setBrush(Qt::NoBrush);
      // Clipped first: a row partly out of view may lie far beyond int range.
      const QRectF outline = row.intersected(bounds.adjusted(-2, -2, 2, 2));
      painter.drawRect(QRectF(outline.toAlignedRect()).adjusted(0.25, 0.25, -0.25, -0.25));
      strokeLine(painter, kNumberColumnWidth + 0.25, row.top(), row.bottom());
      strokeLine(painter, kMeterColumnRight + 0.25, row.top(), row.bottom());
      painter.setPen(available ? ViewPalette::primaryText() : ViewPalette::dimText());
      drawCentred(painter, QRectF(0, row.top(), kNumberColumnWidth, rows), QString::number(channel), Qt::AlignHCenter);
      if (available) {
        const auto level = config_.levels.find(channel);
        const float shown = config_.isLive && level != config_.levels.end() ? level->second : 0.0f;
        drawLevelMeter(painter, shown, row);
      }
    }
  }

  // Drawn last: rows scrolled beneath the header stay hidden under it.
  const QRectF header = QRectF(0, 0, w, config_.headerHeight).intersected(bounds.adjusted(-2, -2, 2, 2));
  if (!header.intersects(dirty) || !header.intersects(bounds)) return;
  painter.fillRect(header, ViewPalette::headerBand());
  painter.setPen(hairline);
  painter.drawRect(QRectF(header.toAlignedRect()).adjusted(0.25, 0.25, -0.25, -0.25));
  strokeLine(painter, kNumberColumnWidth + 0.25, header.top(), header.bottom());
  strokeLine(painter, kMeterColumnRight + 0.25, header.top(), header.bottom());
  painter.setFont(ViewFonts::title());
  painter.setPen(ViewPalette::secondaryTitleText());
  const double h = config_.headerHeight;
  drawCentred(painter, QRectF(0, 0, kNumberColumnWidth, h), QStringLiteral("#"), Qt::AlignHCenter);
  drawCentred(painter, QRectF(kNumberColumnWidth, 0, kMeterColumnRight - kNumberColumnWidth, h),
              QStringLiteral("Level"), Qt::AlignHCenter);
  drawCentred(painter, QRectF(140, 0, std::max(w - kMeterColumnRight - 8, 0.0), h), QStringLiteral("Name"),
              Qt::AlignLeft);
}

}  // namespace ardvex::ui
