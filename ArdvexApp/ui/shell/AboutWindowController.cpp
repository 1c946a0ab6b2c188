/*
 * Builds one small panel up front and shows it on request. The controller's constructor creates
 * the window and its view, passing the version, site and URL opener down, so later changes to
 * those values do not reach the panel. After that present() only places, shows and fades the same
 * widget. The opener ends up in the link's handler and runs when the link is activated.
 */
#include "ArdvexApp/ui/shell/AboutWindowController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>
#include <QPalette>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/shell/SymbolGlyphs.h"

namespace ardvex::ui {
namespace {

constexpr int kFadeMilliseconds = 140;

// The opacity goes into the text colour's alpha, so the label needs no graphics effect. With no
// text interaction a QLabel ignores mouse presses, which then reach AboutView and can start a
// drag.
QLabel* textLabel(const QString& text, double points, QFont::Weight weight, double opacity, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(ViewFonts::system(points, weight));
  QPalette palette = label->palette();
  QColor white(Qt::white);
  white.setAlphaF(float(opacity));
  palette.setColor(QPalette::WindowText, white);
  label->setPalette(palette);
  label->setAlignment(Qt::AlignHCenter);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

}  // namespace

QString AboutView::versionText(const QString& version) {
  return QStringLiteral("Version ") + (version.isEmpty() ? QStringLiteral("0.0") : version);
}

AboutView::AboutView(const QString& version, const QUrl& site, std::function<void(const QUrl&)> openUrl,
                     QWidget* parent)
    : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 20, 0, 12);
  stack->setSpacing(12);
  stack->addStretch(1);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("aboutIcon"));
  icon->setFixedSize(kIconEdge, kIconEdge);
  icon->setPixmap(QPixmap::fromImage(drawSymbol(Symbol::waveform, 60, QSize(kIconEdge, kIconEdge), Qt::white, 1.4)));
  stack->addWidget(icon, 0, Qt::AlignHCenter);
  stack->addWidget(textLabel(QStringLiteral("Ardvex"), 22, QFont::Bold, 1.0, this));
  stack->addWidget(textLabel(QStringLiteral("Audio Transport Over IP"), 13, QFont::Normal, 0.7, this));
  auto* versionLabel = textLabel(versionText(version), 11, QFont::Normal, 0.55, this);
  versionLabel->setObjectName(QStringLiteral("aboutVersion"));
  stack->addWidget(versionLabel);
  // An address without a host, such as a bare path, gets no link, because the host is the text
  // shown.
  if (site.isValid() && !site.host().isEmpty()) {
    auto* link = textLabel(site.host(), 11, QFont::Normal, 0.7, this);
    link->setObjectName(QStringLiteral("aboutLink"));
    link->setCursor(Qt::PointingHandCursor);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Both values go through one arg call, which substitutes in a single pass, so an escape such
    // as %20 in the encoded address is not taken for a placeholder. Alpha 179 is 0.7 of 255, and
    // it is set here because rich text links do not use the label's WindowText colour.
    link->setText(QStringLiteral("<a href=\"%1\" style=\"color: rgba(255,255,255,179); text-decoration: none\">%2</a>")
                      .arg(site.toString(QUrl::FullyEncoded).toHtmlEscaped(), site.host().toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    // QLabel emits linkActivated only while it does not open links itself.
    link->setOpenExternalLinks(false);
    connect(link, &QLabel::linkActivated, this, [openUrl = std::move(openUrl), site](const QString&) {
      if (openUrl) openUrl(site);
    });
    stack->addWidget(link);
  }
  stack->addStretch(1);
  stack->addWidget(textLabel(QStringLiteral("Live multichannel audio over IP"), 10, QFont::Normal, 0.45, this));
}

void AboutView::mousePressEvent(QMouseEvent* event) {
  QWindow* handle = window()->windowHandle();
  // startSystemMove() returns false where the platform cannot do it, and the press then takes the
  // default path.
  if (event->button() == Qt::LeftButton && handle != nullptr && handle->startSystemMove()) {
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

// The panel has no parent widget, so panel_ alone owns it, and its layout and view go with it.
AboutWindowController::AboutWindowController(const QString& version, const QUrl& site,
                                             std::function<void(const QUrl&)> openUrl)
    : panel_(std::make_unique<QWidget>(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                    Qt::WindowCloseButtonHint)) {
  panel_->setWindowTitle(QString());
  panel_->setObjectName(QStringLiteral("aboutPanel"));
  panel_->setAutoFillBackground(true);
  QPalette palette = panel_->palette();
  palette.setColor(QPalette::Window, WorkspacePalette::chromeBackground());
  panel_->setPalette(palette);
  auto* layout = new QVBoxLayout(panel_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new AboutView(version, site, std::move(openUrl), panel_.get()));
  panel_->setFixedSize(AboutView::kWidth, AboutView::kHeight);
}

AboutWindowController::~AboutWindowController() = default;

void AboutWindowController::present(QWidget* parent) {
  QWidget& panel = *panel_;
  QRect area;
  // A hidden or missing parent gives no useful position, so the primary screen's available area is
  // used instead.
  if (parent != nullptr && parent->frameGeometry().isValid() && parent->isVisible()) {
    area = parent->frameGeometry();
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  }
  if (area.isValid()) {
    // A parent frame at (100, 100) sized 1000 x 600 has its centre at (600, 400), which puts the
    // 360 x 260 panel at (420, 270).
    const QPointF centre = QRectF(area).center();
    panel.move(qRound(centre.x() - panel.width() * 0.5), qRound(centre.y() - panel.height() * 0.5));
  }
  // Must come before show(), or the panel would flash at full opacity before the fade.
  panel.setWindowOpacity(0.0);
  panel.show();
  panel.raise();
  panel.activateWindow();
  auto* fade = new QPropertyAnimation(&panel, "windowOpacity", &panel);
  fade->setDuration(kFadeMilliseconds);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace ardvex::ui
