/*
 * Maps one page's pane state to keys in the settings store. The mode picks the key set once, at
 * construction, and each getter then reads the store anew, with no copy kept here. Reads check the
 * type and fall back to a default, while writes pass the value straight on.
 */
#include "ArdvexApp/ui/matrix/StreamMatrixPaneSettings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/settings/SettingsStore.h"

namespace ardvex::ui {

// The keys are string literals, so the pointers stay valid for the whole run. Any mode other than
// receive gets the transmit set.
StreamMatrixPaneSettings::Keys StreamMatrixPaneSettings::keys(StreamMatrixMode mode) {
  if (mode == StreamMatrixMode::receive) {
    return {"receiveConnectionsCollapsed", "receiveConnectionsExpandedWidth", "receiveConnectionsCollapsedWidth",
            "receiveLabelsPaneWidth", 220};
  }
  return {"transmitConnectionsCollapsed", "transmitConnectionsExpandedWidth", "transmitConnectionsCollapsedWidth",
          "transmitLabelsPaneWidth", 260};
}

StreamMatrixPaneSettings::StreamMatrixPaneSettings(platform::SettingsStore& store, StreamMatrixMode mode)
    : store_(store), keys_(keys(mode)) {}

bool StreamMatrixPaneSettings::connectionsCollapsed() const {
  const auto stored = store_.jsonValue(keys_.collapsed);
  // A missing value or a non-boolean such as 1 reads as false, which means expanded.
  return stored && stored->is_boolean() ? stored->get<bool>() : false;
}

// An integer such as 300 counts as a number and reads as 300.0; the string "300" gives the
// fallback. Zero and negative widths pass through.
double StreamMatrixPaneSettings::width(const char* key, double fallback) const {
  const auto stored = store_.jsonValue(key);
  if (!stored || !stored->is_number()) return fallback;
  const double value = stored->get<double>();
  return std::isfinite(value) ? value : fallback;
}

double StreamMatrixPaneSettings::connectionsExpandedWidth() const {
  return width(keys_.expandedWidth, kDefaultExpandedWidth);
}
double StreamMatrixPaneSettings::connectionsCollapsedWidth() const {
  return width(keys_.collapsedWidth, kDefaultCollapsedWidth);
}
// The one default that differs by page: 220 for receive, 260 for transmit.
double StreamMatrixPaneSettings::labelsPaneWidth() const { return width(keys_.labelsWidth, keys_.defaultLabelsWidth); }

void StreamMatrixPaneSettings::setConnectionsCollapsed(bool collapsed) { store_.setValue(keys_.collapsed, collapsed); }
void StreamMatrixPaneSettings::setConnectionsExpandedWidth(double width) { store_.setValue(keys_.expandedWidth, width); }
void StreamMatrixPaneSettings::setConnectionsCollapsedWidth(double width) {
  store_.setValue(keys_.collapsedWidth, width);
}
void StreamMatrixPaneSettings::setLabelsPaneWidth(double width) { store_.setValue(keys_.labelsWidth, width); }

}  // namespace ardvex::ui
