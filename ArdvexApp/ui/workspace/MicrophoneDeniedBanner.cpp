/*
 * Shows the tinted strip with icon, wrapping message and button, placed by hand. textWidth works
 * out what the button leaves for the text, and heightForWidth, both size hints and resizeEvent
 * depend on it, so a changed padding or spacing must stay in step across the width sums and the
 * positions. The children belong to the banner through Qt's parent link, and a click on the button
 * runs the callback given to the constructor.
 */
#include "ArdvexApp/ui/workspace/MicrophoneDeniedBanner.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "ArdvexApp/ui/controls/HoverCursor.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/workspace/SymbolGlyph.h"

namespace ardvex::ui {
namespace {

constexpr double kFontPoints = 12.5;
constexpr int kPaddingX = 16;
constexpr int kPaddingY = 9;
constexpr int kIconSize = 16;
constexpr int kBannerSpacing = 10;

class MicrophoneSlashIcon : public QWidget {
 public:
  explicit MicrophoneSlashIcon(QWidget* parent) : QWidget(parent) { setFixedSize(kIconSize, kIconSize); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintSymbol(painter, Symbol::micSlashFill, QRectF(rect()), kFontPoints + 2, QFont::Medium,
                WorkspacePalette::primaryText());
  }
};

}  // namespace

MicrophoneDeniedBanner::MicrophoneDeniedBanner(std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent) {
  setFont(ViewFonts::system(kFontPoints, QFont::Medium));
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, WorkspacePalette::primaryText());
  setPalette(colours);

  // Placed by hand (resizeEvent): a wrapping label inside a box layout is
  // measured at the width its hint suggests, not at what the button leaves.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Without this flag a layout would keep the height from sizeHint, which holds only for the
  // hint's own width, and would not ask heightForWidth when the banner narrows.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  icon_ = new MicrophoneSlashIcon(this);
  text_ = new QLabel(QString::fromUtf8("Microphone access is blocked — Ardvex can't capture audio until you allow it."),
                     this);
  text_->setWordWrap(true);
  button_ = new QPushButton(QStringLiteral("Open Settings"), this);
  button_->setDefault(true);  // the prominent form
  updateHoverCursor(*button_);
  // The callback runs without a check, so the caller must pass a non-empty one: calling an empty
  // std::function throws. With the banner as context object, the connection ends when the banner
  // is destroyed.
  QObject::connect(button_, &QPushButton::clicked, this, [open = std::move(openSettings)] { open(); });
}

int MicrophoneDeniedBanner::textWidth(int width) const {
  // A 400 px banner with a 110 px button leaves 400 - 32 - 16 - 20 - 110 = 222 px. The floor of 1
  // keeps a very narrow banner from asking the label for its height at a zero or negative width.
  return std::max(1, width - kPaddingX * 2 - kIconSize - kBannerSpacing * 2 - button_->sizeHint().width());
}

int MicrophoneDeniedBanner::heightForWidth(int width) const {
  const int textHeight = text_->heightForWidth(textWidth(width));
  return kPaddingY * 2 + std::max({textHeight, button_->sizeHint().height(), kIconSize});
}

QSize MicrophoneDeniedBanner::sizeHint() const {
  // This is the sum in textWidth turned round, so at this width the label gets exactly the width
  // it hints.
  const int width = kPaddingX * 2 + kIconSize + kBannerSpacing * 2 + text_->sizeHint().width() + button_->sizeHint().width();
  return QSize(width, heightForWidth(width));
}

QSize MicrophoneDeniedBanner::minimumSizeHint() const {
  const int width = kPaddingX * 2 + kIconSize + kBannerSpacing * 2 + 8 + button_->sizeHint().width();
  return QSize(width, heightForWidth(width));
}

void MicrophoneDeniedBanner::resizeEvent(QResizeEvent*) {
  // Icon, text (free width, wrapping), then the button at the trailing end;
  // the text's spacing keeps the button at least 8 px away.
  const int mid = height() / 2;
  icon_->move(kPaddingX, mid - kIconSize / 2);
  const int textHeight = text_->heightForWidth(textWidth(width()));
  text_->setGeometry(kPaddingX + kIconSize + kBannerSpacing, mid - textHeight / 2, textWidth(width()), textHeight);
  const QSize button = button_->sizeHint();
  button_->setGeometry(width() - kPaddingX - button.width(), mid - button.height() / 2, button.width(), button.height());
}

void MicrophoneDeniedBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), withAlpha(WorkspacePalette::danger(), 0.18));
  painter.fillRect(QRect(0, height() - 1, width(), 1), withAlpha(WorkspacePalette::danger(), 0.55));
}

}  // namespace ardvex::ui
