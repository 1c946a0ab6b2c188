#pragma once

#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;

namespace ardvex::ui {

// The strip above the page header while capture is denied: the crossed-out
// microphone, the text (wrapping, never cut) and "Open Settings" at the
// trailing end, at least 8 px from the text.
class MicrophoneDeniedBanner : public QWidget {
 public:
  explicit MicrophoneDeniedBanner(std::function<void()> openSettings, QWidget* parent = nullptr);

  QLabel& textLabel() { return *text_; }
  QPushButton& openSettingsButton() { return *button_; }

  // Tall enough for the text wrapped at what `width` leaves it.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int textWidth(int width) const;

  QWidget* icon_;
  QLabel* text_;
  QPushButton* button_;
};

}  // namespace ardvex::ui
