#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexApp/ui/matrix/MatrixCellKey.h"
#include "ArdvexApp/ui/matrix/MatrixPaneData.h"
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"
#include "ArdvexApp/ui/matrix/ReceiveMixPopover.h"
#include "ArdvexApp/ui/matrix/StreamMatrixPaneSettings.h"

class QAbstractButton;

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

class MatrixPageToolbar;
class MatrixPaneFrame;
class MatrixScrollViewRenderer;
class ReceiveThreePaneSplitView;
class ThreePaneSplitView;
class TransmitThreePaneSplitView;

// The Receive or Transmit page: the three-pane split (connections panel,
// channel-labels card, matrix pane with its toolbar strip) inside a
// 12 px inset, filled from the state object. The page keeps only its own
// view state (bank, mix editor, vertical offset, hovered cell) and the
// four pane settings of its mode in the settings store; everything else
// is read from the state on each rebuild, and every user action becomes a
// state operation for the active connection computed when it runs.
//
// rebuild() runs once per event-loop turn after any change of the state
// (its coalesced changed()) or of the page state, and pushes every Config.
// While the interface is locked the page is dimmed by a mouse-transparent
// wash; rows still select. Up and Down step the selected connection while
// the page has focus. GUI thread only; the state outlives the page.
class StreamMatrixView : public QWidget {
 public:
  using Mode = StreamMatrixMode;

  StreamMatrixView(app::BridgeAppState& state, Mode mode, QWidget* parent = nullptr);
  ~StreamMatrixView() override;

  Mode mode() const { return mode_; }
  // Builds and pushes every Config now.
  void rebuild();
  // Asks for one rebuild on a later turn of the event loop.
  void scheduleRebuild();
  bool isRebuildScheduled() const { return rebuildScheduled_; }

  // ---- Page state.
  int channelBankStart() const { return channelBankStart_; }
  void setChannelBankStart(int start);
  const std::optional<ReceiveMixEditor>& mixEditor() const { return mixEditor_; }
  // The receive mix pop-over's window while `mixEditor` holds an editor.
  MatrixPopoverWindow* mixPopoverWindow() const { return mixPopover_; }
  double matrixVerticalOffset() const { return verticalOffset_; }
  std::optional<MatrixCellKey> hoveredCell() const { return hoveredCell_; }
  void setHoveredCell(std::optional<MatrixCellKey> cell);
  const StreamMatrixPaneSettings& paneSettings() const { return settings_; }

  // ---- Shared operations.
  std::optional<app::Uuid> activeConnectionID() const;
  void syncSelection();
  void stepSelection(int step);
  QString connectionsSignature() const;
  double connectionsPaneWidth() const;
  void setConnectionsPaneWidth(double width);
  double labelsPaneWidth() const;
  void setLabelsPaneWidth(double width);
  void toggleConnectionsCollapsed();
  void autoCollapseConnections(double width);
  void clearHoveredCell();
  void setMatrixVerticalOffset(double offset);
  void closeMixEditor();

  // ---- Toolbar bindings and actions.
  app::ConnectSampleRate pageSampleRate() const;
  void setPageSampleRate(app::ConnectSampleRate rate);
  std::optional<uint32_t> pageAudioDevice() const;
  void setPageAudioDevice(std::optional<uint32_t> deviceID);
  bool canReceiveAutoPatch() const;
  bool canTransmitAutoPatch() const;
  void receiveAutoPatchAction();
  void transmitAutoPatchAction();
  void clearPatchButtonAction();

  // ---- Connection panel callbacks.
  void selectConnection(const app::Uuid& id);
  void setConnectionReceiveEnabled(const app::Uuid& id, bool enabled);
  // -1 is "Auto": automatic on, the last fixed buffer kept.
  void setConnectionReceiveBuffer(const app::Uuid& id, double milliseconds);
  void setConnectionTransmitEnabled(const app::Uuid& id, bool enabled);
  // Voice forces 20 ms and latencies under 20 ms leave Voice; the alert
  // follows the applied change.
  void changeTransmitMode(const app::Uuid& id, app::TransmitStreamMode mode);
  void changeTransmitLatency(const app::Uuid& id, double milliseconds);

  // ---- Labels and matrix callbacks.
  void changeChannelLabel(int channel, const QString& text);
  void importReceiveChannelNames();
  void openReceiveMixEditor(int row, int column);

  // ---- The parts, for tests and the window.
  ThreePaneSplitView& splitView() const;
  ReceiveThreePaneSplitView* receiveSplitView() const { return receiveSplit_; }
  TransmitThreePaneSplitView* transmitSplitView() const { return transmitSplit_; }
  MatrixPageToolbar& toolbar() const { return *toolbar_; }
  MatrixScrollViewRenderer& matrixHost() const { return *matrixHost_; }
  QWidget& matrixPane() const;
  QAbstractButton& collapseButton() const { return *collapseButton_; }
  QWidget& lockOverlay() const { return *lockOverlay_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void pushReceive(const std::optional<app::Uuid>& active);
  void pushTransmit(const std::optional<app::Uuid>& active);
  void pushToolbar(const std::optional<app::Uuid>& active);
  void placeOverlays();
  void syncMixPopover();
  // Clears the hover, then hands the row with `edit` applied, together
  // with the row as it was, to the state; the row as it was, or none.
  std::optional<app::ArdvexConnection> editConnection(const app::Uuid& id,
                                                      const std::function<void(app::ArdvexConnection&)>& edit);

  app::BridgeAppState& state_;
  Mode mode_;
  StreamMatrixPaneSettings settings_;
  int channelBankStart_ = 1;
  std::optional<ReceiveMixEditor> mixEditor_;
  QPointer<MatrixPopoverWindow> mixPopover_;
  double verticalOffset_ = 0;
  std::optional<MatrixCellKey> hoveredCell_;

  ReceiveThreePaneSplitView* receiveSplit_ = nullptr;
  TransmitThreePaneSplitView* transmitSplit_ = nullptr;
  MatrixPaneFrame* matrixPane_;
  MatrixPageToolbar* toolbar_;
  MatrixScrollViewRenderer* matrixHost_;
  QAbstractButton* collapseButton_;
  QWidget* lockOverlay_;

  bool rebuildScheduled_ = false;
  std::optional<QString> lastSignature_;
  double lastOfferedWidth_ = -1;
};

}  // namespace ardvex::ui
