#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QScrollArea>

#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"
#include "ArdvexApp/ui/matrix/MatrixPaneData.h"
#include "ArdvexCore/devices/CoreAudioDeviceInfo.h"

class QAbstractButton;
class QHBoxLayout;
class QLabel;

namespace ardvex::ui {

using DevicePicker = WidthLockedPicker<std::optional<uint32_t>>;
using SampleRatePicker = WidthLockedPicker<app::ConnectSampleRate>;
using BankPicker = WidthLockedPicker<int>;

// The devices a page offers: those with playback channels on the receive
// page, with capture channels on the transmit page, in list order.
std::vector<devices::CoreAudioDeviceInfo> pageAudioDevices(const std::vector<devices::CoreAudioDeviceInfo>& devices,
                                                           StreamMatrixMode mode);
// "Please Select", then each page device by its channel summary.
std::vector<DevicePicker::Option> audioDeviceOptions(const std::vector<devices::CoreAudioDeviceInfo>& devices,
                                                     StreamMatrixMode mode);
std::vector<SampleRatePicker::Option> sampleRateOptions();

// The strip above a page's matrix: device and sample-rate pickers, the
// receive page's output-bank picker (only when there is more than one
// bank), "Auto Patch 1:1" and "Clear Patch", each with its label. One line
// where the pane holds it with the device's whole title; else two (the
// device first, the rate and the buttons second), the device's title cut
// at its tail and whole in its tooltip, so that at the window's usual
// sizes every label shows and nothing a user presses is cut. Narrower than
// two lines need, the row drops its labels and then scrolls sideways
// without bars: a wheel scrolls it, and an arrow at each edge with more
// beyond shows that and brings the next item that way whole into view. The
// strip is 42 px high on one line and 74 on two. It holds no state: the
// pickers read and write the page's bindings, the buttons call the page.
// The whole strip is disabled while the interface is locked. GUI thread.
class MatrixPageToolbar : public QWidget {
 public:
  struct Bindings {
    Binding<std::optional<uint32_t>> audioDevice;
    Binding<app::ConnectSampleRate> sampleRate;
    Binding<int> bankStart;
    std::function<void()> onAutoPatch = [] {};
    std::function<void()> onClearPatch = [] {};
  };
  struct Config {
    std::vector<DevicePicker::Option> deviceOptions;
    std::vector<BankPicker::Option> bankOptions;  // shown when more than one
    bool canAutoPatch = false;
    bool canClearPatch = false;
    bool isLocked = false;
  };

  MatrixPageToolbar(StreamMatrixMode mode, Bindings bindings, QWidget* parent = nullptr);

  void applyConfig(const Config& config);

  DevicePicker& devicePicker() { return *devicePicker_; }
  SampleRatePicker& sampleRatePicker() { return *ratePicker_; }
  BankPicker& bankPicker() { return *bankPicker_; }
  QAbstractButton& autoPatchButton() { return *autoPatch_; }
  QAbstractButton& clearPatchButton() { return *clearPatch_; }
  QScrollArea& strip() { return *strip_; }
  // The row's least width: 530 on the receive page, 442 on the transmit
  // page, or what its items need when that is more.
  int rowMinimumWidth() const;
  // True while the row does without its text labels.
  bool isCompact() const { return compact_; }
  // True while the items stand on two lines.
  bool isWrapped() const { return wrapped_; }
  // Called after the strip changed its height (one line or two).
  std::function<void()> onHeightChanged = [] {};
  // The arrows at the strip's edges, shown while there is more that way.
  QAbstractButton& scrollLeftButton() { return *scrollLeft_; }
  QAbstractButton& scrollRightButton() { return *scrollRight_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fitRow();
  void followTitleWidth();
  void placeItems(bool wrapped);
  int lineWidth(const std::vector<QWidget*>& items, int picker, bool labels, int edge) const;
  void placeScrollButtons();
  void scrollBy(int pixels);
  void stepToItem(bool towardsEnd);

  StreamMatrixMode mode_;
  QScrollArea* strip_;
  QWidget* row_;
  QLabel* deviceLabel_;
  QLabel* rateLabel_;
  QHBoxLayout* firstLine_;
  QHBoxLayout* secondLine_;
  DevicePicker* devicePicker_;
  // What the row was last fitted to: the width the device's title wants
  // and whether banks showed.
  int fittedTitleWidth_ = 0;
  bool fittedBanks_ = false;
  SampleRatePicker* ratePicker_;
  QLabel* bankLabel_;
  QAbstractButton* scrollLeft_;
  QAbstractButton* scrollRight_;
  bool banks_ = false;
  bool compact_ = false;
  bool wrapped_ = false;
  BankPicker* bankPicker_;
  QAbstractButton* autoPatch_;
  QAbstractButton* clearPatch_;
};

}  // namespace ardvex::ui
