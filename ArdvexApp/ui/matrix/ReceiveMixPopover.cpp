/*
 * Shows the current mix of one crosspoint as a highlighted preset and writes a clicked preset back
 * to the state. The state holds the value: refresh copies it into mix_ and the buttons, both on
 * the state's change signal and after a choice. A click runs choose, which writes, refreshes and
 * then calls the owner, in that order. The opening function wraps the widget in a pop-over window,
 * which takes over its ownership and lifetime.
 */
#include "ArdvexApp/ui/matrix/ReceiveMixPopover.h"

#include <cmath>

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"

namespace ardvex::ui {
namespace {

// One preset: its value on an accent pill when it is the current mix.
class PresetButton : public QAbstractButton {
 public:
  // The label keeps one decimal, so 3 reads "3.0". The button is not checkable: a click never
  // changes its look by itself, only setSelected does, which keeps the highlight tied to the
  // state's value.
  PresetButton(double value, QWidget* parent) : QAbstractButton(parent) {
    setText(QString::asprintf("%.1f", value));
    setFixedSize(38, 22);
    setFont(ViewFonts::monospaced(11));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setCheckable(false);
  }
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
  }
  bool isSelected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(ViewPalette::accent());
      painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }
    painter.setPen(selected_ ? ViewPalette::background() : ViewPalette::primaryText());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool selected_ = false;
};

}  // namespace

std::string ReceiveMixEditor::id() const {
  return connectionID.uuidString() + ":" + std::to_string(receiveChannel) + "->" + std::to_string(outputChannel);
}

// Presets lie 1 apart, so at most one matches. A mix of 3.04 selects 3.0, while 3.5 selects none.
bool ReceiveMixPopover::isPresetSelected(double mix, double preset) { return std::abs(mix - preset) < 0.05; }

// The state is kept by reference and must outlive the pop-over; the editor is copied.
ReceiveMixPopover::ReceiveMixPopover(app::BridgeAppState& state, ReceiveMixEditor editor,
                                     std::function<void()> onSelect, QWidget* parent)
    : QWidget(parent), state_(state), editor_(editor), onSelect_(std::move(onSelect)), title_(new QLabel(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  title_->setTextFormat(Qt::PlainText);
  title_->setText(QString::asprintf("RX %lld -> OUT %lld", static_cast<long long>(editor.receiveChannel),
                                    static_cast<long long>(editor.outputChannel)));
  title_->setFont(ViewFonts::monoBody());
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, ViewPalette::mutedText());
  title_->setPalette(palette);
  // The bottom margin leaves room between the text and the rule that paintEvent draws along the
  // label's last row.
  title_->setContentsMargins(6, 0, 6, 4);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title_);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(3);
  grid->setVerticalSpacing(3);
  // Filled row by row: index 10, the last preset, lands in row 2, column 2. presets_ keeps the
  // order of kPresets, which refresh relies on to pair them by index.
  for (size_t i = 0; i < kPresets.size(); ++i) {
    auto* button = new PresetButton(kPresets[i], this);
    const double preset = kPresets[i];
    QObject::connect(button, &QAbstractButton::clicked, this, [this, preset] { choose(preset); });
    grid->addWidget(button, int(i / 4), int(i % 4), Qt::AlignCenter);
    presets_.push_back(button);
  }
  column->addLayout(grid);
  // With this as the context object, the connection ends when the pop-over is destroyed.
  QObject::connect(&state_, &app::BridgeAppStateFields::receiveCrosspointsChanged, this, [this] { refresh(); });
  refresh();
  // Gives the widget its final size now, since MatrixPopoverWindow reads the content's size when
  // it adopts it.
  adjustSize();
}

void ReceiveMixPopover::refresh() {
  mix_ = state_.receiveMixValue(editor_.connectionID, editor_.receiveChannel, editor_.outputChannel);
  for (size_t i = 0; i < presets_.size(); ++i) {
    // The cast holds because the constructor puts nothing but PresetButton objects into presets_.
    static_cast<PresetButton*>(presets_[i])->setSelected(isPresetSelected(mix_, kPresets[i]));
  }
}

void ReceiveMixPopover::choose(double preset) {
  state_.setReceiveMix(editor_.connectionID, editor_.receiveChannel, editor_.outputChannel, preset);
  refresh();
  const auto onSelect = onSelect_;  // the call may close and delete this pop-over
  if (onSelect) onSelect();
}

void ReceiveMixPopover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half pixel inset centres the 1 px outline on the pixels, so it stays sharp and is not cut
  // off at the widget's edge.
  const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.85f), 1));
  painter.setBrush(ViewPalette::headerBand());
  painter.drawRoundedRect(bounds, 6, 6);
  // The title's rule, full width along its bottom edge.
  const QRect title = title_->geometry();
  painter.fillRect(QRectF(title.left(), title.bottom(), title.width(), 1), QColor::fromRgbF(1, 1, 1, 0.1f));
}

// Set onClose before showing, so that no close can go unreported. The window deletes itself after
// closing, so the caller must drop the returned pointer when onClose runs. No exempt widget is set
// here: the host is whichever window is active at the call, and a press on the pane closes the
// pop-over.
MatrixPopoverWindow* openReceiveMixPopover(app::BridgeAppState& state, const ReceiveMixEditor& editor, QWidget& pane,
                                           std::function<void()> onSelect, std::function<void()> onClose) {
  auto* content = new ReceiveMixPopover(state, editor, std::move(onSelect));
  auto* window = new MatrixPopoverWindow(content);
  window->onClose = std::move(onClose);
  window->showBeside(QRect(pane.mapToGlobal(QPoint(0, 0)), pane.size()));
  return window;
}

}  // namespace ardvex::ui
