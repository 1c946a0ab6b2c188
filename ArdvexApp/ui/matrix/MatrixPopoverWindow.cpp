/*
 * Places a content widget in a window next to an anchor rectangle, flipping to the opposite side
 * when the preferred one lacks room. Set the exempt widget before showing, because the show picks
 * the host window from it. Showing installs the application-wide event filter, and the Escape,
 * outside press and host move paths all end in closePopover. Closing is final: once closed_ is
 * set, a later show does nothing.
 */
#include "ArdvexApp/ui/matrix/MatrixPopoverWindow.h"

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>


namespace ardvex::ui {
namespace {

constexpr int kGap = 4;           // between the anchor and the pop-over
constexpr int kScreenMargin = 4;  // kept inside the visible frame

// The far edge is limited first and the near edge last, so a frame larger than the screen keeps
// its top left corner in view. With a 1920 px wide area at x 0 and a 170 px frame, x ends between
// 4 and 1746.
QRect keptInside(QRect frame, QRect visible) {
  const int right = visible.x() + visible.width() - frame.width() - kScreenMargin;
  const int bottom = visible.y() + visible.height() - frame.height() - kScreenMargin;
  frame.moveLeft(std::max(std::min(frame.x(), right), visible.x() + kScreenMargin));
  frame.moveTop(std::max(std::min(frame.y(), bottom), visible.y() + kScreenMargin));
  return frame;
}

}  // namespace

MatrixPopoverWindow::MatrixPopoverWindow(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), content_(content) {
  // The content paints its own rounded chrome; the corners stay clear.
  setAttribute(Qt::WA_TranslucentBackground);
  content_->setParent(this);
  // A size the content already has wins over its hint, so content should be sized before it is
  // handed over.
  const QSize size = content_->size().isValid() && !content_->size().isEmpty() ? content_->size()
                                                                                 : content_->sizeHint();
  content_->setGeometry(0, 0, size.width(), size.height());
  resize(size);
}

MatrixPopoverWindow::~MatrixPopoverWindow() {
  if (qApp) qApp->removeEventFilter(this);
}

// QRect::bottom() is the last row inside the rectangle, hence the 1. An anchor covering rows 100
// to 123 puts the frame's top at 128, or its bottom at 95 when flipped, with four clear rows
// either way.
QRect MatrixPopoverWindow::frameBelow(QRect anchor, QSize size, QRect visible) {
  QRect frame(QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 1 + kGap), size);
  if (frame.bottom() > visible.bottom() - kScreenMargin) frame.moveBottom(anchor.top() - 1 - kGap);
  return keptInside(frame, visible);
}

QRect MatrixPopoverWindow::frameBeside(QRect anchor, QSize size, QRect visible) {
  QRect frame(QPoint(anchor.right() + 1 + kGap, anchor.center().y() - size.height() / 2), size);
  if (frame.right() > visible.right() - kScreenMargin) frame.moveRight(anchor.left() - 1 - kGap);
  return keptInside(frame, visible);
}

QRect MatrixPopoverWindow::visibleArea(QRect anchor) const {
  const QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all, a huge area around the anchor keeps the flip and the clamping from
  // taking effect.
  return screen ? screen->availableGeometry() : QRect(anchor.topLeft() - QPoint(10000, 10000), QSize(20000, 20000));
}

void MatrixPopoverWindow::showBelow(QRect anchor) { showAt(frameBelow(anchor, size(), visibleArea(anchor))); }

void MatrixPopoverWindow::showBeside(QRect anchor) {
  showAt(frameBeside(anchor, size(), visibleArea(anchor)));
}

void MatrixPopoverWindow::showAt(QRect frame) {
  if (closed_) return;
  // Read before activateWindow, after which the active window could be this pop-over.
  hostWindow_ = exempt_ ? exempt_->window() : QApplication::activeWindow();
  setGeometry(frame);
  show();
  activateWindow();  // the slider takes the arrows and Page keys
  qApp->installEventFilter(this);
}

void MatrixPopoverWindow::closePopover() {
  if (closed_) return;
  // Set before hiding and before the callback, so a nested call returns at once and onClose cannot
  // run twice.
  closed_ = true;
  qApp->removeEventFilter(this);
  // Hiding gives up the activation, so it has to be read first.
  const bool wasActive = isActiveWindow();
  hide();
  // Back to the page when the pop-over had the keys (Escape, Remove).
  if (wasActive && hostWindow_) hostWindow_->activateWindow();
  // Later: Remove closes the window from inside its own click.
  deleteLater();
  // Moved to a local so that the callback may replace onClose while it runs.
  const auto callback = std::move(onClose);
  onClose = [] {};
  if (callback) callback();
}

bool MatrixPopoverWindow::isExemptPress(const QPointF& globalPosition) const {
  if (!exempt_) return false;
  const QWidget* target = QApplication::widgetAt(globalPosition.toPoint());
  return target && (target == exempt_ || exempt_->isAncestorOf(target));
}

bool MatrixPopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  if (closed_) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        closePopover();
        return true;
      }
      return false;
    case QEvent::MouseButtonPress: {
      // Seen once per press, as its window receives it; the press goes on.
      if (!watched->isWindowType() || watched == windowHandle()) return false;
      const auto* press = static_cast<QMouseEvent*>(event);
      if (press->button() != Qt::LeftButton && press->button() != Qt::RightButton) return false;
      if (!isExemptPress(press->globalPosition())) closePopover();
      return false;
    }
    case QEvent::Move:
    case QEvent::Resize:
      if (hostWindow_ && watched == hostWindow_) {
        // The close waits for the event loop, so the host finishes its own move or resize first. A
        // drag can queue several of these; closed_ makes the later ones harmless.
        QPointer<MatrixPopoverWindow> self(this);
        QTimer::singleShot(0, this, [self] {
          if (self) self->closePopover();
        });
      }
      return false;
    default:
      return false;
  }
}

}  // namespace ardvex::ui
