// The Receive and Transmit pages' records: what each rebuild hands the
// toolbar, the split view (and through it the connections panel and the
// labels card) and the matrix host. Every callback holds the page weakly
// and reads the state when it runs.

#include <QPointer>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/StreamMatrixView.h"
#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"

namespace ardvex::ui {

namespace {

using namespace StreamMatrixConstants;
using Self = QPointer<StreamMatrixView>;

// The split view's share common to both pages.
template <typename Fields>
void fillSharedFields(Fields& f, StreamMatrixView& page, const app::BridgeAppState& state,
                      const std::optional<app::Uuid>& active) {
  // Copied into each callback below, so the record can be kept by the split without keeping the
  // page alive or pointing at a destroyed one.
  Self self(&page);
  f.connectionsWidth = {[self] { return self ? self->connectionsPaneWidth() : 0.0; },
                        [self](const double& w) {
                          if (self) self->setConnectionsPaneWidth(w);
                        }};
  f.labelsWidth = {[self] { return self ? self->labelsPaneWidth() : 0.0; },
                   [self](const double& w) {
                     if (self) self->setLabelsPaneWidth(w);
                   }};
  // The width inside the page's inset of 12 on both sides: 1024 gives 1000. The lower bound of 0
  // covers a page narrower than the inset itself.
  f.totalWidth = std::max(0, page.width() - 24);
  f.gap = receivePaneGap;
  f.connections = state.connections();
  // The computed active connection is passed, not the stored selection, so the highlighted row
  // matches the one whose labels and levels are shown.
  f.selectedConnectionID = active;
  f.onSelectConnection = [self](app::Uuid id) {
    if (self) self->selectConnection(id);
  };
  f.rowHeight = cellSize;
  f.headerHeight = columnHeaderHeight;
  // Taken from the live widget, so the labels card can line up with a toolbar of either height. It
  // is right only if the toolbar got its config first, as rebuild() arranges.
  f.toolbarHeight = page.toolbar().height();
  f.verticalOffset = page.matrixVerticalOffset();
  // The split needs just the row, to match its labels with the matrix; without a hovered cell the
  // field keeps its default.
  if (const auto cell = page.hoveredCell()) f.hoveredRow = cell->row;
  f.onClearMatrixHover = [self] {
    if (self) self->clearHoveredCell();
  };
  f.onLabelChange = [self](int channel, const QString& text) {
    if (self) self->changeChannelLabel(channel, text);
  };
  f.onVerticalOffsetChange = [self](double offset) {
    if (self) self->setMatrixVerticalOffset(offset);
  };
  f.connectionsCollapsed = page.paneSettings().connectionsCollapsed();
  f.isLocked = state.isUILocked();
}

// The matrix host's share common to both pages.
MatrixScrollViewRenderer::Fields sharedMatrixFields(StreamMatrixView& page) {
  Self self(&page);
  MatrixScrollViewRenderer::Fields m;
  m.rowHeight = cellSize;
  m.headerHeight = columnHeaderHeight;
  // Bound to the same page field as the split's offset callback. A scroll on either side is stored
  // once and reaches both with the next rebuild, which keeps labels and matrix rows level.
  m.verticalOffset = {[self] { return self ? self->matrixVerticalOffset() : 0.0; },
                      [self](const double& offset) {
                        if (self) self->setMatrixVerticalOffset(offset);
                      }};
  m.hoveredCell = {[self] { return self ? self->hoveredCell() : std::nullopt; },
                   [self](const std::optional<MatrixCellKey>& cell) {
                     if (self) self->setHoveredCell(cell);
                   }};
  return m;
}

// Packs the finished matrix record into a callable that the split receives as its matrix field, so
// the split decides when the host is updated. The record is moved into the closure, and the host
// is held weakly in case it is gone by then.
std::function<void()> matrixRoot(MatrixScrollViewRenderer& host, MatrixScrollViewRenderer::Fields fields) {
  return [host = QPointer<MatrixScrollViewRenderer>(&host), fields = std::move(fields)] {
    if (host) host->applyUpdate(fields);
  };
}

}  // namespace

void StreamMatrixView::pushToolbar(const std::optional<app::Uuid>& active) {
  MatrixPageToolbar::Config config;
  config.deviceOptions = audioDeviceOptions(state_.audioDevices(), mode_);
  if (mode_ == Mode::receive) {
    // Only the receive page fills the bank choices; on transmit the list stays empty.
    for (const auto& [start, title] : outputBankOptions(pageChannelCount(state_), receiveOutputBankSize))
      config.bankOptions.push_back({start, title});
    config.canAutoPatch = canReceiveAutoPatch();
    config.canClearPatch = active && state_.receiveCrosspointsForConnection(active) > 0;
  } else {
    config.canAutoPatch = canTransmitAutoPatch();
    // The test on active must come first, because the patched channels are looked up by the
    // dereferenced id.
    config.canClearPatch = active && !state_.transmitPatchedChannels(*active).empty();
  }
  config.isLocked = state_.isUILocked();
  toolbar_->applyConfig(config);
}

// Fills the receive split's record and the matrix host's record from one reading of the state, so
// labels, levels and cells agree. The matrix record travels inside the split's, which makes
// applyUpdate() at the end the single hand-over.
void StreamMatrixView::pushReceive(const std::optional<app::Uuid>& active) {
  Self self(this);
  const bool collapsed = settings_.connectionsCollapsed();
  const bool live = active && state_.isConnectionReceiving(active);
  ReceiveThreePaneSplitView::Fields f;
  fillSharedFields(f, *this, state_, active);
  // With the other two minimums the panes need at least 340 + 316 + 160 = 816 expanded and 166 +
  // 316 + 160 = 642 collapsed, gaps not counted. Collapsing is what makes room on a narrow page.
  f.minConnectionsWidth = collapsed ? 166 : 340;
  f.minLabelsWidth = 316;
  f.minMatrixWidth = 160;
  f.onReceiveChange = [self](app::Uuid id, bool on) {
    if (self) self->setConnectionReceiveEnabled(id, on);
  };
  f.onBufferChange = [self](app::Uuid id, double ms) {
    if (self) self->setConnectionReceiveBuffer(id, ms);
  };
  f.globalReceiveLatencyAdjustmentEnabled = state_.automaticLatencyAdjustmentEnabled();
  f.globalAlignedBufferMs = state_.largestReceiveAudioBufferMs();
  // Receive rows cover the whole transport range whichever connection is active; the matrix takes
  // the same list below, so row indexes match the labels card.
  f.channels = channelRange(transportChannels);
  f.labels = channelLabelMap(state_, mode_, f.channels, active);
  f.advertisedLabels = advertisedLabelMap(state_, f.channels, active);
  f.levels = receiveLevels(state_, f.channels, active);
  f.isLive = live;
  f.availableRowCount = std::min(transportChannels, 128);
  f.onImportFromSource = [self] {
    if (self) self->importReceiveChannelNames();
  };

  MatrixScrollViewRenderer::Fields m = sharedMatrixFields(*this);
  m.mode = CrosspointMatrixRenderer::Mode::receive;
  m.rowChannels = f.channels;
  m.columnChannels = matrixColumnChannels(state_, mode_, channelBankStart_);
  // Depends on the host's width at this moment and on the number of columns in the bank, so both a
  // resize and a bank change must lead back here.
  m.cellWidth = matrixCellWidth(matrixHost_->width(), m.columnChannels.size());
  // Without an active connection a click would have no target, so the matrix is disabled as it is
  // under the lock.
  m.isEnabled = !state_.isUILocked() && active.has_value();
  m.isLive = live;
  m.availableColumnCount = receiveAvailableChannelCount(state_);
  m.availableRowCount = std::min(transportChannels, 128);
  m.receiveMixes = receiveMixMap(state_, active);
  m.otherConnectionMixCells = receiveOtherConnectionCells(state_, active);
  // The callbacks reach the state through the page when they run, so they act on current data and
  // not on what was read for this record.
  m.onToggle = [self](int row, int column) {
    if (self) toggleMatrixCell(self->state_, Mode::receive, row, column);
  };
  m.onRequestMix = [self](int row, int column) {
    if (self) self->openReceiveMixEditor(row, column);
  };
  m.onSetMix = [self](int row, int column, double value) {
    if (self) setReceiveMixValue(self->state_, row, column, value);
  };
  m.onRemoveReceive = [self](int row, int column) {
    if (self) removeReceiveCell(self->state_, row, column);
  };
  // The record is moved away here, so m must be complete by this line and not be read after it.
  f.matrix = matrixRoot(*matrixHost_, std::move(m));
  receiveSplit_->applyUpdate(f);
}

// The transmit counterpart of pushReceive(), with the same hand-over at the end. Here the selected
// input device, not the connection, decides whether the page counts as live.
void StreamMatrixView::pushTransmit(const std::optional<app::Uuid>& active) {
  Self self(this);
  const bool collapsed = settings_.connectionsCollapsed();
  const bool hasDevice = state_.selectedInputDevice().has_value();
  TransmitThreePaneSplitView::Fields f;
  fillSharedFields(f, *this, state_, active);
  // The minimums add up to 454 + 216 + 160 = 830 expanded and 166 + 216 + 160 = 542 collapsed,
  // again without the gaps.
  f.minConnectionsWidth = collapsed ? 166 : 454;
  f.minLabelsWidth = 216;
  f.minMatrixWidth = 160;
  // Filled for all connections and keyed by id, since the panel lists them all and not just the
  // active one.
  for (const app::ArdvexConnection& row : state_.connections())
    f.routeRanges[row.id] = QString::fromStdString(state_.transmitRouteRanges(row.id));
  f.onTransmitChange = [self](app::Uuid id, bool on) {
    if (self) self->setConnectionTransmitEnabled(id, on);
  };
  f.onModeChange = [self](app::Uuid id, app::TransmitStreamMode mode) {
    if (self) self->changeTransmitMode(id, mode);
  };
  f.onLatencyChange = [self](app::Uuid id, double ms) {
    if (self) self->changeTransmitLatency(id, ms);
  };
  // Rows come from the state here, unlike the fixed range on the receive page, so their number can
  // change between rebuilds.
  f.channels = transmitChannels(state_);
  f.labels = channelLabelMap(state_, mode_, f.channels, active);
  f.levels = transmitLevels(state_, f.channels);
  f.isLive = hasDevice;
  f.availableRowCount = transmitAvailableChannelCount(state_);

  MatrixScrollViewRenderer::Fields m = sharedMatrixFields(*this);
  m.mode = CrosspointMatrixRenderer::Mode::transmit;
  m.rowChannels = f.channels;
  m.columnChannels = matrixColumnChannels(state_, mode_, channelBankStart_);
  m.cellWidth = matrixCellWidth(matrixHost_->width(), m.columnChannels.size());
  // Editing needs an input device as well as a connection and an open lock; the receive page asks
  // only for the last two.
  m.isEnabled = !state_.isUILocked() && active.has_value() && hasDevice;
  m.isLive = hasDevice;
  // Counts the columns of the current bank, up to 128: a bank of 8 gives 8.
  m.availableColumnCount = std::min(static_cast<int>(m.columnChannels.size()), 128);
  m.availableRowCount = f.availableRowCount;
  m.otherConnectionMixCells = transmitOtherConnectionCells(state_, active);
  m.transmitSourcesByOutput = transmitSourceMap(state_, active);
  m.transmitGainsByOutput = transmitGainMap(state_, active);
  m.onToggle = [self](int row, int column) {
    if (self) toggleMatrixCell(self->state_, Mode::transmit, row, column);
  };
  // The gain belongs to the output column, as in the gain map above, so the row is ignored.
  // onRequestMix stays unset on this page, which leaves the mix editor to receive.
  m.onSetMix = [self](int, int column, double value) {
    if (self) setTransmitGain(self->state_, column, value);
  };
  // The matrix has one removal callback for both modes, so despite its name it removes a transmit
  // cell here.
  m.onRemoveReceive = [self](int row, int column) {
    if (self) removeTransmitCell(self->state_, row, column);
  };
  f.matrix = matrixRoot(*matrixHost_, std::move(m));
  transmitSplit_->applyUpdate(f);
}

}  // namespace ardvex::ui
