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
// bank), "Auto Patch 1:1" and "Clear Patch". It scrolls sideways, without
// bars, where the pane is narrower than its row. It holds no state: the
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

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fitRow();

  StreamMatrixMode mode_;
  QScrollArea* strip_;
  QWidget* row_;
  DevicePicker* devicePicker_;
  SampleRatePicker* ratePicker_;
  QLabel* bankLabel_;
  BankPicker* bankPicker_;
  QAbstractButton* autoPatch_;
  QAbstractButton* clearPatch_;
};

}  // namespace ardvex::ui
