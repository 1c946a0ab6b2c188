/*
 * Shows one of several titled numbers and lets the user pick another by mouse or keyboard. Options
 * are mirrored into the actions of a QMenu, which supply the title shown even when the menu itself
 * is not the list that opens. Up to 12 options open that menu; more open a separate scrolling
 * window, which an application-wide event filter feeds with keys and closes. Picks from either
 * list and arrow steps on the closed control meet in `chooseValue`, which stores the value and
 * then reports it.
 */
#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>

#include "ArdvexApp/ui/controls/ArdvexPopupMenuContainerView.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"
#include "ArdvexApp/ui/controls/ControlFaces.h"
#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {
// The tolerance for values a host writes: a change of at most this much counts as no change, so a
// refresh with 1.004 after 1.000 rebuilds and reselects nothing.
constexpr double kResyncThreshold = 0.005;
// As this equals `kVisibleRows`, a list opened by `openChoices` in its own window has at least 13
// options and so always has something to scroll.
constexpr int kMaxMenuOptions = 12;
constexpr int kRowHeight = 24;
constexpr int kVisibleRows = 12;
constexpr int kMinListWidth = 118;
constexpr int kGap = 3;
constexpr int kScreenMargin = 4;
constexpr int kTitleInset = 8;     // left of the title
constexpr int kChevronSpace = 20;  // right of the title, the chevron in it
}  // namespace

ArdvexPopupControl::ArdvexPopupControl(QWidget* parent) : QWidget(parent), menu_(new QMenu(this)) {
  setFont(ViewFonts::body());
  setAttribute(Qt::WA_Hover);
  // Tab reaches the control but a click does not focus it, so opening the choices by mouse leaves
  // the focus where it was.
  setFocusPolicy(Qt::TabFocus);
  updateHoverCursor(*this);
}

ArdvexPopupControl::~ArdvexPopupControl() {
  // An open list closes with its control; its window has no parent.
  closeScrollingMenu();
}

// Order counts: the same options in another order do not match. Titles must be equal, values only
// within the tolerance.
bool ArdvexPopupControl::optionsMatch(const std::vector<Option>& a, const std::vector<Option>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].title != b[i].title || std::abs(a[i].value - b[i].value) > kResyncThreshold) return false;
  }
  return true;
}

void ArdvexPopupControl::setOptions(std::vector<Option> options) {
  // Compared before the move below overwrites the old list. An unchanged list keeps its actions,
  // so a page that refreshes while the menu is open does not clear it under the user.
  const bool same = optionsMatch(options_, options);
  options_ = std::move(options);
  if (!same) {
    rebuildItems();
    updateGeometry();
  }
}

// Stores without calling `onSelect`, so a host can write the value back from its own callback
// without starting a loop.
void ArdvexPopupControl::setSelectedValue(double value) {
  const double previous = selectedValue_;
  selectedValue_ = value;
  if (std::abs(value - previous) > kResyncThreshold) syncSelectedItem();
}

void ArdvexPopupControl::rebuildItems() {
  menu_->clear();
  for (const Option& option : options_) {
    // addAction always appends: two options with one title stay two items.
    QAction* action = menu_->addAction(option.title);
    action->setData(option.value);
    action->setCheckable(true);
    QObject::connect(action, &QAction::triggered, this, [this, action] { itemActionFired(action); });
  }
  syncSelectedItem();
}

// Finds the item for the stored value; the first match wins. With no match the first item is shown
// while `selectedValue_` stays as it is: options 1, 2, 4 and value 3 give item 0 and still 3.
// Without options the index is -1 and the title empty.
void ArdvexPopupControl::syncSelectedItem() {
  if (options_.empty()) {
    selectedItem_ = -1;
    update();
    return;
  }
  const QList<QAction*> actions = menu_->actions();
  selectedItem_ = 0;
  for (int i = 0; i < actions.size(); ++i) {
    bool isNumber = false;
    const double value = actions[i]->data().toDouble(&isNumber);
    if (isNumber && std::abs(value - selectedValue_) < kSameChoice) {
      selectedItem_ = i;
      break;
    }
  }
  // The menu marks what the control shows.
  for (int i = 0; i < actions.size(); ++i) actions[i]->setChecked(i == selectedItem_);
  update();
}

QString ArdvexPopupControl::currentTitle() const {
  const QList<QAction*> actions = menu_->actions();
  if (selectedItem_ < 0 || selectedItem_ >= actions.size()) return {};
  return actions[selectedItem_]->text();
}

QSize ArdvexPopupControl::sizeHint() const {
  double widest = 0;
  const QFontMetricsF metrics(font());
  for (const Option& option : options_) widest = std::max(widest, metrics.horizontalAdvance(option.title));
  // One pixel more than the widest title: the outline's quarter-pixel
  // insets must not cut the widest title to an ellipsis.
  return QSize(static_cast<int>(std::ceil(widest + 1)) + kTitleInset + kChevronSpace, 22);
}

// Choosing the current value again reports nothing. The new value is stored before the callback,
// so a host that reads or rewrites the selection there works on the new state.
void ArdvexPopupControl::chooseValue(double value) {
  if (std::abs(value - selectedValue_) < kSameChoice) return;
  setSelectedValue(value);
  onSelect(value);
}

void ArdvexPopupControl::itemActionFired(QAction* action) {
  bool isNumber = false;
  const double value = action->data().toDouble(&isNumber);
  if (isNumber) chooseValue(value);
}

void ArdvexPopupControl::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  openChoices();
}

void ArdvexPopupControl::openChoices() {
  if (static_cast<int>(options_.size()) <= kMaxMenuOptions) {
    const QList<QAction*> actions = menu_->actions();
    QAction* current = selectedItem_ >= 0 && selectedItem_ < actions.size() ? actions[selectedItem_] : nullptr;
    menu_->setMinimumWidth(width());
    // Given an action, `popup` places the menu so that this item, not the menu's top, lies at the
    // point just below the control.
    menu_->popup(mapToGlobal(QPoint(0, height())), current);
    if (current) menu_->setActiveAction(current);
    return;
  }
  closeScrollingMenu();
  openScrollingMenu();
}

// All in global coordinates. Below the anchor is preferred, above it if the bottom margin would be
// crossed. Anchor (100, 700, 90 x 22) on a 1440 x 900 screen with 20 options: width 118, height 12
// * 24 + 2 = 290; y = 725 would end at 1015, past 896, so y = 700 - 3 - 290 = 407.
QRect ArdvexPopupControl::scrollingMenuFrame(QRect anchor, QRect visible, int optionCount) {
  const int width = std::max(anchor.width(), kMinListWidth);
  const int height = std::min(optionCount, kVisibleRows) * kRowHeight + 2;
  const int visibleRight = visible.x() + visible.width();
  const int visibleBottom = visible.y() + visible.height();
  int y = anchor.y() + anchor.height() + kGap;
  if (y + height > visibleBottom - kScreenMargin) y = anchor.y() - kGap - height;
  // The right and bottom limits are applied last, so on a screen too small for the list they win
  // over the left and top margins.
  int x = std::max(anchor.x(), visible.x() + kScreenMargin);
  x = std::min(x, visibleRight - width - kScreenMargin);
  y = std::max(y, visible.y() + kScreenMargin);
  y = std::min(y, visibleBottom - height - kScreenMargin);
  return QRect(x, y, width, height);
}

void ArdvexPopupControl::openScrollingMenu() {
  QWidget* host = window();
  // The list follows its host window's moves and closes on them, so it needs a shown window other
  // than the control itself.
  if (!host || host == this || !host->isVisible()) return;
  const QRect anchor(mapToGlobal(QPoint(0, 0)), size());
  const QScreen* screen = host->screen() ? host->screen() : QGuiApplication::primaryScreen();
  const QRect visible = screen ? screen->availableGeometry() : host->frameGeometry();
  const QRect frame = scrollingMenuFrame(anchor, visible, static_cast<int>(options_.size()));

  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                                         Qt::WindowStaysOnTopHint);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_TranslucentBackground);  // the backdrop's rounded corners show
  panel->setGeometry(frame);
  auto* container = new ArdvexPopupMenuContainerView(panel);
  container->setGeometry(0, 0, frame.width(), frame.height());
  ArdvexPopupMenuListView& list = container->list();
  list.setOptions(options_);
  list.setSelectedValue(selectedValue_);
  list.setRowHeight(kRowHeight);
  // The panel is not a child of the control and may outlive it until its deferred deletion, so the
  // handler must not rely on `this`.
  QPointer<ArdvexPopupControl> self(this);
  list.onSelect = [self](double value) {
    if (!self) return;
    // Closed first, so that `onSelect` runs with the list already gone and may open other windows
    // or change the options.
    self->closeScrollingMenu();
    self->chooseValue(value);
  };
  // Set before the filter goes in, as `eventFilter` ignores everything while no panel is recorded.
  popupWindow_ = panel;
  hostWindow_ = host;
  panel->show();
  container->scrollToSelection();
  qApp->installEventFilter(this);
  applicationStateConnection_ = QObject::connect(
      qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The panel stays on top of other windows, so it is hidden, not closed, while another
        // application is in front, and returns with this one.
        if (popupWindow_) popupWindow_->setVisible(state == Qt::ApplicationActive);
      });
}

// Also called with no list open, when there is nothing to undo.
void ArdvexPopupControl::closeScrollingMenu() {
  if (applicationStateConnection_) {
    QObject::disconnect(applicationStateConnection_);
    applicationStateConnection_ = {};
  }
  // `qApp` is null if the control is destroyed after the application object.
  if (qApp) qApp->removeEventFilter(this);
  hostWindow_ = nullptr;
  if (QWidget* panel = popupWindow_) {
    // Cleared before the hide, so code that runs during it finds no open list.
    popupWindow_ = nullptr;
    panel->hide();
    // Later: the pick that closes the list runs inside its own press.
    panel->deleteLater();
  }
}

ArdvexPopupMenuContainerView* ArdvexPopupControl::popupContainer() const {
  return popupWindow_ ? popupWindow_->findChild<ArdvexPopupMenuContainerView*>() : nullptr;
}

bool ArdvexPopupControl::eventFilter(QObject* watched, QEvent* event) {
  if (!popupWindow_) return false;
  switch (event->type()) {
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape) {
        closeScrollingMenu();
        return true;  // swallowed: the window under the list never sees it
      }
      // The list never takes the focus: its keys come through here.
      ArdvexPopupMenuContainerView* container = popupContainer();
      if (!container) return false;
      ArdvexPopupMenuListView& list = container->list();
      if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
        const int row = list.stepHovered(key->key() == Qt::Key_Up ? -1 : 1);
        // Aims at the row's middle with a margin of one row: for row 14 at 24 px, y = 348 and 324
        // to 372 is kept in view, the row (336 to 360) plus half a row on each side.
        container->scrollArea().ensureVisible(0, static_cast<int>((row + 0.5) * list.rowHeight()), 0,
                                              static_cast<int>(list.rowHeight()));
        return true;
      }
      if (KeyboardFocus::isActivationKey(*key)) {
        const std::optional<int> row = list.hoveredIndex();
        // With no row highlighted this is the current value, so the key just closes the list.
        const double value = row ? list.options()[static_cast<size_t>(*row)].value : selectedValue_;
        closeScrollingMenu();
        chooseValue(value);
        return true;
      }
      return false;
    }
    case QEvent::MouseButtonPress: {
      // Seen once per press, as its window receives it; the press goes on.
      if (!watched->isWindowType() || watched == popupWindow_->windowHandle()) return false;
      const auto button = static_cast<QMouseEvent*>(event)->button();
      if (button == Qt::LeftButton || button == Qt::RightButton) closeScrollingMenu();
      return false;
    }
    case QEvent::Move:
    case QEvent::Resize:
      if (hostWindow_ && watched == hostWindow_) {
        // Closing waits until the host has finished handling its move or resize; the timer is
        // dropped if the control dies first.
        QTimer::singleShot(0, this, [this] { closeScrollingMenu(); });
      }
      return false;
    default:
      return false;
  }
}

void ArdvexPopupControl::keyPressEvent(QKeyEvent* event) {
  if (!isEnabled() || options_.empty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (KeyboardFocus::isActivationKey(*event) || ((event->modifiers() & Qt::AltModifier) && event->key() == Qt::Key_Down)) {
    openChoices();
    return;
  }
  if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) {
    QWidget::keyPressEvent(event);
    return;
  }
  const int count = static_cast<int>(options_.size());
  const int from = selectedItem_ >= 0 ? selectedItem_ : 0;
  // Steps stop at the ends and do not wrap: Down on the last of 5 clamps 5 to 4, and `chooseValue`
  // then sees no change.
  const int target = std::clamp(from + (event->key() == Qt::Key_Up ? -1 : 1), 0, count - 1);
  chooseValue(options_[static_cast<size_t>(target)].value);
}

void ArdvexPopupControl::focusInEvent(QFocusEvent* event) {
  // The focus ring is drawn only while focused, so gaining or losing focus needs a repaint.
  update();
  QWidget::focusInEvent(event);
}

void ArdvexPopupControl::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

void ArdvexPopupControl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateHoverCursor(*this);
  QWidget::changeEvent(event);
}


void ArdvexPopupControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintPopupFace(painter, QRectF(rect()), currentTitle(), isEnabled(), font());
  if (hasFocus()) KeyboardFocus::paintFocusRing(painter, QRectF(rect()), 5);
}

}  // namespace ardvex::ui
