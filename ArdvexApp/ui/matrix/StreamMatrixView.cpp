/*
 * Runs one page of the crosspoint matrix, receive or transmit, and turns user actions into changes
 * of the shared state object. Control goes in a circle: a callback from the toolbar, split or
 * matrix changes the state, the pane settings or a page field, scheduleRebuild() queues one
 * rebuild, and rebuild() pushes fresh records to the child widgets. Setters compare before they
 * store, so a widget reporting back the value it was just given does not start another round.
 * rebuild() does nothing on a hidden page, so showEvent() brings the page up to date. Callbacks
 * hold the page through a QPointer and test it before use.
 */
#include "ArdvexApp/ui/matrix/StreamMatrixView.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/LockWash.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/matrix/MatrixPaneFrame.h"
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"
#include "ArdvexCore/policies/ArdvexReceiveAutoPatchPolicy.h"
#include "ArdvexCore/policies/ArdvexTransmitModePolicy.h"

namespace ardvex::ui {

namespace {

// Taken off both sides, this leaves page width minus 24 for the split. fillSharedFields()
// subtracts the same 24 as a literal, so the two must change together.
constexpr int kInset = 12;

// The collapse button's chevron: left while expanded, right while collapsed.
class CollapseButton final : public QAbstractButton {
 public:
  explicit CollapseButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(22, 22);
    // Without focus of its own, a click on the button leaves the keyboard focus where it was, and
    // Up and Down keep stepping the selection.
    setFocusPolicy(Qt::NoFocus);
    updateHoverCursor(*this);
  }
  void setCollapsed(bool collapsed) {
    // The tooltip test lets the first call through: collapsed_ starts as false, so a first
    // setCollapsed(false) would otherwise return before a tooltip was set.
    if (collapsed_ == collapsed && !toolTip().isEmpty()) return;
    collapsed_ = collapsed;
    setToolTip(collapsed ? QStringLiteral("Expand Connection panel")
                         : QStringLiteral("Collapse Connection to Ardvex Name column"));
    update();
  }
  bool isCollapsed() const { return collapsed_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ViewPalette::titleText(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = QRectF(rect()).center();
    // The tip lies at c.x + dx and the two ends at c.x - dx, so the sign alone turns the chevron:
    // -1.75 puts the tip left of centre, 1.75 right of it.
    const double dx = collapsed_ ? 1.75 : -1.75;
    painter.drawPolyline(QVector<QPointF>{QPointF(c.x() - dx, c.y() - 4), QPointF(c.x() + dx, c.y()),
                                          QPointF(c.x() - dx, c.y() + 4)});
  }

 private:
  bool collapsed_ = false;
};

}  // namespace

// Builds the child widgets for one mode, which stays fixed for the page's life. The state's
// settings store and scheduler are dereferenced here, so both must exist before a page is made.
StreamMatrixView::StreamMatrixView(app::BridgeAppState& state, Mode mode, QWidget* parent)
    : QWidget(parent), state_(state), mode_(mode), settings_(*state.platform().settings, mode) {
  setFocusPolicy(Qt::StrongFocus);
  // The bindings below are stored in other objects, which might call them while the page is going
  // away. Getters then return a neutral value and setters do nothing.
  QPointer<StreamMatrixView> self(this);
  MatrixPageToolbar::Bindings bindings;
  bindings.audioDevice = {[self] { return self ? self->pageAudioDevice() : std::nullopt; },
                          [self](const std::optional<uint32_t>& id) {
                            if (self) self->setPageAudioDevice(id);
                          }};
  bindings.sampleRate = {[self] { return self ? self->pageSampleRate() : app::ConnectSampleRate::rate48000; },
                         [self](const app::ConnectSampleRate& rate) {
                           if (self) self->setPageSampleRate(rate);
                         }};
  bindings.bankStart = {[self] { return self ? self->channelBankStart() : 1; },
                        [self](const int& start) {
                          if (self) self->setChannelBankStart(start);
                        }};
  bindings.onAutoPatch = [self] {
    if (!self) return;
    if (self->mode_ == Mode::receive) self->receiveAutoPatchAction();
    else self->transmitAutoPatchAction();
  };
  bindings.onClearPatch = [self] {
    if (self) self->clearPatchButtonAction();
  };
  toolbar_ = new MatrixPageToolbar(mode, std::move(bindings));
  matrixHost_ = new MatrixScrollViewRenderer(*state.platform().scheduler);
  matrixPane_ = new MatrixPaneFrame(toolbar_, matrixHost_);
  // The cell width is worked out from the matrix host's width during a rebuild, so a new matrix
  // area needs new records and not just a repaint.
  matrixPane_->onMatrixAreaResized = [self] {
    if (self) self->scheduleRebuild();
  };
  // The labels card's band stands level with the strip: one line or two.
  toolbar_->onHeightChanged = [self] {
    if (self) self->scheduleRebuild();
  };
  // One split is made and the other pointer stays null. splitView(), pushReceive() and
  // pushTransmit() rely on that pairing with the mode.
  if (mode == Mode::receive) {
    receiveSplit_ = new ReceiveThreePaneSplitView(this);
    receiveSplit_->setMatrixPane(matrixPane_);
  } else {
    transmitSplit_ = new TransmitThreePaneSplitView(this);
    transmitSplit_->setMatrixPane(matrixPane_);
  }
  // Made after the split, so it stacks above it as a later sibling. The lock wash comes after both
  // for the same reason.
  auto* collapse = new CollapseButton(this);
  QObject::connect(collapse, &QAbstractButton::clicked, this, [this] { toggleConnectionsCollapsed(); });
  collapseButton_ = collapse;
  lockOverlay_ = new LockWash(this);
  lockOverlay_->hide();

  QObject::connect(&state_, &app::BridgeAppStateFields::changed, this, [this] { scheduleRebuild(); });
  // A widget under construction is not visible yet, so this call ends at the visibility check. The
  // first records go out from showEvent().
  rebuild();
}

StreamMatrixView::~StreamMatrixView() {
  if (mixPopover_) {
    // The close hook leads back to closeMixEditor(), and the weak page pointer is still set while
    // this body runs. An empty hook keeps closing from scheduling work on a page being destroyed.
    mixPopover_->onClose = [] {};
    mixPopover_->closePopover();
  }
}

ThreePaneSplitView& StreamMatrixView::splitView() const {
  // The constructor fills one of the two pointers, so a null receive split means the transmit
  // split is there to dereference.
  if (receiveSplit_) return *receiveSplit_;
  return *transmitSplit_;
}

QWidget& StreamMatrixView::matrixPane() const { return *matrixPane_; }

void StreamMatrixView::scheduleRebuild() {
  // Further calls before the queued one runs are absorbed: ten state changes in one turn give one
  // rebuild. Passing the page as context also makes Qt drop the queued call if the page is
  // destroyed first.
  if (rebuildScheduled_) return;
  rebuildScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A direct rebuild() in the meantime, such as the one in showEvent(), has already cleared
        // the flag, and this queued call then has nothing left to do.
        if (rebuildScheduled_) rebuild();
      },
      Qt::QueuedConnection);
}

void StreamMatrixView::rebuild() {
  // Cleared before any work, so a change reported while the records are being pushed can queue a
  // new rebuild instead of being swallowed.
  rebuildScheduled_ = false;
  // A page not on screen has no size of its own yet: a split laid out in
  // its placeholder size would report squeezed pane widths and overwrite
  // the stored ones. Showing the page rebuilds it.
  if (!isVisible()) return;
  const QString signature = connectionsSignature();
  // With no earlier signature there is nothing to compare, so the first visible rebuild does not
  // count as a change. showEvent() syncs the selection itself before that rebuild.
  const bool signatureChanged = lastSignature_ && *lastSignature_ != signature;
  lastSignature_ = signature;
  // The sync writes the selection, whose change comes back as a rebuild.
  if (signatureChanged) syncSelection();
  // The split takes its frame before its record: it reports the widths it
  // lays out, and a layout in a stale frame would report the wrong ones.
  placeOverlays();
  // Read after the sync, so the toolbar and the split get the same, already updated connection.
  const auto active = activeConnectionID();
  // The toolbar goes first because the split's record reads the toolbar's height. If the height
  // changes later, onHeightChanged asks for another rebuild.
  pushToolbar(active);
  if (mode_ == Mode::receive) pushReceive(active);
  else pushTransmit(active);
  // Raised only when it appears: a raise repaints all it covers, which at
  // meter rate would be the whole page every tick.
  const bool locked = state_.isUILocked();
  if (locked != lockOverlay_->isVisible()) {
    lockOverlay_->setVisible(locked);
    if (locked) lockOverlay_->raise();
  }
  // Laying out the split can store a new connections width through its binding. Placing again
  // moves the collapse button to that width in the same pass.
  placeOverlays();
  syncMixPopover();
}

// The mix pop-over follows `mixEditor`: opened beside the matrix pane for
// the editor's crosspoint (it keeps that crosspoint when the selection
// moves on), closed when the editor goes; closing it clears the editor.
void StreamMatrixView::syncMixPopover() {
  // The cast holds because mixPopover_ is filled only by openReceiveMixPopover() at the end of
  // this method.
  auto* shown = mixPopover_ ? static_cast<ReceiveMixPopover*>(mixPopover_->content()) : nullptr;
  if (shown && !mixPopover_->isClosed() && mixEditor_ && shown->editor() == *mixEditor_) return;
  if (mixPopover_ && !mixPopover_->isClosed()) {
    // This branch also runs when the editor has moved to another crosspoint. With the old hook in
    // place, closing the old window would call closeMixEditor() and wipe the editor just chosen,
    // so the hook is emptied and the member cleared before the close.
    QPointer<MatrixPopoverWindow> closing = mixPopover_;
    mixPopover_ = nullptr;
    closing->onClose = [] {};
    closing->closePopover();
  }
  // A hidden page opens no window but keeps its editor, so the rebuild on the next show can open
  // it.
  if (!mixEditor_ || !isVisible()) return;
  QPointer<StreamMatrixView> self(this);
  const auto close = [self] {
    if (self) self->closeMixEditor();
  };
  mixPopover_ = openReceiveMixPopover(state_, *mixEditor_, *matrixPane_, close, close);
}

void StreamMatrixView::placeOverlays() {
  if (!isVisible()) return;
  const QRect inner = rect().adjusted(kInset, kInset, -kInset, -kInset);
  splitView().setGeometry(inner);
  // The button's centre sits 18 pt inside the stored connections width, in
  // the connections pane's title row; a stored width of any size stays on
  // the page.
  const double stored = clampPaneWidth(connectionsPaneWidth());
  auto* collapse = static_cast<CollapseButton*>(collapseButton_);
  collapse->setCollapsed(settings_.connectionsCollapsed());
  // The button is 22 wide, so 11 turns a centre into a corner. With a clamped width of 340, x is
  // 12 + 340 - 18 - 11 = 323, which puts the centre at 334, 18 short of the pane's edge at 352.
  // Vertically, 12 + 22 - 11 = 23 puts the centre at 34.
  collapse->move(static_cast<int>(std::lround(inner.x() + stored - 18 - 11)), inner.y() + 22 - 11);
  lockOverlay_->setGeometry(rect());
}

// Brings a page up to date after it was hidden, when its rebuilds were skipped. The order matters:
// selection and collapse state are settled first, so the direct rebuild already shows both and
// makes any rebuild they queued unnecessary.
void StreamMatrixView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  syncSelection();
  lastOfferedWidth_ = width() - 2 * kInset;
  autoCollapseConnections(lastOfferedWidth_);
  rebuild();
}

void StreamMatrixView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Geometry follows the resize at once, while the costlier records wait for the queued rebuild,
  // so a drag with many resize events does not push them for each one.
  placeOverlays();
  const double offered = width() - 2 * kInset;
  // Only a new width may collapse the panel. A user who expands it again on a narrow page keeps it
  // open through resizes that change just the height.
  if (offered != lastOfferedWidth_) {
    lastOfferedWidth_ = offered;
    autoCollapseConnections(offered);
  }
  scheduleRebuild();
}

void StreamMatrixView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    stepSelection(event->key() == Qt::Key_Up ? -1 : 1);
    // Accepting stops the key from travelling on to the parent widget, which might scroll or step
    // something of its own.
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- Page state.

void StreamMatrixView::setChannelBankStart(int start) {
  if (channelBankStart_ == start) return;
  channelBankStart_ = start;
  scheduleRebuild();
}

void StreamMatrixView::setHoveredCell(std::optional<MatrixCellKey> cell) {
  if (hoveredCell_ == cell) return;
  hoveredCell_ = cell;
  scheduleRebuild();
}

void StreamMatrixView::clearHoveredCell() { setHoveredCell(std::nullopt); }

void StreamMatrixView::setMatrixVerticalOffset(double offset) {
  // The split and the matrix host both report scrolling here and both receive the stored value, so
  // small rounding differences must not bounce between them. From 100, a report of 100.4 is
  // dropped and 100.6 is taken. The negated test also rejects NaN, for which the comparison is
  // false.
  if (!(std::abs(offset - verticalOffset_) > 0.5)) return;
  verticalOffset_ = offset;
  scheduleRebuild();
}

void StreamMatrixView::closeMixEditor() {
  if (!mixEditor_) return;
  // Only the editor is cleared here; syncMixPopover() closes the window in the rebuild that
  // follows.
  mixEditor_.reset();
  scheduleRebuild();
}

// ---- Shared operations.

std::optional<app::Uuid> StreamMatrixView::activeConnectionID() const { return ui::activeConnectionID(state_); }

QString StreamMatrixView::connectionsSignature() const {
  return ui::connectionsSignature(state_.connections(), mode_);
}

void StreamMatrixView::syncSelection() {
  const auto active = activeConnectionID();
  // Writes only when the computed active connection differs from the stored selection. Without
  // this test each sync would publish a change and cause another rebuild.
  if (!active || active == state_.selectedConnectionID()) return;
  selectConnection(*active);
}

void StreamMatrixView::stepSelection(int step) {
  const auto& connections = state_.connections();
  if (connections.empty() || step == 0) return;
  const auto active = activeConnectionID();
  // If no row matches the active id, stepping counts from the first row: Down goes to the second
  // and Up stays on the first.
  int position = 0;
  for (size_t i = 0; i < connections.size(); ++i)
    if (connections[i].id == active) position = static_cast<int>(i);
  // The ends do not wrap. With three connections the last index is 2, so Down on the last row
  // gives min(3, 2) = 2 and selects the same row again.
  const int target = std::clamp(position + step, 0, static_cast<int>(connections.size()) - 1);
  const app::Uuid id = connections[static_cast<size_t>(target)].id;  // a copy: selecting publishes
  selectConnection(id);
}

// Collapsed and expanded widths are stored apart, so toggling returns to the width the user last
// had in that form.
double StreamMatrixView::connectionsPaneWidth() const {
  return settings_.connectionsCollapsed() ? settings_.connectionsCollapsedWidth()
                                          : settings_.connectionsExpandedWidth();
}

void StreamMatrixView::setConnectionsPaneWidth(double width) {
  if (settings_.connectionsCollapsed()) {
    // Clamping comes before the comparison on purpose. If 300 is reported while 250 is stored, it
    // clamps to 250 and returns; comparing the raw 300 would store and rebuild on every report.
    const double clamped = std::clamp(width, 130.0, 250.0);
    if (clamped == settings_.connectionsCollapsedWidth()) return;
    settings_.setConnectionsCollapsedWidth(clamped);
  } else {
    if (width == settings_.connectionsExpandedWidth()) return;
    settings_.setConnectionsExpandedWidth(width);
  }
  scheduleRebuild();
}

double StreamMatrixView::labelsPaneWidth() const { return settings_.labelsPaneWidth(); }

void StreamMatrixView::setLabelsPaneWidth(double width) {
  if (width == settings_.labelsPaneWidth()) return;
  settings_.setLabelsPaneWidth(width);
  scheduleRebuild();
}

void StreamMatrixView::toggleConnectionsCollapsed() {
  settings_.setConnectionsCollapsed(!settings_.connectionsCollapsed());
  scheduleRebuild();
}

void StreamMatrixView::autoCollapseConnections(double width) {
  // The width is the one inside the inset, so a page 1023 wide offers 999 and collapses, while
  // 1024 offers 1000 and does not. It works one way: a wider page does not expand the panel again.
  if (width < 1000 && !settings_.connectionsCollapsed()) {
    settings_.setConnectionsCollapsed(true);
    scheduleRebuild();
  }
}

// ---- Toolbar bindings and actions.

app::ConnectSampleRate StreamMatrixView::pageSampleRate() const {
  return mode_ == Mode::transmit ? state_.outgoingSampleRate() : state_.incomingSampleRate();
}

void StreamMatrixView::setPageSampleRate(app::ConnectSampleRate rate) {
  // The lock is read when the choice arrives, so a rate picked after the page was locked beeps and
  // leaves the state alone.
  if (state_.isUILocked()) return state_.platform().ui->beep();
  state_.selectDeviceSampleRate(rate, mode_ == Mode::receive);
}

std::optional<uint32_t> StreamMatrixView::pageAudioDevice() const {
  // Transmit takes its sound from an input device and receive plays to an output device;
  // setPageAudioDevice() passes the same choice as its receive flag.
  return mode_ == Mode::transmit ? state_.selectedInputDeviceID() : state_.selectedOutputDeviceID();
}

void StreamMatrixView::setPageAudioDevice(std::optional<uint32_t> deviceID) {
  if (state_.isUILocked()) return state_.platform().ui->beep();
  state_.selectAudioDevice(deviceID, mode_ == Mode::receive);
  state_.scheduleDeviceRateReconcile();
}

bool StreamMatrixView::canReceiveAutoPatch() const {
  return activeConnectionID() && state_.selectedOutputDevice() && receiveAvailableChannelCount(state_) > 0;
}

bool StreamMatrixView::canTransmitAutoPatch() const {
  // Transmit also needs at least one column in the current bank, because the columns are the
  // channels its patch would fill.
  return activeConnectionID() && state_.selectedInputDevice() && transmitAvailableChannelCount(state_) > 0 &&
         !matrixColumnChannels(state_, Mode::transmit, channelBankStart_).empty();
}

void StreamMatrixView::receiveAutoPatchAction() {
  state_.autoPatchReceiveOneToOne(activeConnectionID(), channelBankStart_,
                                  ArdvexReceiveAutoPatchPolicy::clampedChannelCount(receiveAvailableChannelCount(state_)));
}

void StreamMatrixView::transmitAutoPatchAction() {
  // The patch stops at the smaller side: 16 available sources with 8 columns in the bank patch 8
  // channels.
  const int columns = static_cast<int>(matrixColumnChannels(state_, Mode::transmit, channelBankStart_).size());
  state_.autoPatchTransmitOneToOne(activeConnectionID(), channelBankStart_,
                                   std::min(transmitAvailableChannelCount(state_), columns));
}

void StreamMatrixView::clearPatchButtonAction() {
  if (mode_ == Mode::receive) state_.clearReceivePatches(activeConnectionID());
  else state_.clearTransmitPatches(activeConnectionID());
}

// ---- Connection panel callbacks.

std::optional<app::ArdvexConnection> StreamMatrixView::editConnection(
    const app::Uuid& id, const std::function<void(app::ArdvexConnection&)>& edit) {
  clearHoveredCell();
  for (const app::ArdvexConnection& row : state_.connections()) {
    if (row.id != id) continue;
    // Both copies are made before the state is called, since applying the change may replace the
    // list that row refers to. The return straight afterwards keeps the loop from walking a
    // changed list.
    const app::ArdvexConnection previous = row;
    app::ArdvexConnection edited = row;
    edit(edited);
    state_.applyConnectionChange(edited, previous);
    return previous;
  }
  // An unknown id leaves the state alone, and the empty result tells the callers not to show an
  // alert.
  return std::nullopt;
}

void StreamMatrixView::selectConnection(const app::Uuid& id) {
  clearHoveredCell();
  state_.setSelectedConnectionID(id);
  // Looked up again after the write, so what is published is the connection the state now holds as
  // selected. This also runs when the same row is selected twice.
  if (auto selected = state_.selectedConnection()) state_.publishSelectedConnectionState(*selected);
}

void StreamMatrixView::setConnectionReceiveEnabled(const app::Uuid& id, bool enabled) {
  editConnection(id, [enabled](app::ArdvexConnection& row) { row.receiveEnabled = enabled; });
}

void StreamMatrixView::setConnectionReceiveBuffer(const app::Uuid& id, double milliseconds) {
  editConnection(id, [milliseconds](app::ArdvexConnection& row) {
    row.receiveBufferAutoEnabled = milliseconds == -1;
    // From a fixed 10 ms, a value of -1 turns automatic on and leaves 10 stored; a later 20 turns
    // automatic off and stores 20.
    if (milliseconds != -1) row.receiveAudioBufferMs = milliseconds;
  });
}

void StreamMatrixView::setConnectionTransmitEnabled(const app::Uuid& id, bool enabled) {
  editConnection(id, [enabled](app::ArdvexConnection& row) { row.transmitEnabled = enabled; });
}

void StreamMatrixView::changeTransmitMode(const app::Uuid& id, app::TransmitStreamMode mode) {
  const std::string_view modeText = app::rawValue(mode);
  const auto previous = editConnection(id, [&](app::ArdvexConnection& row) {
    row.transmitLatencyMs = ArdvexTransmitModePolicy::latencyForMode(modeText, row.transmitLatencyMs);
    row.transmitMode = mode;
  });
  // Shown after the change is applied, only when the latency visibly moved.
  if (previous && ArdvexTransmitModePolicy::requiresFixedLatency(modeText) &&
      std::abs(previous->transmitLatencyMs - 20) > 0.01) {
    // Compared with the latency before the edit: a row that was at 10 ms gets the alert, while one
    // already at 20 saw no change and gets none.
    state_.showAlert(std::string(ArdvexTransmitModePolicy::adjustmentAlertTitle),
                     std::string(ArdvexTransmitModePolicy::voiceLatencyMessage));
  }
}

void StreamMatrixView::changeTransmitLatency(const app::Uuid& id, double milliseconds) {
  // Filled inside the edit so that it can be compared with the old mode afterwards. If the id is
  // unknown the edit does not run, and the check on previous keeps this placeholder from being
  // used.
  app::TransmitStreamMode mode{};
  const auto previous = editConnection(id, [&](app::ArdvexConnection& row) {
    const std::string text = ArdvexTransmitModePolicy::modeForLatency(app::rawValue(row.transmitMode), milliseconds);
    // If the policy's text names no known mode, the row keeps the mode it has, and no alert
    // follows.
    mode = app::transmitStreamModeFromRawValue(text).value_or(row.transmitMode);
    row.transmitMode = mode;
    row.transmitLatencyMs = milliseconds;
  });
  if (previous && mode != previous->transmitMode) {
    state_.showAlert(std::string(ArdvexTransmitModePolicy::adjustmentAlertTitle),
                     std::string(ArdvexTransmitModePolicy::lowLatencyModeMessage));
  }
}

// ---- Labels and matrix callbacks.

void StreamMatrixView::changeChannelLabel(int channel, const QString& text) {
  const auto active = activeConnectionID();
  if (mode_ == Mode::receive) state_.setReceiveChannelLabel(text.toStdString(), channel, active);
  else state_.setTransmitChannelLabel(text.toStdString(), channel, active);
}

void StreamMatrixView::importReceiveChannelNames() { state_.importChannelNamesFromSource(activeConnectionID()); }

void StreamMatrixView::openReceiveMixEditor(int row, int column) {
  const auto active = activeConnectionID();
  if (!active) return;
  // The editor carries the connection id as well as the cell, so the same row and column on
  // another connection counts as a different editor and replaces the open one.
  const ReceiveMixEditor editor{*active, row, column};
  if (mixEditor_ == editor) return;
  mixEditor_ = editor;
  scheduleRebuild();
}

}  // namespace ardvex::ui
