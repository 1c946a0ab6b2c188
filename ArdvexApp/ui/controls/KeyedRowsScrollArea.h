#pragma once

#include <QAbstractScrollArea>
#include <QScrollArea>

namespace ardvex::ui {

// A scroll area round a rows view that keeps its own keyboard cell in
// sight. Tab moves on without QScrollArea's own step, which makes the
// last child it focused visible: the whole rows view, larger than the
// area once there are many rows or the window is narrow, so the area
// scrolled to the middle of its rows as the keys came or went.
class KeyedRowsScrollArea final : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  bool focusNextPrevChild(bool next) override { return QAbstractScrollArea::focusNextPrevChild(next); }
};

}  // namespace ardvex::ui
