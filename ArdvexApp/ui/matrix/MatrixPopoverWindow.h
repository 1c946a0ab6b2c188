#pragma once

#include <functional>

#include <QPointer>
#include <QRect>
#include <QWidget>

namespace ardvex::ui {

// The pages' pop-over: a frameless tool window holding one content widget,
// activated when shown so that its controls take the keys (a slider's
// arrows). A Qt::Popup is not used: it would grab the pointer and eat the
// press that closes it. Instead, while open, an application event filter
// closes it on Escape (swallowed), on a left or right press in any other
// window (still delivered: the click that closes it also acts), and when
// the host window moves or resizes. Presses on the exempt widget are left
// to that widget, which decides (the matrix closes, moves or keeps its
// pop-over by the cell). Closing runs `onClose` once and deletes the
// window on the next turn. GUI thread.
class MatrixPopoverWindow : public QWidget {
 public:
  explicit MatrixPopoverWindow(QWidget* content);  // adopts `content`
  ~MatrixPopoverWindow() override;

  void setExemptWidget(QWidget* widget) { exempt_ = widget; }
  // Below the anchor (global coordinates), centred on it; above it when it
  // would pass the screen's visible bottom.
  void showBelow(QRect anchor);
  // Right of the anchor, centred on it; left of it at the screen's edge.
  void showBeside(QRect anchor);
  void closePopover();
  bool isClosed() const { return closed_; }
  QWidget* content() const { return content_; }

  std::function<void()> onClose = [] {};

  static QRect frameBelow(QRect anchor, QSize size, QRect visible);
  static QRect frameBeside(QRect anchor, QSize size, QRect visible);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showAt(QRect frame);
  QRect visibleArea(QRect anchor) const;
  bool isExemptPress(const QPointF& globalPosition) const;

  QWidget* content_;
  QPointer<QWidget> exempt_;
  QPointer<QWidget> hostWindow_;
  bool closed_ = false;
};

}  // namespace ardvex::ui
