#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "ArdvexApp/ui/controls/Binding.h"

class QMenu;

namespace ardvex::ui {

// The painted pop-up choice of the settings pages, `width` x 24 px or as
// much wider as its selected title needs to show whole (a title is what the
// user must read to know the choice): the title and an up-down chevron on a
// rounded translucent fill. A press opens a menu of every title in order,
// the shown one checked and under the pointer; a disabled picker takes no
// input. Tab reaches it (a press does not take the focus): it shows the
// focus ring, Space, Return or Alt+Down open the menu, and Up, Down, Home
// and End choose the neighbouring, first or last title without it.
// Painted from titles only: WidthLockedPicker<Value> below adds the values
// and the binding.
class WidthLockedPickerView : public QWidget {
 public:
  WidthLockedPickerView(int width, QWidget* parent);

  // The titles in order and the index shown (-1: none matches, shows the first).
  void setTitles(std::vector<QString> titles, int selectedIndex);
  // The selected title, else the first option's, else empty.
  QString shownTitle() const;
  // The title as painted: cut at its tail only where the picker is given
  // less than its own width.
  QString paintedTitle() const;
  // The width that shows the selected title whole (at least the locked one).
  int wholeTitleWidth() const;
  // The most the picker widens to for its title, none for no limit: a
  // longer title is cut at its tail and shown whole in the tooltip. Never
  // below the locked width.
  void setWidestWidth(std::optional<int> widest);
  // What the picker is for: with a widest width, its tooltip, after the
  // whole title when that is cut.
  void setPurpose(const QString& purpose);
  bool isHovered() const { return hovered_; }
  QMenu& menu() { return *menu_; }
  // After the titles or the choice changed (a pick included), before the
  // next paint: an owner that sets the widest width refits it here.
  std::function<void()> onTitlesChanged = [] {};

 protected:
  virtual void choose(int index) = 0;

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The locked width, widened to show the current title whole.
  void fitTitle();
  void openMenu();
  QRectF titleRect() const;

  int lockedWidth_;
  std::optional<int> widest_;
  QString purpose_;
  std::vector<QString> titles_;
  int selectedIndex_ = -1;
  bool hovered_ = false;
  QMenu* menu_;
};

// The picker over values of one type. `selection` is read on refresh() and
// written on every pick, the already selected one included.
template <typename Value>
class WidthLockedPicker : public WidthLockedPickerView {
 public:
  struct Option {
    Value value;
    QString title;
  };

  WidthLockedPicker(std::vector<Option> options, Binding<Value> selection, int width, QWidget* parent = nullptr)
      : WidthLockedPickerView(width, parent), options_(std::move(options)), selection_(std::move(selection)) {
    refresh();
  }

  void setOptions(std::vector<Option> options) {
    options_ = std::move(options);
    refresh();
  }
  void setSelection(Binding<Value> selection) {
    selection_ = std::move(selection);
    refresh();
  }
  // Re-reads the binding: the first option equal to it is shown.
  void refresh() {
    std::vector<QString> titles;
    int selected = -1;
    const Value current = selection_.get();
    for (size_t i = 0; i < options_.size(); ++i) {
      titles.push_back(options_[i].title);
      if (selected < 0 && options_[i].value == current) selected = static_cast<int>(i);
    }
    setTitles(std::move(titles), selected);
  }

 protected:
  void choose(int index) override {
    if (index < 0 || index >= static_cast<int>(options_.size())) return;
    selection_.set(options_[static_cast<size_t>(index)].value);
    refresh();
  }

 private:
  std::vector<Option> options_;
  Binding<Value> selection_;
};

}  // namespace ardvex::ui
