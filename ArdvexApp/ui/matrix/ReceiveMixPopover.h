#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QWidget>

#include "ArdvexApp/state/model/Uuid.h"

class QLabel;

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

class MatrixPopoverWindow;

// The receive crosspoint whose preset pop-over is open.
struct ReceiveMixEditor {
  app::Uuid connectionID;
  int receiveChannel = 0;
  int outputChannel = 0;

  // "<connection UUID>:<receive channel>-><output channel>".
  std::string id() const;
  friend bool operator==(const ReceiveMixEditor&, const ReceiveMixEditor&) = default;
};

// The receive page's preset pop-over for one crosspoint: its title
// "RX <n> -> OUT <m>" and eleven mix presets 0.0 ... 10.0 in a grid of four
// columns. It reads the crosspoint's mix from the state object whenever the
// crosspoints change (the selected preset follows edits made elsewhere) and
// writes a chosen preset through the state's setReceiveMix, which removes
// the crosspoint for 0.0; then `onSelect` runs (the page closes it).
// GUI thread.
class ReceiveMixPopover : public QWidget {
 public:
  static constexpr std::array<double, 11> kPresets{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  static constexpr int kWidth = 170;

  ReceiveMixPopover(app::BridgeAppState& state, ReceiveMixEditor editor, std::function<void()> onSelect,
                    QWidget* parent = nullptr);

  // Within 0.05 of the preset.
  static bool isPresetSelected(double mix, double preset);
  // Re-reads the mix and repaints the presets.
  void refresh();

  const ReceiveMixEditor& editor() const { return editor_; }
  QLabel* titleLabel() const { return title_; }
  QAbstractButton* presetButton(int index) const { return presets_[size_t(index)]; }
  double mix() const { return mix_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void choose(double preset);

  app::BridgeAppState& state_;
  ReceiveMixEditor editor_;
  std::function<void()> onSelect_;
  QLabel* title_;
  std::vector<QAbstractButton*> presets_;
  double mix_ = 10;
};

// Shows a ReceiveMixPopover right of `pane` (left of it at the screen's
// edge) in a pop-over window; `onClose` runs when the window closes, for
// whatever reason. The page keeps the returned window to close it.
MatrixPopoverWindow* openReceiveMixPopover(app::BridgeAppState& state, const ReceiveMixEditor& editor, QWidget& pane,
                                           std::function<void()> onSelect, std::function<void()> onClose);

}  // namespace ardvex::ui
