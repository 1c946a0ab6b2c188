#pragma once

#include "ArdvexApp/ui/matrix/MatrixPaneData.h"

namespace ardvex::platform {
class SettingsStore;
}

namespace ardvex::ui {

// The four pane settings of one page in the settings store, so collapse
// and widths outlive the page and the program: "receiveConnectionsCollapsed",
// "receiveConnectionsExpandedWidth", "receiveConnectionsCollapsedWidth",
// "receiveLabelsPaneWidth" and their transmit twins. A value of the wrong
// type (or a width that is no finite number) reads as the default. Widths
// are stored as given; whoever lays panes out clamps them. GUI thread.
class StreamMatrixPaneSettings {
 public:
  struct Keys {
    const char* collapsed;
    const char* expandedWidth;
    const char* collapsedWidth;
    const char* labelsWidth;
    double defaultLabelsWidth;
  };
  static constexpr double kDefaultExpandedWidth = 420;
  static constexpr double kDefaultCollapsedWidth = 148;
  static Keys keys(StreamMatrixMode mode);

  StreamMatrixPaneSettings(platform::SettingsStore& store, StreamMatrixMode mode);

  bool connectionsCollapsed() const;
  double connectionsExpandedWidth() const;
  double connectionsCollapsedWidth() const;
  double labelsPaneWidth() const;
  void setConnectionsCollapsed(bool collapsed);
  void setConnectionsExpandedWidth(double width);
  void setConnectionsCollapsedWidth(double width);
  void setLabelsPaneWidth(double width);

 private:
  double width(const char* key, double fallback) const;

  platform::SettingsStore& store_;
  Keys keys_;
};

}  // namespace ardvex::ui
