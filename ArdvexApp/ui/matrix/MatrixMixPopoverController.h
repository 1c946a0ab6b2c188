#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QWidget>

class QLabel;
class QAbstractButton;
class QSlider;

namespace ardvex::ui {

// The gain pop-over's root view, 280 x 140: a rounded header-band panel,
// the arrow cursor over all of it.
class MixPopoverContainerView : public QWidget {
 public:
  explicit MixPopoverContainerView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The matrix's gain pop-over: a decibel slider, its value label, a help
// line and a Remove button. It knows nothing of cells, modes or the state
// object: the matrix configures it and wires its two callbacks. The slider
// runs -24 ... 0 dB in hundredths (ticks every 6 dB below the track,
// tracking on; arrows step 1 dB, Page Up/Down 6 dB), and its left end is
// 10 x 10^-1.2 = 0.631 on the mix scale, never silence: removal is the
// button's. The controller belongs to its view (deleted with it).
// GUI thread.
class MatrixMixPopoverController : public QObject {
 public:
  MatrixMixPopoverController();

  // Builds the layout once and returns the view (which owns the controller).
  MixPopoverContainerView* loadView();
  MixPopoverContainerView* view() const { return view_; }

  // Help text, Remove shown only with a value, the slider and its label at
  // the mix's decibels (a mix of 0 or less, or below -24 dB, at the left
  // end). Calls no callback.
  void configure(bool hasValue, const QString& helpText, double mix);

  QLabel* valueLabel() const { return valueLabel_; }
  QSlider* slider() const { return slider_; }
  QLabel* helpLabel() const { return helpLabel_; }
  QAbstractButton* removeButton() const { return removeButton_; }

  // Every slider movement: the new mix value. Unset: only the label moves.
  std::function<void(double)> onChange;
  std::function<void()> onRemove;

  static constexpr int kSliderScale = 100;  // slider units per dB

 private:
  void sliderChanged(int value);
  void removeClicked();

  MixPopoverContainerView* view_;
  QLabel* valueLabel_;
  QSlider* slider_;
  QLabel* helpLabel_;
  QAbstractButton* removeButton_;
  bool loaded_ = false;
};

}  // namespace ardvex::ui
