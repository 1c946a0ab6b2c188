#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QUrl>
#include <QWidget>

namespace ardvex::ui {

// The About panel's content: icon, name, tagline, version, the site's link
// (only when the build names a site) and the footer, centred on the
// window's dark background.
class AboutView : public QWidget {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 260;
  static constexpr int kIconEdge = 96;

  AboutView(const QString& version, const QUrl& site, std::function<void(const QUrl&)> openUrl,
            QWidget* parent = nullptr);

  // "Version " and the build's version; "0.0" when it has none.
  static QString versionText(const QString& version);

 protected:
  // The panel moves by dragging its background: the window system moves it.
  void mousePressEvent(QMouseEvent* event) override;
};

// The About panel: one fixed-size 360 x 260 dialog, built on first use and
// hidden (never destroyed) when closed, so each opening shows the same one.
class AboutWindowController {
 public:
  AboutWindowController(const QString& version, const QUrl& site, std::function<void(const QUrl&)> openUrl);
  ~AboutWindowController();

  // Centres the panel on `parent` (on its screen without one), then shows
  // it, raised and active, fading in over 0.14 s.
  void present(QWidget* parent);
  QWidget& panel() { return *panel_; }

 private:
  std::unique_ptr<QWidget> panel_;
};

}  // namespace ardvex::ui
