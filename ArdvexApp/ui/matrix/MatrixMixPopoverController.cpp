/*
 * Builds a small gain panel and turns its slider and button into two callbacks. The constructor
 * makes the widgets, loadView() styles, wires and lays them out once, and configure() then fills
 * in a value without reporting it. From there a slider move goes through sliderChanged() to the
 * label and onChange, and a press goes through removeClicked() to onRemove.
 */
#include "ArdvexApp/ui/matrix/MatrixMixPopoverController.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"

namespace ardvex::ui {
namespace {

void makePlainLabel(QLabel& label, const QFont& font, const QColor& color) {
  label.setTextFormat(Qt::PlainText);
  label.setTextInteractionFlags(Qt::NoTextInteraction);
  label.setFocusPolicy(Qt::NoFocus);
  label.setAlignment(Qt::AlignCenter);
  label.setFont(font);
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

}  // namespace

MixPopoverContainerView::MixPopoverContainerView(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::ArrowCursor);
  setFixedSize(280, 140);
}

void MixPopoverContainerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintRoundedPanel(painter, QRectF(rect()), 6, ViewPalette::headerBand(), ViewPalette::hairline());
}

MatrixMixPopoverController::MatrixMixPopoverController()
    : view_(new MixPopoverContainerView()),
      valueLabel_(new QLabel(QStringLiteral("0.0 dB"), view_)),
      slider_(new QSlider(Qt::Horizontal, view_)),
      helpLabel_(new QLabel(QStringLiteral("Adjust Input Level"), view_)),
      removeButton_(new FormControlButton(QStringLiteral("Remove"), 22, false, view_)) {
  // The view becomes the controller's parent, so deleting the view deletes the controller along
  // with the child widgets it points to.
  setParent(view_);
}

// Call this before configure(): until the range is set here the slider has Qt's default of 0 to
// 99, and a negative decibel value would be clamped to 0.
MixPopoverContainerView* MatrixMixPopoverController::loadView() {
  if (loaded_) return view_;
  loaded_ = true;
  makePlainLabel(*valueLabel_, ViewFonts::system(13, QFont::Medium), ViewPalette::primaryText());
  makePlainLabel(*helpLabel_, ViewFonts::system(11, QFont::Normal), ViewPalette::mutedText());

  slider_->setRange(-24 * kSliderScale, 0);
  slider_->setTickPosition(QSlider::TicksBelow);
  slider_->setTickInterval(6 * kSliderScale);  // five marks: -24, -18, -12, -6, 0
  slider_->setSingleStep(1 * kSliderScale);
  slider_->setPageStep(6 * kSliderScale);
  slider_->setTracking(true);
  slider_->setFocusPolicy(Qt::StrongFocus);
  QObject::connect(slider_, &QSlider::valueChanged, this, &MatrixMixPopoverController::sliderChanged);

  removeButton_->setFocusPolicy(Qt::NoFocus);  // the keys stay on the slider
  QObject::connect(removeButton_, &QAbstractButton::clicked, this, &MatrixMixPopoverController::removeClicked);

  auto* column = new QVBoxLayout(view_);
  column->setContentsMargins(10, 10, 10, 12);
  column->setSpacing(0);
  column->addWidget(valueLabel_);
  column->addSpacing(6);
  auto* sliderRow = new QHBoxLayout();
  sliderRow->setContentsMargins(4, 0, 4, 0);  // 14 px from the edges
  sliderRow->addWidget(slider_);
  column->addLayout(sliderRow);
  column->addSpacing(12);
  column->addWidget(helpLabel_);
  column->addSpacing(14);
  column->addWidget(removeButton_, 0, Qt::AlignHCenter);
  // Takes the spare height, so the rows above keep their places when Remove is hidden.
  column->addStretch(1);
  return view_;
}

void MatrixMixPopoverController::configure(bool hasValue, const QString& helpText, double mix) {
  helpLabel_->setText(helpText);
  removeButton_->setHidden(!hasValue);
  const double decibels = mixToDecibels(mix);
  {
    // Without the blocker, setValue() would reach sliderChanged() and send the value just shown
    // back out through onChange, rounded to a slider step.
    const QSignalBlocker quiet(slider_);
    // Rounds to the nearest hundredth of a dB, where a plain cast would cut towards zero: -6.017
    // dB gives -602, not -601. The slider clamps what lies outside its range.
    slider_->setValue(int(std::lround(decibels * kSliderScale)));
  }
  valueLabel_->setText(decibelText(decibels));
}

void MatrixMixPopoverController::sliderChanged(int value) {
  // The cast keeps the fraction: -650 gives -6.5 dB, where integer division would give -6.
  const double decibels = double(value) / kSliderScale;
  valueLabel_->setText(decibelText(decibels));
  if (onChange) {
    // The local copy keeps the callable alive if the call destroys this controller and its
    // onChange; no member may be touched after it.
    const auto callback = onChange;  // the call may close the pop-over
    callback(decibelsToMix(decibels));
  }
}

void MatrixMixPopoverController::removeClicked() {
  if (onRemove) {
    // Copied for the same reason as in sliderChanged(): onRemove may be destroyed while it runs.
    const auto callback = onRemove;
    callback();
  }
}

}  // namespace ardvex::ui
