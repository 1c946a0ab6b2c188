#include "ArdvexApp/ui/controls/WidthLockedPicker.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"

namespace ardvex::ui {

namespace {
// Padding at both ends, the chevron and the gap before it (the title may
// run up to the gap: a row of pickers and buttons has little room to give).
constexpr double kPickerPadding = 8;
constexpr double kPickerChevronWidth = 7;
constexpr double kPickerTitleGap = 4;
}  // namespace

WidthLockedPickerView::WidthLockedPickerView(int width, QWidget* parent)
    : QWidget(parent), lockedWidth_(width), menu_(new QMenu(this)) {
  setFixedSize(width, 24);
  setFont(ViewFonts::body());
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  updateHoverCursor(*this);
}

void WidthLockedPickerView::setTitles(std::vector<QString> titles, int selectedIndex) {
  // Owners refresh on every change of their page; what shows the same
  // paints nothing.
  if (titles == titles_ && selectedIndex == selectedIndex_) return;
  if (titles != titles_) {
    titles_ = std::move(titles);
    menu_->clear();
    for (int i = 0; i < static_cast<int>(titles_.size()); ++i) {
      // A menu reads "&" as a mnemonic marker; titles (device names) mean it literally.
      QString text = titles_[static_cast<size_t>(i)];
      QAction* action = menu_->addAction(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
      action->setCheckable(true);
      QObject::connect(action, &QAction::triggered, this, [this, i] { choose(i); });
    }
  }
  selectedIndex_ = selectedIndex;
  // The menu marks the value held; a value no option matches marks none
  // (the first title only stands in for it).
  const QList<QAction*> actions = menu_->actions();
  for (int i = 0; i < actions.size(); ++i) actions[i]->setChecked(i == selectedIndex_);
  fitTitle();
  update();
  onTitlesChanged();
}

int WidthLockedPickerView::wholeTitleWidth() const {
  // The title's exact advance, and a pixel for the rounding of the cut.
  const double chrome = 2 * kPickerPadding + kPickerTitleGap + kPickerChevronWidth + 1;
  const int needed = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(shownTitle()) + chrome));
  return std::max(lockedWidth_, needed);
}

void WidthLockedPickerView::setWidestWidth(std::optional<int> widest) {
  if (widest == widest_) return;
  widest_ = widest;
  fitTitle();
  update();
}

void WidthLockedPickerView::fitTitle() {
  int width = wholeTitleWidth();
  if (widest_) width = std::max(lockedWidth_, std::min(width, *widest_));
  if (width != this->width() || minimumWidth() != width) setFixedSize(width, 24);
  // A picker with a widest width tells its own tooltip: a title cut short
  // is read whole there, above what the picker is for.
  if (!widest_) return;
  QString tip = purpose_;
  if (paintedTitle() != shownTitle())
    tip = shownTitle() + (purpose_.isEmpty() ? QString() : QStringLiteral("\n") + purpose_);
  if (toolTip() != tip) setToolTip(tip);
}

void WidthLockedPickerView::setPurpose(const QString& purpose) {
  purpose_ = purpose;
  fitTitle();
}

QRectF WidthLockedPickerView::titleRect() const {
  const QRectF content = QRectF(rect()).adjusted(kPickerPadding, 0, -kPickerPadding, 0);
  return content.adjusted(0, 0, -(kPickerChevronWidth + kPickerTitleGap), 0);
}

QString WidthLockedPickerView::paintedTitle() const {
  return fontMetrics().elidedText(shownTitle(), Qt::ElideRight, static_cast<int>(titleRect().width()));
}

QString WidthLockedPickerView::shownTitle() const {
  if (titles_.empty()) return {};
  return titles_[static_cast<size_t>(selectedIndex_ >= 0 ? selectedIndex_ : 0)];
}

void WidthLockedPickerView::paintEvent(QPaintEvent*) {
  const bool enabled = isEnabled();
  QPainter painter(this);
  const QColor& fill = !enabled ? FormControlPalette::disabledFill()
                       : hovered_ ? FormControlPalette::activeFill()
                                  : FormControlPalette::fill();
  paintRoundedPanel(painter, QRectF(rect()), 5, fill,
                    enabled ? FormControlPalette::border() : FormControlPalette::disabledBorder());

  // Title, then the chevron at the right, 8 px padding on both sides.
  const double chevronWidth = kPickerChevronWidth;
  const QRectF content = QRectF(rect()).adjusted(kPickerPadding, 0, -kPickerPadding, 0);
  painter.setPen(enabled ? WorkspacePalette::primaryText() : withAlpha(WorkspacePalette::primaryText(), 0.38));
  painter.drawText(titleRect(), Qt::AlignLeft | Qt::AlignVCenter, paintedTitle());
  const double cx = content.right() - chevronWidth / 2;
  const double cy = content.center().y();
  painter.setPen(QPen(enabled ? WorkspacePalette::secondaryText() : withAlpha(WorkspacePalette::secondaryText(), 0.45),
                      1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(QPolygonF{{cx - 3, cy - 1.5}, {cx, cy - 4.5}, {cx + 3, cy - 1.5}});
  painter.drawPolyline(QPolygonF{{cx - 3, cy + 1.5}, {cx, cy + 4.5}, {cx + 3, cy + 1.5}});
  if (hasFocus()) KeyboardFocus::paintFocusRing(painter, QRectF(rect()), 5);
}

void WidthLockedPickerView::openMenu() {
  menu_->setMinimumWidth(width());
  // Opened on the shown choice: the keys start from it.
  const QList<QAction*> actions = menu_->actions();
  const int shown = selectedIndex_ >= 0 ? selectedIndex_ : 0;
  menu_->popup(mapToGlobal(QPoint(0, height())));
  if (shown < actions.size()) menu_->setActiveAction(actions[shown]);
}

void WidthLockedPickerView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  openMenu();
}

void WidthLockedPickerView::keyPressEvent(QKeyEvent* event) {
  if (!isEnabled() || titles_.empty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  const int count = static_cast<int>(titles_.size());
  const int shown = selectedIndex_ >= 0 ? selectedIndex_ : 0;
  const bool alt = event->modifiers() & Qt::AltModifier;
  if (KeyboardFocus::isActivationKey(*event) || (alt && event->key() == Qt::Key_Down) || event->key() == Qt::Key_F4) {
    openMenu();
    return;
  }
  int target = -1;
  if (!alt && event->key() == Qt::Key_Up) target = std::max(shown - 1, 0);
  if (!alt && event->key() == Qt::Key_Down) target = std::min(shown + 1, count - 1);
  if (event->key() == Qt::Key_Home) target = 0;
  if (event->key() == Qt::Key_End) target = count - 1;
  if (target < 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (target != shown || selectedIndex_ < 0) choose(target);
}

void WidthLockedPickerView::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void WidthLockedPickerView::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

void WidthLockedPickerView::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void WidthLockedPickerView::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void WidthLockedPickerView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) fitTitle();
  if (event->type() == QEvent::EnabledChange) {
    updateHoverCursor(*this);
    update();
  }
  QWidget::changeEvent(event);
}


}  // namespace ardvex::ui
