#pragma once

#include <QWidget>

class QScrollArea;

namespace ardvex::ui {

class ArdvexPopupMenuListView;

// The content of a value popup's scrolling list panel: a rounded dark
// backdrop and, 1 px inside it, a scroll area holding the rows, whose
// scroll bar shows only while the list is taller than the panel. GUI thread.
class ArdvexPopupMenuContainerView : public QWidget {
 public:
  explicit ArdvexPopupMenuContainerView(QWidget* parent = nullptr);

  ArdvexPopupMenuListView& list() { return *list_; }
  QScrollArea& scrollArea() { return *scrollArea_; }

  // Centres the selected row in the visible part, or stays at the top when
  // no row holds the selected value.
  void scrollToSelection();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QScrollArea* scrollArea_;
  ArdvexPopupMenuListView* list_;
};

}  // namespace ardvex::ui
