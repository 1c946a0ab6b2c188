#pragma once

// Helpers of the controls' tests: a shown host window, pictures into
// ui-images/ of the build tree, and pixel reads from a widget's grab.

#include <memory>
#include <string>

#include <QDir>
#include <QImage>
#include <QTest>
#include <QPalette>
#include <QWidget>
#include <gtest/gtest.h>

namespace ardvex::ui::testing {

inline void saveImage(QWidget& widget, const std::string& name) {
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  widget.grab().save(QStringLiteral(ARDVEX_UI_IMAGES_DIR) + "/" + QString::fromStdString(name) + ".png");
}

// A top-level host, shown and exposed, with the window's dark background.
inline std::unique_ptr<QWidget> shownHost(QRect geometry = QRect(100, 100, 400, 300)) {
  auto host = std::make_unique<QWidget>();
  host->setGeometry(geometry);
  host->setAutoFillBackground(true);
  QPalette palette = host->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.082f, 0.09f, 0.106f));
  host->setPalette(palette);
  host->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  host->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
  return host;
}

// The widget painted alone onto an opaque black image, at one device pixel
// per logical pixel.
inline QImage paintedOnBlack(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::black);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

}  // namespace ardvex::ui::testing
