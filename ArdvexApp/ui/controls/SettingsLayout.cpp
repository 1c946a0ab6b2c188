/*
 * Builds settings pages from plain widgets and Qt box layouts: settingsRow pairs a title with its
 * controls, settingsSection stacks rows in a card, and settingsScroll wraps finished content. Each
 * of the three returns a widget without a parent, so the caller has to put it in a layout or own
 * it some other way. The widgets passed in become children of the result and are deleted with it.
 * Titles are fitted again at each paint, so they follow the width the layout gives them.
 */
#include "ArdvexApp/ui/controls/SettingsLayout.h"

#include <cmath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ArdvexApp/ui/controls/FittedText.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"

namespace ardvex::ui {

namespace {

constexpr double kLabelMinimumScale = 0.88;

// The card behind a section's rows.
class SettingsCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintRoundedPanel(painter, QRectF(rect()), 6, WorkspacePalette::cardFill(), WorkspacePalette::cardOutline());
  }
};

// The plain separator between two rows of a card.
class SettingsDivider : public QWidget {
 public:
  explicit SettingsDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), WorkspacePalette::hairline()); }
};

}  // namespace

// The expanding policy lets the title take up the row's spare width.
SettingsRowLabel::SettingsRowLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setFont(ViewFonts::system(13.5));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Runs the same fit as paintEvent with the same arguments, so it reports what is drawn; a change
// to the fit belongs in all three places.
QFont SettingsRowLabel::paintedFont() const { return fitText(text_, font(), width(), kLabelMinimumScale).font; }

QString SettingsRowLabel::paintedText() const { return fitText(text_, font(), width(), kLabelMinimumScale).text; }

// A 180.4 px title still asks for 230, and a 260.4 px one for 261, rounded up so that the text
// fits unscaled.
QSize SettingsRowLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  return QSize(std::max(SettingsLayout::kLabelMinimumWidth, static_cast<int>(std::ceil(metrics.horizontalAdvance(text_)))),
               static_cast<int>(std::ceil(metrics.height())));
}

// The width ignores the title's length, so a long title cannot force the row wider and gives way
// by shrinking instead.
QSize SettingsRowLabel::minimumSizeHint() const {
  return QSize(SettingsLayout::kLabelMinimumWidth, static_cast<int>(std::ceil(QFontMetricsF(font()).height())));
}

void SettingsRowLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const FittedText fitted = fitText(text_, font(), width(), kLabelMinimumScale);
  painter.setFont(fitted.font);
  painter.setPen(WorkspacePalette::rowLabel());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fitted.text);
}

QWidget* SettingsLayout::settingsSection(const QString& title, const std::vector<QWidget*>& rows) const {
  auto* section = new QWidget;
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kTitleSpacing);

  auto* heading = new QLabel(title, section);
  // Without this, QLabel would guess the format and could read a title containing tags as rich
  // text.
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  heading->setFont(ViewFonts::system(15));
  QPalette colours = heading->palette();
  colours.setColor(QPalette::WindowText, WorkspacePalette::sectionTitle());
  heading->setPalette(colours);
  layout->addWidget(heading);

  auto* card = new SettingsCard(section);
  auto* body = new QVBoxLayout(card);
  body->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  body->setSpacing(kCardSpacing);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A divider precedes each row but the first, so three rows get two. The body's spacing applies
    // on both sides of it, which puts rows 8 + 1 + 8 = 17 px apart.
    if (i > 0) body->addWidget(new SettingsDivider(card));
    body->addWidget(rows[i]);
  }
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(card);
  return section;
}

QWidget* SettingsLayout::settingsRow(const QString& title, const std::vector<QWidget*>& controls) const {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kRowSpacing);
  // The title has the row's only stretch factor, so it receives the width that the control column
  // leaves.
  layout->addWidget(new SettingsRowLabel(title, row), 1, Qt::AlignVCenter);

  auto* column = new QWidget(row);
  // 215 px, or as wide as controls that need more (the scheduled restart's
  // five): the extra comes out of the title's share, so nothing overlaps.
  column->setMinimumWidth(controlColumnWidth());
  // Fixed holds the column at its size hint, or at the minimum above if that is larger, so it
  // takes no share of the spare width.
  column->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* columnLayout = new QHBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(controlSpacing);
  columnLayout->addStretch(1);  // narrower controls sit against the right edge
  // Controls run left to right in the order given. With the default sizes, a 75 px field, the 8 px
  // gap and a 132 px button fill the 215 px and leave the stretch nothing.
  for (QWidget* control : controls) columnLayout->addWidget(control, 0, Qt::AlignVCenter);
  layout->addWidget(column, 0, Qt::AlignVCenter);
  row->setMinimumHeight(controlHeight);
  // As tall as its tallest control, never stretched by the page.
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return row;
}

QScrollArea* SettingsLayout::settingsScroll(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The content is resized with the viewport, so its expanding cards and titles follow the page's
  // width.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The scroll area takes ownership of the content here.
  scroll->setWidget(content);
  return scroll;
}

}  // namespace ardvex::ui
