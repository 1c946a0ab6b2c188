/*
 * Keeps the main window's size and position usable across runs and screens. The constructor
 * applies a provisional geometry, whenFramed() waits until the decorations can be measured, and
 * fitToScreen() works out the final frame. Only from then on does saveFrame(), called from move
 * and resize events, write to the settings. Close requests are refused and turned into hiding or
 * minimising. A wish to hide the taskbar entry is remembered and applied once a native window
 * exists.
 */
#include "ArdvexApp/ui/shell/MainWindow.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>

#include "ArdvexApp/ui/shell/MainWindowFit.h"
#include "platform/settings/SettingsStore.h"

namespace ardvex::ui {
namespace {

// How long the fit waits for the window manager to frame the window.
constexpr int kFramePollMilliseconds = 20;
// The first check is immediate, so 50 checks mean 49 waits of 20 ms, about one second, before the
// fit goes ahead without a frame.
constexpr int kFramePolls = 50;

std::vector<QRectF> visibleFrames() {
  std::vector<QRectF> frames;
  for (QScreen* screen : QGuiApplication::screens()) frames.emplace_back(screen->availableGeometry());
  return frames;
}

std::optional<QRectF> primaryVisibleFrame() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) return QRectF(screen->availableGeometry());
  return std::nullopt;
}

// A stored frame counts only if all four numbers are there and both sizes are positive. Negative x
// or y is accepted, since a screen may lie left of or above the primary one.
std::optional<QRectF> readFrame(const platform::SettingsStore& settings) {
  auto value = settings.jsonValue(MainWindow::kFrameKey);
  if (!value || !value->is_object()) return std::nullopt;
  for (const char* key : {"x", "y", "width", "height"}) {
    if (!value->contains(key) || !(*value)[key].is_number()) return std::nullopt;
  }
  const QRectF frame((*value)["x"].get<double>(), (*value)["y"].get<double>(), (*value)["width"].get<double>(),
                     (*value)["height"].get<double>());
  if (!(frame.width() > 0) || !(frame.height() > 0)) return std::nullopt;
  return frame;
}

// Wayland does not let a client choose its window's position. The prefix match also covers names
// such as wayland-egl.
bool placesWindowsItself() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace

MainWindow::MainWindow(QWidget* content, platform::SettingsStore& settings) : settings_(settings), content_(content) {
  setWindowTitle(QLatin1String(kTitle));
  const auto smallest = MainWindowFit::smallestVisibleScreenSize(visibleFrames(), primaryVisibleFrame());
  const QSizeF minimum = MainWindowFit::minimumViewSize(smallest);
  content->setMinimumSize(minimum.toSize());
  // At or above its minimum the window shows the content whole and the
  // bars stay away; below it (where the window system ignores the minimum)
  // the content scrolls instead of being cut off out of reach.
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The content grows with the viewport but not below its minimum size; under that the scroll bars
  // appear.
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(content);
  setCentralWidget(scroll);
  const auto primary = primaryVisibleFrame();
  resize(MainWindowFit::initialContentSize(primary ? std::optional<QSizeF>(primary->size()) : std::nullopt, smallest)
             .toSize());
  restoredFrame_ = readFrame(settings_);
  // Until the fit has run, the margins are guesses: place the restored
  // content where it was, give or take the decorations.
  if (restoredFrame_) setGeometry(restoredFrame_->toAlignedRect());
}

// With the frame's top at 100 and the content's at 130, the top margin is 30. All margins are zero
// while the window has no decorations.
QMarginsF MainWindow::frameMarginsNow() const {
  const QRect frame = frameGeometry();
  const QRect inner = geometry();
  return QMarginsF(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                   frame.bottom() - inner.bottom());
}

void MainWindow::whenFramed(std::function<void()> then) {
  auto polls = std::make_shared<int>(0);
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, polls, check, then = std::move(then)] {
    // The offscreen platform and Wayland are not waited for, so there the callback runs on the
    // first check, inside whenFramed().
    const bool framed = !frameMarginsNow().isNull() || QGuiApplication::platformName() == QLatin1String("offscreen") ||
                        placesWindowsItself();
    if (framed || ++*polls >= kFramePolls) {
      then();
      *check = nullptr;  // breaks the cycle
      // Clearing the function above destroyed this closure, so nothing it captured may be used
      // from here on.
      return;
    }
    QTimer::singleShot(kFramePollMilliseconds, this, [check] {
      if (*check) (*check)();
    });
  };
  (*check)();
}

void MainWindow::fitToScreen() {
  // Set even when the window is minimised and the fit is skipped, so that later moves and resizes
  // are saved.
  fitted_ = true;
  if (isMinimized()) return;
  const auto frames = visibleFrames();
  // The stored frame is preferred because the constructor applied it as content geometry, which
  // leaves the actual frame off by the decorations.
  const QRectF current = restoredFrame_.value_or(QRectF(frameGeometry()));
  QScreen* screen = this->screen();
  if (screen == nullptr) {
    const auto index = MainWindowFit::screenIndexFor(current, frames);
    if (!index) return;
    // The index is valid here because visibleFrames() lists the screens in this same order.
    screen = QGuiApplication::screens().at(qsizetype(*index));
  }
  const QRectF visible(screen->availableGeometry());
  const QMarginsF margins = frameMarginsNow();
  // A missing version reads as 0, and both 0 and 1 count as a first layout.
  const bool firstLayout = settings_.integerValue(kLayoutVersionKey).value_or(0) <= 1;
  const auto fit = MainWindowFit::fit(current, visible, margins, firstLayout);
  if (firstLayout) settings_.setValue(kLayoutVersionKey, kLayoutVersion);
  // The content's minimum below the menu bar, within the screen.
  QSizeF minimum = fit.minimumContentSize;
  // menuBar() would create a bar if there were none; menuWidget() only looks.
  if (QMenuBar* bar = menuWidget() ? qobject_cast<QMenuBar*>(menuWidget()) : nullptr) {
    // A content minimum of 600 plus a 24 pixel bar asks for 624, but a 640 pixel screen with a 30
    // pixel title bar leaves 610, so 610 is used.
    minimum.setHeight(std::min(minimum.height() + bar->sizeHint().height(),
                               visible.height() - margins.top() - margins.bottom()));
  }
  setMinimumSize(minimum.toSize());
  restoredFrame_.reset();
  if (fit.frame == QRectF(frameGeometry())) return;
  // setGeometry() and resize() take the content without decorations, while the fit and the stored
  // value describe the outer frame.
  const QRect content = fit.frame.marginsRemoved(margins).toRect();
  if (placesWindowsItself()) {
    resize(content.size());
  } else {
    setGeometry(content);
  }
  saveFrame();
}

void MainWindow::saveFrame() {
  // Provisional geometry from before the fit is not stored, and a minimised, maximised or
  // full-screen window leaves the last normal frame in place.
  if (!fitted_ || isMinimized() || isMaximized() || isFullScreen()) return;
  const QRect frame = frameGeometry();
  settings_.setValue(kFrameKey, nlohmann::json{{"x", frame.x()}, {"y", frame.y()}, {"width", frame.width()},
                                               {"height", frame.height()}});
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (hidesOnClose_) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (isVisible()) saveFrame();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (isVisible()) saveFrame();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The window manager reads the taskbar state when the window maps.
  if (!taskbarEntryVisible_) QTimer::singleShot(0, this, [this] { applySkipTaskbar(); });
}

bool MainWindow::setTaskbarEntryVisible(bool visible) {
  // On refusal the remembered wish stays unchanged.
  if (!canHideTaskbarEntry()) return false;
  taskbarEntryVisible_ = visible;
  applySkipTaskbar();
  return true;
}

void MainWindow::applySkipTaskbar() {
  // Before the native window exists the wish just stays in taskbarEntryVisible_, and showEvent()
  // tries again.
  if (windowHandle() == nullptr || !skipTaskbar_) return;
  // The handler takes "skip", the opposite of visible.
  skipTaskbar_(windowHandle()->winId(), !taskbarEntryVisible_);
}

}  // namespace ardvex::ui
