/*
 * Builds the left column from a painted brand block, a layout of tab rows and a footer. A click on
 * a row only writes the tab to the state; workspaceTabChanged then repaints the rows, which read
 * the selection back from it. Hover takes a shorter path: a row reports enter and leave to the
 * sidebar, which holds the one hovered tab and repaints the rows. The column's width is measured
 * from the same titles and font size that the rows paint with.
 */
#include "ArdvexApp/ui/workspace/ArdvexSidebar.h"

#include <cmath>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QLabel>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/workspace/SymbolGlyph.h"

#ifndef ARDVEX_SITE_URL
// An override has to be a quoted literal, because QStringLiteral joins it at compile time.
#define ARDVEX_SITE_URL ""
#endif

namespace ardvex::ui {
namespace {

using app::WorkspaceTab;

// Serves both as the blank space at the top of the layout and as the height of the painted brand,
// which keeps the rows clear of it.
constexpr int kBrandHeight = 67;
constexpr int kRowHeight = 33;
// Shared by the rows' font and sidebarWidth; with separate sizes the measured column could cut the
// titles.
constexpr double kTitlePoints = 15;
// Tab list padding 2 x 10, row padding 2 x 8, symbol column 18, spacing 8,
// and 14 more.
constexpr double kWidthBeyondTitle = 20 + 16 + 18 + 8 + 14;

Symbol tabSymbol(WorkspaceTab tab) {
  switch (tab) {
    case WorkspaceTab::general: return Symbol::sliderHorizontal3;
    case WorkspaceTab::connections: return Symbol::link;
    case WorkspaceTab::receive: return Symbol::arrowDownToLineCompact;
    case WorkspaceTab::transmit: return Symbol::arrowUpToLineCompact;
  }
  return Symbol::sliderHorizontal3;
}

QFont titleFont(bool selected) { return ViewFonts::system(kTitlePoints, selected ? QFont::DemiBold : QFont::Normal); }

// One tab: the whole rounded row is the hit area.
class SidebarTabRow : public QAbstractButton {
 public:
  SidebarTabRow(ArdvexSidebar& sidebar, app::BridgeAppState& state, WorkspaceTab tab)
      : QAbstractButton(&sidebar), sidebar_(sidebar), state_(state), tab_(tab) {
    setFixedHeight(kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setText(ArdvexSidebar::tabTitle(tab));
    setAccessibleName(text());
    // Tab reaches it; a press acts without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { state_.setWorkspaceTab(tab_); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const bool selected = state_.workspaceTab() == tab_;
    // With no tab hovered the optional is empty and equals no tab.
    const bool hovered = sidebar_.hoveredTab() == tab_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    if (selected || hovered) {
      painter.setPen(Qt::NoPen);
      // Selection wins over hover, so the selected row looks the same under the pointer.
      painter.setBrush(selected ? WorkspacePalette::accentSoft() : withAlpha(WorkspacePalette::raisedSurface(), 0.58));
      painter.drawRoundedRect(bounds, 4, 4);
    }
    // The accent bar is 2 px wide and 33 - 10 = 23 px high.
    if (selected) painter.fillRect(QRectF(0, 5, 2, bounds.height() - 10), WorkspacePalette::accent());
    paintSymbol(painter, tabSymbol(tab_), QRectF(8, 0, 18, bounds.height()), 15.5, QFont::DemiBold,
                selected ? WorkspacePalette::accent() : WorkspacePalette::secondaryText());
    painter.setFont(titleFont(selected));
    painter.setPen(selected ? WorkspacePalette::primaryText() : WorkspacePalette::secondaryText());
    // The title starts at 34 and ends 8 px before the edge. In a column of the widest title + 76,
    // the list margins take 20 and these insets 42, which leaves that title 14 px to spare before
    // it is cut.
    const QRectF titleRect = bounds.adjusted(8 + 18 + 8, 0, -8, 0);
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, int(titleRect.width())));
    if (hasFocus()) KeyboardFocus::paintFocusRing(painter, bounds, 4);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // As on the page header's lock button, Space is left to the base class and a held key clicks
    // once.
    if (KeyboardFocus::isActivationKey(*event) && event->key() != Qt::Key_Space) {
      if (!event->isAutoRepeat()) click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void enterEvent(QEnterEvent* event) override {
    sidebar_.updateHoveredTab(tab_, true);
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    sidebar_.updateHoveredTab(tab_, false);
    QAbstractButton::leaveEvent(event);
  }

 private:
  ArdvexSidebar& sidebar_;
  app::BridgeAppState& state_;
  WorkspaceTab tab_;
};

// The parent owns the label. Its colour is set through WindowText, the palette role a QLabel draws
// plain text with.
QLabel* footerLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(ViewFonts::system(12, QFont::Normal));
  label->setAlignment(Qt::AlignHCenter);
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, withAlpha(Qt::white, 0.6));
  label->setPalette(colours);
  return label;
}

}  // namespace

ArdvexSidebar::ArdvexSidebar(app::BridgeAppState& state, QWidget* parent)
    : QWidget(parent), openURL([](const QUrl& url) { QDesktopServices::openUrl(url); }), state_(state) {
  setFixedWidth(sidebarWidth());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 16);
  layout->setSpacing(0);
  // The brand is painted and not a widget, so the layout has to be told to leave its space free.
  layout->addSpacing(kBrandHeight);

  auto* list = new QVBoxLayout;
  list->setContentsMargins(10, 11, 10, 0);
  list->setSpacing(2);
  for (auto tab : app::kAllWorkspaceTabs) {
    auto* row = new SidebarTabRow(*this, state_, tab);
    // The enum's value is the index, here and in tabRow. The array has four places, so a fifth tab
    // needs a larger one, and the values must run from 0 without gaps.
    rows_[static_cast<int>(tab)] = row;
    list->addWidget(row);
  }
  layout->addLayout(list);
  // Takes up the spare height, which holds the rows at the top and the footer at the bottom.
  layout->addStretch(1);

  auto* footer = new QVBoxLayout;
  footer->setSpacing(5);
  footer->addWidget(footerLabel(QStringLiteral("Ardvex for Linux"), this));
  footer->addWidget(footerLabel(QStringLiteral("Version ") + appVersionText(), this));
  const QUrl site(QStringLiteral(ARDVEX_SITE_URL));
  // The host is the link's visible text, so a URL without one gets no label and siteLink_ stays
  // null.
  if (site.isValid() && !site.host().isEmpty()) {
    siteLink_ = footerLabel({}, this);
    // The address and the host go in through one arg call. With two chained calls, a %2F in the
    // encoded address would be taken for the %2 marker. Escaping for HTML comes after the URL
    // encoding, so an ampersand in the address can't break the markup.
    siteLink_->setText(QStringLiteral("<a href=\"%1\" style=\"color: rgba(255,255,255,0.85); text-decoration: none\">%2</a>")
                           .arg(site.toString(QUrl::FullyEncoded).toHtmlEscaped(), site.host().toHtmlEscaped()));
    siteLink_->setTextFormat(Qt::RichText);
    siteLink_->setCursor(Qt::PointingHandCursor);
    // openURL is read at the click, so a function assigned after construction is the one that
    // runs.
    QObject::connect(siteLink_, &QLabel::linkActivated, this, [this](const QString& link) { openURL(QUrl(link)); });
    footer->addWidget(siteLink_);
  }
  layout->addLayout(footer);

  QObject::connect(&state_, &app::BridgeAppStateFields::workspaceTabChanged, this, [this] {
    // Both the row that lost the selection and the one that gained it must change, so the rows are
    // all repainted.
    for (auto* row : rows_) row->update();
  });
}

// Measures in DemiBold, the weight of a selected row, so selecting a tab doesn't outgrow the
// column. A widest title of 88.3 gives 164.3 and so 165. The first call needs a running
// QApplication with its font already set, as the result is kept.
int ArdvexSidebar::sidebarWidth() {
  static const int width = [] {
    const QFontMetricsF metrics(ViewFonts::system(kTitlePoints, QFont::DemiBold));
    double widest = 0;
    for (auto tab : app::kAllWorkspaceTabs) widest = std::max(widest, metrics.horizontalAdvance(tabTitle(tab)));
    return static_cast<int>(std::ceil(widest + kWidthBeyondTitle));
  }();
  return width;
}

// A version set on the application after the first call is not picked up, so it has to be set
// before a sidebar is built.
QString ArdvexSidebar::appVersionText() {
  static const QString version = [] {
    const QString set = QCoreApplication::applicationVersion();
    return set.isEmpty() ? QStringLiteral("1.0.6") : set;
  }();
  return version;
}

QString ArdvexSidebar::tabTitle(app::WorkspaceTab tab) {
  switch (tab) {
    case WorkspaceTab::general: return QStringLiteral("General");
    case WorkspaceTab::connections: return QStringLiteral("Connections");
    case WorkspaceTab::receive: return QStringLiteral("Receive");
    case WorkspaceTab::transmit: return QStringLiteral("Transmit");
  }
  return {};
}

// The tab must have a row, since the pointer is followed unchecked.
QAbstractButton& ArdvexSidebar::tabRow(app::WorkspaceTab tab) { return *rows_[static_cast<int>(tab)]; }

// Keeps the result right in either order of events. If the pointer moves from Receive to Transmit
// and the enter arrives first, Transmit is stored, and the late leave from Receive no longer
// matches and clears nothing.
void ArdvexSidebar::updateHoveredTab(app::WorkspaceTab tab, bool inside) {
  if (inside) {
    hoveredTab_ = tab;
  } else if (hoveredTab_ == tab) {
    hoveredTab_.reset();
  }
  for (auto* row : rows_) row->update();
}

void ArdvexSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The background goes first, since it would cover the hairlines.
  painter.fillRect(rect(), WorkspacePalette::chromeBackground());
  painter.fillRect(QRect(width() - 1, 0, 1, height()), WorkspacePalette::hairline());
  painter.fillRect(QRect(0, kBrandHeight - 1, width(), 1), WorkspacePalette::hairline());

  // Brand: the mark in 44 x 44, then the name over its tag line, bottoms
  // 10 px above the separator.
  const QRectF icon(24, (kBrandHeight - 44) / 2.0, 44, 44);
  paintSymbol(painter, Symbol::dialMedium, icon, 26, QFont::Bold, Qt::white);
  // The mark ends at 24 + 44 = 68, so the text starts at 78 and the name has the width less 88.
  const double textLeft = icon.right() + 10;
  const double available = width() - 10 - textLeft;
  const QFont tagFont = ViewFonts::system(13.5, QFont::Normal);
  const QFont nameFont = ViewFonts::system(22, QFont::Bold);
  const QFontMetricsF tagMetrics(tagFont);
  const QFontMetricsF nameMetrics(nameFont);
  // Comes to 57, the same lower edge as the page header's subtitle, which also uses 13.5 points,
  // so the two lines of text sit level when both widgets start at the same height.
  const double tagBottom = kBrandHeight - 10;
  const double nameBottom = tagBottom - tagMetrics.height() - 2;
  painter.setFont(nameFont);
  painter.setPen(WorkspacePalette::primaryText());
  painter.drawText(QRectF(textLeft, nameBottom - nameMetrics.height(), available, nameMetrics.height()),
                   Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Ardvex"));
  // The tag line keeps its whole width: it may run past the trailing padding.
  painter.setFont(tagFont);
  painter.setPen(WorkspacePalette::secondaryText());
  // The string measured here must stay the same as the one drawn below. The extra pixel leaves
  // room for rounding of the fractional width.
  painter.drawText(QRectF(textLeft, tagBottom - tagMetrics.height(), tagMetrics.horizontalAdvance("Audio Over IP") + 1,
                          tagMetrics.height()),
                   Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Audio Over IP"));
}

}  // namespace ardvex::ui
