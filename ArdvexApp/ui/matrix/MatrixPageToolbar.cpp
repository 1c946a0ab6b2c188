#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"

#include <algorithm>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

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

constexpr int kScrollButtonWidth = 22;
// The row's leading and trailing space, and what is left of it without
// the labels.
constexpr int kEdge = 10;
constexpr int kCompactEdge = 4;
constexpr int kWheelNotchPixels = 40;
constexpr int kSpacing = 8;
// A line of items 24 px high: 9 px above the first, 8 below each (the
// strip's hairline is the 42nd px of a one-line strip).
constexpr int kLineTop = 9;
constexpr int kLineGap = 8;
constexpr int kItemHeight = 24;

// An arrow over one edge of the strip while more of the row lies that way:
// the row fades into the pane colour under a chevron, and a press scrolls.
class StripScrollButton final : public QAbstractButton {
 public:
  StripScrollButton(bool towardsEnd, QWidget* parent) : QAbstractButton(parent), towardsEnd_(towardsEnd) {
    setAccessibleName(towardsEnd ? QStringLiteral("Scroll Toolbar Right") : QStringLiteral("Scroll Toolbar Left"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRectF r(rect());
    QLinearGradient fade(towardsEnd_ ? r.topLeft() : r.topRight(), towardsEnd_ ? r.topRight() : r.topLeft());
    fade.setColorAt(0, withAlpha(ViewPalette::background(), 0));
    fade.setColorAt(0.45, ViewPalette::background());
    painter.fillRect(r, fade);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(isDown() ? ViewPalette::accent() : ViewPalette::primaryText(), 1.6, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    const double x = towardsEnd_ ? r.right() - 8 : r.left() + 8;
    const double d = towardsEnd_ ? -4 : 4;
    const double y = r.center().y();
    painter.drawPolyline(QPolygonF{{x + d, y - 5}, {x, y}, {x + d, y + 5}});
  }

 private:
  bool towardsEnd_;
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
  auto* outer = new QVBoxLayout(this);
  // The bottom pixel stays the strip's own: the hairline under the items.
  outer->setContentsMargins(0, 0, 0, 1);
  outer->addWidget(strip_);
  strip_->setFrameShape(QFrame::NoFrame);
  // A frame, not a stop of Tab: the keys go to its pickers and buttons.
  strip_->setFocusPolicy(Qt::NoFocus);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  strip_->setWidget(row_);

  // Two lines: the device on the first, the rate and the buttons on the
  // second where the pane is too narrow for one; on one line the second
  // stays empty.
  auto* lines = new QVBoxLayout(row_);
  lines->setContentsMargins(kEdge, kLineTop, kEdge, kLineGap);
  lines->setSpacing(kLineGap);
  firstLine_ = new QHBoxLayout;
  firstLine_->setSpacing(kSpacing);
  secondLine_ = new QHBoxLayout;
  secondLine_->setSpacing(kSpacing);
  lines->addLayout(firstLine_);
  lines->addLayout(secondLine_);
  deviceLabel_ = toolbarLabel(QStringLiteral("Audio Device"), row_);
  devicePicker_ = new DevicePicker({}, bindings.audioDevice, StreamMatrixConstants::matrixAudioDevicePickerWidth, row_);
  devicePicker_->setPurpose(receive ? QStringLiteral("Output audio device used for incoming Ardvex audio.")
                                    : QStringLiteral("Input audio device used to send to other Ardvexs."));
  devicePicker_->setWidestWidth(devicePicker_->wholeTitleWidth());
  rateLabel_ = toolbarLabel(QStringLiteral("Sample Rate"), row_);
  rateLabel_->setContentsMargins(6, 0, 0, 0);
  ratePicker_ = new SampleRatePicker(sampleRateOptions(), bindings.sampleRate,
                                     StreamMatrixConstants::matrixSampleRatePickerWidth, row_);
  ratePicker_->setToolTip(
      receive ? QStringLiteral("Sample rate used for incoming audio. Ardvex runs the output device at this rate when it "
                               "can; if the device only supports another rate, Ardvex resamples at the edge — audio "
                               "still works, quality is limited by the device.")
              : QStringLiteral("Sample rate used for outgoing audio. Ardvex runs the input device at this rate when it "
                               "can; if the device only supports another rate, Ardvex resamples at the edge — audio "
                               "still works, quality is limited by the device."));
  bankLabel_ = toolbarLabel(QStringLiteral("Outputs"), row_);
  bankLabel_->setContentsMargins(6, 0, 0, 0);
  bankPicker_ = new BankPicker({}, bindings.bankStart, 116, row_);
  bankPicker_->setToolTip(QStringLiteral("Switches which range of output channels is shown in the matrix below."));
  bankLabel_->hide();
  bankPicker_->hide();

  auto* autoPatch = new FormControlButton(QStringLiteral("Auto Patch 1:1"), 24, true, row_);
  autoPatch->setFixedSize(receive ? 118 : 116, 24);
  autoPatch->setToolTip(receive ? QStringLiteral("Patch incoming channels straight across to outputs (1→1, 2→2, ...) "
                                                 "for the selected connection.")
                                : QStringLiteral("Patch local input channels straight across to Ardvex transmit "
                                                 "outputs (1→1, 2→2, ...) for the selected connection."));
  autoPatch_ = autoPatch;
  auto* clearPatch = new FormControlButton(QStringLiteral("Clear Patch"), 24, true, row_);
  clearPatch->setFixedSize(104, 24);
  clearPatch->setToolTip(receive ? QStringLiteral("Remove all incoming patches for the selected connection.")
                                 : QStringLiteral("Remove all outgoing patches for the selected connection."));
  clearPatch_ = clearPatch;
  placeItems(false);

  scrollLeft_ = new StripScrollButton(false, this);
  scrollRight_ = new StripScrollButton(true, this);
  QScrollBar* bar = strip_->horizontalScrollBar();
  QObject::connect(scrollLeft_, &QAbstractButton::clicked, this, [this] { stepToItem(false); });
  QObject::connect(scrollRight_, &QAbstractButton::clicked, this, [this] { stepToItem(true); });
  QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { placeScrollButtons(); });
  QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] { placeScrollButtons(); });
  strip_->viewport()->installEventFilter(this);

  fittedTitleWidth_ = devicePicker_->wholeTitleWidth();
  fitRow();
  // A pick changes the title at once, before the page's next record: the
  // lines follow then, so the new title never shows cut for a turn.
  devicePicker_->onTitlesChanged = [this] { followTitleWidth(); };

  QObject::connect(autoPatch_, &QAbstractButton::clicked, this, [action = bindings.onAutoPatch] { action(); });
  QObject::connect(clearPatch_, &QAbstractButton::clicked, this, [action = bindings.onClearPatch] { action(); });
}

int MatrixPageToolbar::rowMinimumWidth() const { return mode_ == StreamMatrixMode::receive ? 530 : 442; }

// The items in reading order into the two lines: all on the first, or the
// device (and the bank) on the first and the rate and the buttons on the
// second. The keys follow the same order.
void MatrixPageToolbar::placeItems(bool wrapped) {
  for (QHBoxLayout* line : {firstLine_, secondLine_}) {
    while (QLayoutItem* item = line->takeAt(0)) delete item;
  }
  const std::vector<QWidget*> device{deviceLabel_, devicePicker_, bankLabel_, bankPicker_};
  const std::vector<QWidget*> rest{rateLabel_, ratePicker_, autoPatch_, clearPatch_};
  for (QWidget* item : device) firstLine_->addWidget(item);
  for (QWidget* item : rest) (wrapped ? secondLine_ : firstLine_)->addWidget(item);
  firstLine_->addStretch(1);
  secondLine_->addStretch(1);
  // The bank follows the device on one line as on two: the rate's label
  // is after it either way.
  QWidget* previous = nullptr;
  for (QWidget* item : std::initializer_list<QWidget*>{devicePicker_, bankPicker_, ratePicker_, autoPatch_, clearPatch_}) {
    if (previous) QWidget::setTabOrder(previous, item);
    previous = item;
  }
  wrapped_ = wrapped;
  const int lines = wrapped ? 2 : 1;
  const int height = kLineTop + lines * (kItemHeight + kLineGap) + 1;
  if (height == this->height() && minimumHeight() == height) return;
  setFixedHeight(height);
  onHeightChanged();
}

// The width one line of `items` needs, spacing and edges included, with
// the device picker at `picker`.
int MatrixPageToolbar::lineWidth(const std::vector<QWidget*>& items, int picker, bool labels, int edge) const {
  int width = 2 * edge;
  int shown = 0;
  for (QWidget* item : items) {
    if (item == bankLabel_ || item == bankPicker_) {
      if (!banks_ || (item == bankLabel_ && !labels)) continue;
    }
    if (!labels && (item == deviceLabel_ || item == rateLabel_)) continue;
    // As the line's layout gives it: a fixed width wins over the hint.
    width += item == devicePicker_ ? picker
                                   : std::clamp(item->sizeHint().width(), item->minimumWidth(), item->maximumWidth());
    ++shown;
  }
  return width + std::max(0, shown - 1) * kSpacing;
}

// The row never squeezes its items. It shows them on one line with their
// labels where that fits with the device's whole title; else on two lines,
// the device's title cut short to the room of the first; narrower than
// two lines need, it drops the labels and scrolls sideways.
void MatrixPageToolbar::fitRow() {
  const int available = strip_->viewport()->width();
  const int whole = devicePicker_->wholeTitleWidth();
  const int least = StreamMatrixConstants::matrixAudioDevicePickerWidth;
  const std::vector<QWidget*> all{deviceLabel_, devicePicker_, bankLabel_, bankPicker_,
                                  rateLabel_,   ratePicker_,   autoPatch_, clearPatch_};
  const std::vector<QWidget*> first{deviceLabel_, devicePicker_, bankLabel_, bankPicker_};
  const std::vector<QWidget*> second{rateLabel_, ratePicker_, autoPatch_, clearPatch_};
  bool wrapped = false;
  bool compact = false;
  int picker = whole;
  int rowWidth = 0;
  if (available <= 0 || available >= std::max(rowMinimumWidth(), lineWidth(all, whole, true, kEdge))) {
    rowWidth = lineWidth(all, whole, true, kEdge);
  } else if (available >= lineWidth(second, least, true, kEdge) && available >= lineWidth(first, least, true, kEdge)) {
    wrapped = true;
    picker = std::min(whole, least + available - lineWidth(first, least, true, kEdge));
    rowWidth = std::max(lineWidth(first, picker, true, kEdge), lineWidth(second, least, true, kEdge));
  } else {
    compact = true;
    const int without = lineWidth(all, least, false, kCompactEdge);
    picker = std::min(whole, least + std::max(0, available - without));
    rowWidth = std::max(rowMinimumWidth(), lineWidth(all, picker, false, kCompactEdge));
  }
  if (wrapped != wrapped_) placeItems(wrapped);
  if (compact != compact_) {
    compact_ = compact;
    deviceLabel_->setVisible(!compact);
    rateLabel_->setVisible(!compact);
    const int edge = compact ? kCompactEdge : kEdge;
    row_->layout()->setContentsMargins(edge, kLineTop, edge, kLineGap);
  }
  bankLabel_->setVisible(banks_ && !compact_);
  devicePicker_->setWidestWidth(picker);
  row_->setMinimumWidth(rowWidth);
  placeScrollButtons();
}

void MatrixPageToolbar::placeScrollButtons() {
  const QScrollBar* bar = strip_->horizontalScrollBar();
  const int h = std::max(height() - 1, 0);
  scrollLeft_->setGeometry(0, 0, kScrollButtonWidth, h);
  scrollRight_->setGeometry(width() - kScrollButtonWidth, 0, kScrollButtonWidth, h);
  scrollLeft_->setVisible(bar->value() > bar->minimum());
  scrollRight_->setVisible(bar->value() < bar->maximum());
  scrollLeft_->raise();
  scrollRight_->raise();
}

// An arrow brings the first item it covers or hides whole into view beside
// it, so every item can be seen and pressed whole; with none, the end.
void MatrixPageToolbar::stepToItem(bool towardsEnd) {
  QScrollBar* bar = strip_->horizontalScrollBar();
  const int shown = strip_->viewport()->width() - kScrollButtonWidth;
  std::vector<QRect> items;
  for (QWidget* item : row_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (item->isVisibleTo(row_)) items.push_back(item->geometry());
  std::sort(items.begin(), items.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
  int target = towardsEnd ? bar->maximum() : bar->minimum();
  if (towardsEnd) {
    const auto cut = std::find_if(items.begin(), items.end(),
                                  [edge = bar->value() + shown](const QRect& r) { return r.right() >= edge; });
    if (cut != items.end()) target = cut->right() + 1 - shown;
  } else {
    const auto cut = std::find_if(items.rbegin(), items.rend(), [edge = bar->value() + kScrollButtonWidth](const QRect& r) {
      return r.left() < edge;
    });
    if (cut != items.rend()) target = cut->left() - kScrollButtonWidth;
  }
  bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
}

void MatrixPageToolbar::scrollBy(int pixels) {
  QScrollBar* bar = strip_->horizontalScrollBar();
  bar->setValue(bar->value() + pixels);
}

void MatrixPageToolbar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitRow();
}

bool MatrixPageToolbar::eventFilter(QObject* watched, QEvent* event) {
  // A row with no bar to drag and no room to show it all: the wheel, either
  // way, moves it sideways.
  // The strip's own width decides the labels, whenever it comes to change.
  if (watched == strip_->viewport() && event->type() == QEvent::Resize) fitRow();
  if (watched == strip_->viewport() && event->type() == QEvent::Wheel) {
    const QScrollBar* bar = strip_->horizontalScrollBar();
    if (bar->maximum() <= bar->minimum()) return false;
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint pixels = wheel->pixelDelta();
    const QPoint angle = wheel->angleDelta();
    const int step = !pixels.isNull() ? (pixels.x() != 0 ? pixels.x() : pixels.y())
                                      : (angle.x() != 0 ? angle.x() : angle.y()) * kWheelNotchPixels /
                                            QWheelEvent::DefaultDeltasPerStep;
    scrollBy(-step);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MatrixPageToolbar::applyConfig(const Config& config) {
  devicePicker_->setOptions(config.deviceOptions);
  ratePicker_->refresh();
  const bool banks = mode_ == StreamMatrixMode::receive && config.bankOptions.size() > 1;
  bankPicker_->setOptions(banks ? config.bankOptions : std::vector<BankPicker::Option>{});
  if (banks_ != banks) {
    banks_ = banks;
    bankPicker_->setVisible(banks);
  }
  followTitleWidth();
  autoPatch_->setEnabled(config.canAutoPatch);
  clearPatch_->setEnabled(config.canClearPatch);
  setEnabled(!config.isLocked);
}

// A new choice or new titles change the width the device's title wants,
// and the bank picker's coming or going the first line's: the lines follow.
void MatrixPageToolbar::followTitleWidth() {
  const int whole = devicePicker_->wholeTitleWidth();
  if (whole == fittedTitleWidth_ && banks_ == fittedBanks_) return;
  fittedTitleWidth_ = whole;
  fittedBanks_ = banks_;
  fitRow();
}

void MatrixPageToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ViewPalette::background());
  painter.fillRect(QRect(0, height() - 1, width(), 1), ViewPalette::hairline());
}

}  // namespace ardvex::ui
