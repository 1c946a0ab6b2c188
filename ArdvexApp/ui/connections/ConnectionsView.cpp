/*
 * Ties the connections table to the application state. On each change signal refresh() builds a
 * fresh Config from the state and hands it to the table, and the callbacks inside that Config
 * carry the user's actions back. A handler that edits a row looks it up by id, changes a copy and
 * passes the copy to a state operation, so the state stays the owner of the rows. Column widths
 * and order go another way: the page holds them itself and writes them to the settings store.
 */
#include "ArdvexApp/ui/connections/ConnectionsView.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/connections/ConnectionColumnLayout.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/LockWash.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {

// The form button with a drawn plus or minus in place of a label.
class SymbolButton final : public FormControlButton {
 public:
  // The label passed to the base is empty, so the accessible name is the one text that tells the
  // two buttons apart for a screen reader.
  SymbolButton(bool plus, const QString& accessibleName, QWidget* parent)
      : FormControlButton(QString(), 24, true, parent), plus_(plus) {
    setAccessibleName(accessibleName);
    setFixedSize(34, 24);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base paints the button face first; the sign has to be drawn after it or the face would
    // cover it.
    FormControlButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(isEnabled() ? ViewPalette::primaryText() : withAlpha(ViewPalette::primaryText(), 0.38), 1.6,
                        Qt::SolidLine, Qt::RoundCap));
    // The centre is taken in floating point: for the 34 by 24 button it is (17, 12), while
    // QRect::center() would round to (16, 11) and set the sign off centre.
    const QPointF c = QRectF(rect()).center();
    painter.drawLine(QPointF(c.x() - 5, c.y()), QPointF(c.x() + 5, c.y()));
    if (plus_) painter.drawLine(QPointF(c.x(), c.y() - 5), QPointF(c.x(), c.y() + 5));
  }

 private:
  bool plus_;
};

}  // namespace

// For example 12.004 gives "12", 12.996 gives "13" and 12.3 gives "12.30". With 0.0 as the first
// argument of std::max, a NaN also comes out as 0.
QString formatLatencyMs(double ms) {
  const double value = std::max(0.0, ms);
  if (std::abs(value - std::round(value)) <= 0.005) return QString::asprintf("%.0f", std::round(value));
  return QString::asprintf("%.2f", value);
}

// The platform's settings pointer is dereferenced without a check, so it must be set before the
// page is built. The ui pointer, by contrast, may be null and is tested at each use.
ConnectionsView::ConnectionsView(app::BridgeAppState& state, QWidget* parent)
    : QWidget(parent),
      state_(state),
      columnWidths_(loadColumnWidths(*state.platform().settings)),
      columnOrder_(loadColumnOrder(*state.platform().settings)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  add_ = new SymbolButton(true, QStringLiteral("Add Connection"), this);
  remove_ = new SymbolButton(false, QStringLiteral("Remove Connection"), this);
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  table_ = new ConnectionsTableView(this);
  column->addWidget(table_, 1);
  // The wash is not part of the layout, since it has to lie over the other children; resizeEvent()
  // gives it the size of the page.
  lockOverlay_ = new LockWash(this);

  app::BridgeAppState* s = &state_;
  QObject::connect(add_, &QAbstractButton::clicked, this, [this] { addConnection(); });
  QObject::connect(remove_, &QAbstractButton::clicked, this, [s] { s->removeSelectedConnection(); });
  // One coalesced signal per turn of the event loop: a paint that moves
  // the smoothed latency reaches the page on a later turn, never inside
  // the paint.
  QObject::connect(&state_, &app::BridgeAppStateFields::changed, this, [this] { refresh(); });
  // Fills the table once by hand, as no change signal has arrived yet. It must come after the
  // buttons, the table and the wash exist, because refresh() uses them all.
  refresh();
}

// Text of nothing but white space counts as empty, so a name of two spaces leaves the row blank.
// Switches and bit rate are not looked at: a row that is merely enabled is still blank.
bool ConnectionsView::isBlank(const app::ArdvexConnection& row) {
  for (const std::string* text : {&row.name, &row.host, &row.port, &row.password}) {
    if (!QString::fromStdString(*text).trimmed().isEmpty()) return false;
  }
  return true;
}

void ConnectionsView::addConnection() {
  // A row that names nothing yet (the first run's own, or one added and not
  // filled in) is where the next connection goes: a second blank row would
  // only be one more to remove.
  for (const app::ArdvexConnection& r : state_.connections()) {
    if (!isBlank(r)) continue;
    // This path ends in a selection and not in an addition, so the lock has to be tested here for
    // the press to be answered with a beep.
    if (state_.isUILocked()) {
      if (state_.platform().ui) state_.platform().ui->beep();
      return;
    }
    handleSelect(r.id);
    return;
  }
  state_.addConnection();
}

// Returns a copy, so a handler can edit it freely and nothing changes until it is passed back to
// the state. A row that was removed in the meantime gives nullopt, which the callers treat as
// nothing to do.
std::optional<app::ArdvexConnection> ConnectionsView::row(const app::Uuid& id) const {
  for (const app::ArdvexConnection& r : state_.connections())
    if (r.id == id) return r;
  return std::nullopt;
}

QString ConnectionsView::latencyText(const app::ArdvexConnection& row) const {
  const auto& stats = state_.runtimeTables().connectionStats;
  const auto it = stats.find(row.id);
  // The negated comparison also catches a NaN, which a plain "<= 0" would let through. The stored
  // latency only decides whether there is a figure; the figure shown comes from roundTripMs().
  if (it == stats.end() || !it->second.latencyInitialized || !(it->second.latencyMs > 0))
    return QStringLiteral("Unknown");
  return formatLatencyMs(state_.roundTripMs(row.id));
}

QString ConnectionsView::audioLatencyText(const app::ArdvexConnection& row) const {
  const auto breakdown = state_.audioLatencyBreakdown(row.id);
  if (!breakdown) return QStringLiteral("Unknown");
  // The total passes through the state's displayed value before it is clamped and printed whole,
  // so 12.6 reads "13" and a slightly negative value reads "0".
  const double shown = std::max(0.0, state_.displayedAudioLatencyMs(row.id, breakdown->totalMs()));
  return QString::asprintf("%.0f", shown);
}

ConnectionsTableConfig ConnectionsView::makeConfig() {
  // The callbacks hold a QPointer and not a bare this, because the Config is copied out of the
  // page. Once the page is destroyed the pointer is null and a late call does nothing.
  QPointer<ConnectionsView> self(this);
  ConnectionsTableConfig config;
  config.rows.connections = state_.connections();
  config.rows.selectedConnectionID = state_.selectedConnectionID();
  config.rows.isLocked = state_.isUILocked();
  // No missing service becomes an empty string, on which the table shows its ordinary UDP Match
  // tooltips.
  config.rows.udpMatchUnavailable = QString::fromStdString(state_.udpMatchMissingService().value_or(std::string()));
  config.columnWidths = columnWidths_;
  config.columnOrder = columnOrder_;
  config.rows.onSelect = [self](const app::Uuid& id) {
    if (self) self->handleSelect(id);
  };
  config.onClearSelection = [self] {
    if (self) self->state_.setSelectedConnectionID(std::nullopt);
  };
  config.rows.onFieldChange = [self](const app::Uuid& id, ConnectionColumn c, const QString& text) {
    if (self) self->handleFieldChange(id, c, text);
  };
  config.rows.onCommit = [self](const app::Uuid& id, const std::optional<app::ArdvexConnection>& baseline) {
    if (self) self->handleCommit(id, baseline);
  };
  config.rows.onToggle = [self](const app::Uuid& id, ConnectionColumn c, bool on) {
    if (self) self->handleToggle(id, c, on);
  };
  config.rows.onEncoderBitRateChange = [self](const app::Uuid& id, app::EncoderBitRate rate) {
    if (self) self->handleEncoderBitRateChange(id, rate);
  };
  config.rows.onRefusedEdit = [self] {
    if (self && self->state_.platform().ui) self->state_.platform().ui->beep();
  };
  config.onColumnWidthsChange = [self](const ColumnWidths& widths) {
    if (!self) return;
    // The member is updated as well as the store: the next refresh() fills the Config from it, and
    // with an old value there the table would jump back to the widths before the drag. The order
    // below follows the same rule.
    self->columnWidths_ = widths;
    saveColumnWidths(*self->state_.platform().settings, widths);
  };
  config.onColumnOrderChange = [self](const ColumnOrder& order) {
    if (!self) return;
    self->columnOrder_ = order;
    saveColumnOrder(*self->state_.platform().settings, order);
  };
  // The latency texts are handed over as functions, so they are worked out from the state when
  // called and not when the Config is built.
  config.rows.latencyText = [self](const app::ArdvexConnection& r) {
    return self ? self->latencyText(r) : QStringLiteral("Unknown");
  };
  config.rows.audioLatencyText = [self](const app::ArdvexConnection& r) {
    return self ? self->audioLatencyText(r) : QStringLiteral("Unknown");
  };
  return config;
}

void ConnectionsView::refresh() {
  const bool locked = state_.isUILocked();
  add_->setEnabled(!locked);
  remove_->setEnabled(!locked && state_.selectedConnectionID() && !state_.connections().empty());
  lockOverlay_->setVisible(locked);
  // Raised each time it is shown, so that it lies above the siblings it has to cover.
  if (locked) lockOverlay_->raise();
  table_->setConfig(makeConfig());
}

void ConnectionsView::resizeEvent(QResizeEvent*) { lockOverlay_->setGeometry(rect()); }

void ConnectionsView::handleSelect(const app::Uuid& id) {
  // The rows report a selection again for every typed character, so a repeat of the current id
  // must end here or each key press would publish the connection anew.
  if (state_.selectedConnectionID() == id) return;
  state_.setSelectedConnectionID(id);
  if (auto selected = state_.selectedConnection()) state_.publishSelectedConnectionState(*selected);
}

// Only stages the text; applying and saving wait for handleCommit(), which the table calls after
// the last text of an edit. Columns that hold no text fall through to the default and are ignored.
void ConnectionsView::handleFieldChange(const app::Uuid& id, ConnectionColumn column, const QString& text) {
  auto edited = row(id);
  if (!edited) return;
  const std::string value = text.toStdString();
  switch (column) {
    case ConnectionColumn::name: edited->name = value; break;
    case ConnectionColumn::host: edited->host = value; break;
    case ConnectionColumn::port: edited->port = value; break;
    case ConnectionColumn::password: edited->password = value; break;
    default: return;
  }
  state_.stageConnectionEdit(*edited);
}

// The row read back here already contains the staged text, so the baseline is what shows how it
// looked before the edit. It is nullopt for a cell left untouched. The configuration is saved even
// when the row is gone.
void ConnectionsView::handleCommit(const app::Uuid& id, const std::optional<app::ArdvexConnection>& baseline) {
  if (auto edited = row(id)) state_.applyConnectionChange(*edited, baseline);
  state_.saveConfiguration();
}

// A switch has no staging step: the flipped copy is applied at once and without a baseline.
void ConnectionsView::handleToggle(const app::Uuid& id, ConnectionColumn column, bool on) {
  auto edited = row(id);
  if (!edited) return;
  switch (column) {
    case ConnectionColumn::enabled: edited->enabled = on; break;
    case ConnectionColumn::udpMatch: edited->udpMatchEnabled = on; break;
    case ConnectionColumn::encryption: edited->encryption = on; break;
    default: return;
  }
  state_.applyConnectionChange(*edited);
}

void ConnectionsView::handleEncoderBitRateChange(const app::Uuid& id, app::EncoderBitRate rate) {
  auto edited = row(id);
  if (!edited) return;
  // Copied before the rate is changed, so that the state gets the row before and after the pick.
  const app::ArdvexConnection previous = *edited;
  edited->encoderBitRate = rate;
  state_.applyConnectionChange(*edited, previous);
}

}  // namespace ardvex::ui
