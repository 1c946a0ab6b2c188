/*
 * Paints the current tab's title and subtitle and keeps a lock button at the right edge. A click
 * only asks the state to lock or unlock; the button changes its look when isUILockedChanged comes
 * back, so a request that changes nothing leaves it as it was. The texts are looked up from the
 * state at each paint, which is why a tab change needs no more than a repaint.
 */
#include "ArdvexApp/ui/workspace/ArdvexPageHeader.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/workspace/SymbolGlyph.h"

namespace ardvex::ui {
namespace {

using app::WorkspaceTab;

// Equal to the sidebar's kBrandHeight: both draw their hairline at y = 66, so the lines meet when
// the two widgets share a top edge. Change them together.
constexpr int kHeight = 67;
constexpr int kPadding = 14;
constexpr int kButtonSize = 44;
constexpr int kSpacing = 12;

// The desktop's orange for a locked interface: the one warm accent in the
// frame, so the lock reads from across a room.
const QColor& lockedOrange() {
  static const QColor colour = QColor::fromRgbF(1.0f, 0.624f, 0.039f);
  return colour;
}

QFont titleFont() { return ViewFonts::system(17, QFont::DemiBold); }
QFont subtitleFont() { return ViewFonts::system(13.5, QFont::Normal); }

// Paints itself from its own copy of the lock flag. A click doesn't flip that copy;
// updateLockButton sets it from the state.
class InterfaceLockButton : public QAbstractButton {
 public:
  explicit InterfaceLockButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(kButtonSize, kButtonSize);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a press acts without taking the focus.
    setFocusPolicy(Qt::TabFocus);
  }
  void setLocked(bool locked) {
    locked_ = locked;
    update();
  }
  bool locked() const { return locked_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintSymbol(painter, locked_ ? Symbol::lockFill : Symbol::lockOpen, QRectF(rect()), 26, QFont::DemiBold,
                locked_ ? lockedOrange() : WorkspacePalette::secondaryText());
    // The inset of 4 gives a 36 x 36 ring inside the 44 x 44 button.
    if (hasFocus()) KeyboardFocus::paintFocusRing(painter, QRectF(rect()).adjusted(4, 4, -4, -4), 8);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Space goes to the base class, which clicks on release. The other activation keys click here
    // on the press, and their repeats are swallowed so that a held key can't ask for the lock
    // again and again.
    if (KeyboardFocus::isActivationKey(*event) && event->key() != Qt::Key_Space) {
      if (!event->isAutoRepeat()) click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  bool locked_ = false;
};

}  // namespace

ArdvexPageHeader::ArdvexPageHeader(app::BridgeAppState& state, QWidget* parent)
    : QWidget(parent), state_(state), lockButton_(new InterfaceLockButton(this)) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(lockButton_, &QAbstractButton::clicked, this, [this] { toggleInterfaceLock(); });
  QObject::connect(&state_, &app::BridgeAppStateFields::isUILockedChanged, this, [this] { updateLockButton(); });
  QObject::connect(&state_, &app::BridgeAppStateFields::workspaceTabChanged, this, [this] { update(); });
  // The signals report changes only, so the starting state is fetched here.
  updateLockButton();
}

// The sidebar has its own strings in tabTitle, so rewording a tab there doesn't reword this title.
QString ArdvexPageHeader::title(WorkspaceTab tab) { return QString::fromUtf8(app::rawValue(tab)); }

QString ArdvexPageHeader::subtitle(WorkspaceTab tab) {
  switch (tab) {
    case WorkspaceTab::general: return QStringLiteral("Local Ardvex Preferences for Network, Audio, and Startup");
    case WorkspaceTab::connections: return QStringLiteral("Connect to Other Ardvex Users and Monitor Live Metrics");
    case WorkspaceTab::receive: return QStringLiteral("Patch Incoming Channels to Output Audio Device");
    case WorkspaceTab::transmit: return QStringLiteral("Patch Input Channels from Audio Device to Ardvex Outputs");
  }
  // Reached only by a value outside the four tabs. With no default label in the switch, compilers
  // can warn about a tab that was added without a subtitle.
  return {};
}

void ArdvexPageHeader::toggleInterfaceLock() {
  if (state_.isUILocked()) {
    state_.unlockInterface();
  } else {
    state_.lockInterface();
  }
}

void ArdvexPageHeader::updateLockButton() {
  const bool locked = state_.isUILocked();
  // The member is typed as QAbstractButton because the real class is local to this file. The cast
  // holds since the constructor is the one place that sets the pointer.
  static_cast<InterfaceLockButton*>(lockButton_)->setLocked(locked);
  lockButton_->setAccessibleName(locked ? QStringLiteral("Unlock interface") : QStringLiteral("Lock interface"));
  lockButton_->setToolTip(
      locked ? QStringLiteral("Ardvex is locked. Click and enter the PIN to unlock. Restarting the app also clears the "
                              "lock.")
             : QStringLiteral("Lock the interface with a PIN so settings can't be changed during a show. Audio keeps "
                              "running."));
}

// The space left of the button: at a width of 500 the right edge is 500 - 14 - 44 - 12 = 430 and
// the width 416. Below 84 px the width stays at 0 instead of turning negative. The bottom lies at
// 57.
QRectF ArdvexPageHeader::titlesRect() const {
  const double right = width() - kPadding - kButtonSize - kSpacing;
  return QRectF(kPadding, 0, std::max(0.0, right - kPadding), kHeight - 10);
}

QString ArdvexPageHeader::paintedSubtitle() const {
  return QFontMetricsF(subtitleFont())
      .elidedText(subtitle(state_.workspaceTab()), Qt::ElideRight, titlesRect().width());
}

// Gives 72 x 67 and leaves the text out, so a long subtitle is cut short instead of asking for a
// wider window.
QSize ArdvexPageHeader::sizeHint() const { return QSize(kPadding * 2 + kButtonSize, kHeight); }

void ArdvexPageHeader::resizeEvent(QResizeEvent*) {
  // The integer division gives 11 px above the button and 12 below.
  lockButton_->move(width() - kPadding - kButtonSize, (kHeight - kButtonSize) / 2);
}

void ArdvexPageHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), WorkspacePalette::chromeBackground());
  painter.fillRect(QRect(0, height() - 1, width(), 1), WorkspacePalette::hairline());

  // Title over subtitle, spacing 2, the pair's bottom 10 px above the bar's.
  const QRectF area = titlesRect();
  const QFontMetricsF subtitleMetrics(subtitleFont());
  const QFontMetricsF titleMetrics(titleFont());
  // The pair is stacked upwards from the bottom, so a change of font height moves the title's top
  // and not the subtitle's lower edge.
  const QRectF subtitleRect(area.left(), area.bottom() - subtitleMetrics.height(), area.width(),
                            subtitleMetrics.height());
  const QRectF titleRect(area.left(), subtitleRect.top() - 2 - titleMetrics.height(), area.width(),
                         titleMetrics.height());
  painter.setFont(titleFont());
  painter.setPen(WorkspacePalette::primaryText());
  painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignBottom,
                   titleMetrics.elidedText(title(state_.workspaceTab()), Qt::ElideRight, area.width()));
  painter.setFont(subtitleFont());
  painter.setPen(WorkspacePalette::secondaryText());
  painter.drawText(subtitleRect, Qt::AlignLeft | Qt::AlignBottom, paintedSubtitle());
}

}  // namespace ardvex::ui
