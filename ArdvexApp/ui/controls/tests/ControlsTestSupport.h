#pragma once

// Helpers of the controls' tests: a shown host window, pictures into
// ui-images/ of the build tree, and pixel reads from a widget's grab.

#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QImage>
#include <QTest>
#include <QPalette>
#include <QWidget>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/tests/UiImages.h"

namespace ardvex::ui::testing {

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

// A widget of type Base that counts the presses and records the keys that
// reach it, then handles them as Base does: a control that passes a press
// or key on, or swallows it, shows here.
template <typename Base>
class Recording : public Base {
 public:
  using Base::Base;
  int presses = 0;
  std::vector<int> keys;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    Base::mousePressEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    keys.push_back(event->key());
    Base::keyPressEvent(event);
  }
};

}  // namespace ardvex::ui::testing
