#pragma once

#include <functional>

#include <QString>
#include <QWidget>

namespace ardvex::ui {

class ChannelLabelsPanelView;
class FormControlButton;

// The middle pane of the Receive and Transmit pages: a card with a 6 px
// corner radius, a title bar ("Channels") and the channel-labels panel
// below it. On the Receive page the title bar carries "Name from Source",
// which runs the page's import callback. The split view sets the title,
// the title bar's height, the callback and the button's visibility on
// every update; each setter lays out and repaints. GUI thread only.
class ChannelLabelsCardView : public QWidget {
 public:
  static constexpr double kTitleLeftInset = 10;
  static constexpr double kTitleButtonGap = 10;
  static constexpr double kImportButtonWidth = 160;
  static constexpr double kImportButtonHeight = 24;
  static constexpr double kTitleWidthBesideButton = 122;

  explicit ChannelLabelsCardView(QWidget* parent = nullptr);

  ChannelLabelsPanelView& labelsPanel() { return *labelsPanel_; }
  FormControlButton& importButton() { return *importButton_; }

  void setTitle(const QString& title);
  const QString& title() const { return title_; }
  void setToolbarHeight(double height);
  double toolbarHeight() const { return toolbarHeight_; }
  // None: the button does nothing.
  void setOnImportFromSource(std::function<void()> callback);
  void setImportButtonShown(bool shown);
  bool isImportButtonShown() const { return importShown_; }

  // The title's rectangle: beside the button when shown, else the bar's
  // width less the insets; empty (nothing drawn) when that is 0 or less.
  QRectF titleRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutCard();

  ChannelLabelsPanelView* labelsPanel_;
  FormControlButton* importButton_;
  QString title_;
  double toolbarHeight_ = 42;
  std::function<void()> onImportFromSource_;
  bool importShown_ = false;
};

}  // namespace ardvex::ui
