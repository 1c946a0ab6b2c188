#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {

QLabel* toolbarLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(ViewFonts::title());
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, ViewPalette::toolbarText());
  label->setPalette(colours);
  return label;
}

// The strip's row paints the pane colour under its items.
class ToolbarRow final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ViewPalette::background()); }
};

}  // namespace

std::vector<devices::CoreAudioDeviceInfo> pageAudioDevices(const std::vector<devices::CoreAudioDeviceInfo>& devices,
                                                           StreamMatrixMode mode) {
  std::vector<devices::CoreAudioDeviceInfo> offered;
  for (const auto& device : devices) {
    const int64_t channels = mode == StreamMatrixMode::receive ? device.outputChannels : device.inputChannels;
    if (channels > 0) offered.push_back(device);
  }
  return offered;
}

std::vector<DevicePicker::Option> audioDeviceOptions(const std::vector<devices::CoreAudioDeviceInfo>& devices,
                                                     StreamMatrixMode mode) {
  std::vector<DevicePicker::Option> options{{std::nullopt, QStringLiteral("Please Select")}};
  for (const auto& device : pageAudioDevices(devices, mode))
    options.push_back({device.id, QString::fromStdString(device.channelSummary())});
  return options;
}

std::vector<SampleRatePicker::Option> sampleRateOptions() {
  return {{app::ConnectSampleRate::rate44100, QStringLiteral("44.1 kHz")},
          {app::ConnectSampleRate::rate48000, QStringLiteral("48 kHz")},
          {app::ConnectSampleRate::rate96000, QStringLiteral("96 kHz")}};
}

MatrixPageToolbar::MatrixPageToolbar(StreamMatrixMode mode, Bindings bindings, QWidget* parent)
    : QWidget(parent), mode_(mode), strip_(new QScrollArea(this)), row_(new ToolbarRow) {
  const bool receive = mode == StreamMatrixMode::receive;
  setFixedHeight(static_cast<int>(StreamMatrixConstants::receiveMatrixToolbarHeight));
  auto* outer = new QVBoxLayout(this);
  // The bottom pixel stays the strip's own: the hairline under the items.
  outer->setContentsMargins(0, 0, 0, 1);
  outer->addWidget(strip_);
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  strip_->setWidget(row_);

  auto* items = new QHBoxLayout(row_);
  items->setContentsMargins(10, 0, 10, 0);
  items->setSpacing(8);
  items->addWidget(toolbarLabel(QStringLiteral("Audio Device"), row_));
  devicePicker_ = new DevicePicker({}, bindings.audioDevice, StreamMatrixConstants::matrixAudioDevicePickerWidth, row_);
  devicePicker_->setToolTip(receive ? QStringLiteral("Output audio device used for incoming Ardvex audio.")
                                    : QStringLiteral("Input audio device used to send to other Ardvexs."));
  items->addWidget(devicePicker_);
  items->addSpacing(6);
  items->addWidget(toolbarLabel(QStringLiteral("Sample Rate"), row_));
  ratePicker_ = new SampleRatePicker(sampleRateOptions(), bindings.sampleRate,
                                     StreamMatrixConstants::matrixSampleRatePickerWidth, row_);
  ratePicker_->setToolTip(
      receive ? QStringLiteral("Sample rate used for incoming audio. Ardvex runs the output device at this rate when it "
                               "can; if the device only supports another rate, Ardvex resamples at the edge — audio "
                               "still works, quality is limited by the device.")
              : QStringLiteral("Sample rate used for outgoing audio. Ardvex runs the input device at this rate when it "
                               "can; if the device only supports another rate, Ardvex resamples at the edge — audio "
                               "still works, quality is limited by the device."));
  items->addWidget(ratePicker_);
  items->addSpacing(6);
  bankLabel_ = toolbarLabel(QStringLiteral("Outputs"), row_);
  items->addWidget(bankLabel_);
  bankPicker_ = new BankPicker({}, bindings.bankStart, 116, row_);
  bankPicker_->setToolTip(QStringLiteral("Switches which range of output channels is shown in the matrix below."));
  items->addWidget(bankPicker_);
  bankLabel_->hide();
  bankPicker_->hide();

  auto* autoPatch = new FormControlButton(QStringLiteral("Auto Patch 1:1"), 24, true, row_);
  autoPatch->setFixedSize(receive ? 118 : 116, 24);
  autoPatch->setToolTip(receive ? QStringLiteral("Patch incoming channels straight across to outputs (1→1, 2→2, ...) "
                                                 "for the selected connection.")
                                : QStringLiteral("Patch local input channels straight across to Ardvex transmit "
                                                 "outputs (1→1, 2→2, ...) for the selected connection."));
  autoPatch_ = autoPatch;
  items->addWidget(autoPatch_);
  auto* clearPatch = new FormControlButton(QStringLiteral("Clear Patch"), 24, true, row_);
  clearPatch->setFixedSize(104, 24);
  clearPatch->setToolTip(receive ? QStringLiteral("Remove all incoming patches for the selected connection.")
                                 : QStringLiteral("Remove all outgoing patches for the selected connection."));
  clearPatch_ = clearPatch;
  items->addWidget(clearPatch_);
  items->addStretch(1);

  fitRow();

  QObject::connect(autoPatch_, &QAbstractButton::clicked, this, [action = bindings.onAutoPatch] { action(); });
  QObject::connect(clearPatch_, &QAbstractButton::clicked, this, [action = bindings.onClearPatch] { action(); });
}

int MatrixPageToolbar::rowMinimumWidth() const { return mode_ == StreamMatrixMode::receive ? 530 : 442; }

// The row never squeezes its items: below its least width (or what its
// items take in this font, when that is more) the strip scrolls instead.
void MatrixPageToolbar::fitRow() {
  row_->setMinimumWidth(std::max(rowMinimumWidth(), row_->layout()->minimumSize().width()));
}

void MatrixPageToolbar::applyConfig(const Config& config) {
  devicePicker_->setOptions(config.deviceOptions);
  ratePicker_->refresh();
  const bool banks = mode_ == StreamMatrixMode::receive && config.bankOptions.size() > 1;
  bankPicker_->setOptions(banks ? config.bankOptions : std::vector<BankPicker::Option>{});
  if (bankPicker_->isVisibleTo(row_) != banks) {
    bankLabel_->setVisible(banks);
    bankPicker_->setVisible(banks);
    fitRow();
  }
  autoPatch_->setEnabled(config.canAutoPatch);
  clearPatch_->setEnabled(config.canClearPatch);
  setEnabled(!config.isLocked);
}

void MatrixPageToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ViewPalette::background());
  painter.fillRect(QRect(0, height() - 1, width(), 1), ViewPalette::hairline());
}

}  // namespace ardvex::ui
