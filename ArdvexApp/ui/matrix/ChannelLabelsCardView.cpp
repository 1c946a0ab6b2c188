/*
 * Lays a title bar over the channel-labels panel, paints the bar and the rounded outline, and
 * passes a click on the import button to a callback. toolbarHeight_ and importShown_ drive the
 * geometry: their setters store the value first and then call layoutCard(), which reads both, as
 * titleRect() does at each paint. A resize goes through the same layoutCard() and then renews the
 * mask. The card is the Qt parent of the panel and the button, so it deletes them.
 */
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"

namespace ardvex::ui {

namespace {
// Shared by the mask and the painted outline, which must follow the same curve.
constexpr double kCornerRadius = 6;
}  // namespace

ChannelLabelsCardView::ChannelLabelsCardView(QWidget* parent)
    : QWidget(parent),
      labelsPanel_(new ChannelLabelsPanelView(this)),
      importButton_(new FormControlButton(QStringLiteral("Name from Source"), kImportButtonHeight, true, this)),
      title_(QStringLiteral("Channels")) {
  importButton_->setToolTip(QStringLiteral(
      "Import the channel names that the remote Ardvex is advertising into the Channel Name column."));
  importButton_->hide();
  QPointer<ChannelLabelsCardView> self(this);
  // The callback is looked up at each click, so replacing it needs no new connection, and an empty
  // one is skipped.
  QObject::connect(importButton_, &QAbstractButton::clicked, this, [self] {
    if (self && self->onImportFromSource_) self->onImportFromSource_();
  });
}

void ChannelLabelsCardView::setTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  // Only the bar changes; rounding up and adding a row takes in the separator at its lower edge
  // (42 gives 43 rows).
  update(0, 0, width(), static_cast<int>(std::ceil(toolbarHeight_)) + 1);
}

void ChannelLabelsCardView::setToolbarHeight(double height) {
  if (height == toolbarHeight_) return;
  toolbarHeight_ = height;
  layoutCard();
  update();
}

void ChannelLabelsCardView::setOnImportFromSource(std::function<void()> callback) {
  onImportFromSource_ = std::move(callback);
}

void ChannelLabelsCardView::setImportButtonShown(bool shown) {
  if (shown == importShown_) return;
  importShown_ = shown;
  // After importShown_ is set, since layoutCard() places the button only when it is shown, and
  // before setVisible(), so that it appears in its place.
  layoutCard();
  importButton_->setVisible(shown);
  update(0, 0, width(), static_cast<int>(std::ceil(toolbarHeight_)) + 1);
}

QRectF ChannelLabelsCardView::titleRect() const {
  const double width = importShown_ ? kTitleWidthBesideButton : this->width() - 2 * kTitleLeftInset;
  // Written as a negation so that NaN counts as no room too.
  if (!(width > 0)) return {};
  return QRectF(kTitleLeftInset, 0, width, toolbarHeight_);
}

void ChannelLabelsCardView::layoutCard() {
  const double bar = std::max(toolbarHeight_, 0.0);
  labelsPanel_->setGeometry(0, static_cast<int>(std::lround(bar)), width(),
                            std::max(height() - static_cast<int>(std::lround(bar)), 0));
  // A hidden button keeps its frame until it is shown again.
  if (importShown_) {
    // 10 + 122 + 10 puts the button at x 142; in a 42 px bar it sits at y (42 - 24) / 2 = 9.
    const double x = kTitleLeftInset + kTitleWidthBesideButton + kTitleButtonGap;
    const double y = std::max((toolbarHeight_ - kImportButtonHeight) * 0.5, 0.0);
    importButton_->setGeometry(static_cast<int>(x), static_cast<int>(std::lround(y)),
                               static_cast<int>(kImportButtonWidth), static_cast<int>(kImportButtonHeight));
  }
}

void ChannelLabelsCardView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutCard();
  // The rounded corners clip the panel below, as the outline does.
  QPainterPath outline;
  outline.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void ChannelLabelsCardView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const double w = width();
  const QRectF bar(0, 0, w, toolbarHeight_);
  painter.fillRect(event->rect(), ViewPalette::background());
  painter.fillRect(bar, ViewPalette::background());
  const QRectF title = titleRect();
  if (!title.isEmpty()) {
    const QFont& font = ViewFonts::title();
    painter.setFont(font);
    painter.setPen(ViewPalette::titleText());
    const QString shown = QFontMetricsF(font).elidedText(title_, Qt::ElideRight, title.width());
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
  painter.setRenderHint(QPainter::Antialiasing);
  drawHeaderSeparator(painter, bar);
  // Last and with a transparent fill, so the outline lies over the bar without hiding the title.
  paintRoundedPanel(painter, QRectF(rect()), kCornerRadius, Qt::transparent, ViewPalette::hairline());
}

}  // namespace ardvex::ui
