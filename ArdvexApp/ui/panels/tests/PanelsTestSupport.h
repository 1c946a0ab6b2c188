#pragma once

// Helpers of the panels' tests: recording Configs, a shown host window,
// a paint counter, pictures into ui-images/ of the build tree.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/ui/controls/tests/UiImages.h"

namespace ardvex::ui::testing {

// Runs the posted events (update requests included) until none are left.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// A shown, active top-level window holding `child` at `geometry`.
inline std::unique_ptr<QWidget> hostFor(QWidget* child, QRect geometry) {
  auto host = std::make_unique<QWidget>();
  host->resize(geometry.x() + geometry.width() + 20, geometry.y() + geometry.height() + 20);
  child->setParent(host.get());
  child->setGeometry(geometry);
  host->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  host->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
  settle();
  return host;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
  int paints = 0;
  QRegion painted;  // the union of the painted regions

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      painted += static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }
};

// Connections with names "Row 0", "Row 1", ...
inline std::vector<app::ArdvexConnection> rows(int count) {
  std::vector<app::ArdvexConnection> result(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) result[static_cast<size_t>(i)].name = "Row " + std::to_string(i);
  return result;
}

// What the callbacks reported, in order: "select 1", "mode 1 voice", ...
struct CallLog {
  std::vector<std::string> calls;
  std::vector<app::ArdvexConnection> rows;
  int indexOf(const app::Uuid& id) const {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return static_cast<int>(i);
    return -1;
  }
  void add(const std::string& what, const app::Uuid& id, const std::string& value = {}) {
    calls.push_back(what + " " + std::to_string(indexOf(id)) + (value.empty() ? "" : " " + value));
  }
};

}  // namespace ardvex::ui::testing
