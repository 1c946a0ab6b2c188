/*
 * Converts the table's column widths and order to JSON in the settings store and back, keyed by
 * raw value. Names matching no column are skipped both ways. Widths are raised to the header's fit
 * width on load as well as on save, since `measure` may differ between the two.
 */
#include "ArdvexApp/ui/connections/ConnectionColumnLayout.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/settings/SettingsStore.h"

namespace ardvex::ui {

ColumnWidths loadColumnWidths(const platform::SettingsStore& store, const TextMeasure& measure) {
  ColumnWidths widths;
  for (ConnectionColumn c : allConnectionColumns())
    widths[rawValue(c)] = std::max(columnBaseWidth(c), headerFitWidth(c, measure));
  const std::optional<nlohmann::json> stored = store.jsonValue(kColumnWidthsKey);
  if (!stored || !stored->is_object()) return widths;
  for (const auto& [key, value] : stored->items()) {
    const auto column = connectionColumnFromRawValue(QString::fromStdString(key));
    if (!column || !value.is_number()) continue;
    // The base takes no part here: with base 45 and fit 38, a stored 40 stays 40 and a stored 30
    // becomes 38.
    widths[rawValue(*column)] = std::max(value.get<double>(), headerFitWidth(*column, measure));
  }
  return widths;
}

void saveColumnWidths(platform::SettingsStore& store, const ColumnWidths& widths, const TextMeasure& measure) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, width] : widths) {
    const auto column = connectionColumnFromRawValue(key);
    if (column) object[key.toStdString()] = std::max(width, headerFitWidth(*column, measure));
  }
  // A column absent from `widths` loses its stored width and next loads at its default.
  store.setValue(kColumnWidthsKey, std::move(object));
}

ColumnOrder loadColumnOrder(const platform::SettingsStore& store) {
  const std::optional<nlohmann::json> stored = store.jsonValue(kColumnOrderKey);
  if (!stored || !stored->is_array()) return defaultColumnOrder();
  ColumnOrder order;
  for (const auto& element : *stored) {
    // One non-string element discards the whole list, whereas an unknown name is merely skipped.
    if (!element.is_string()) return defaultColumnOrder();
    if (auto column = connectionColumnFromRawValue(QString::fromStdString(element.get<std::string>())))
      order.push_back(*column);
  }
  // An empty array gives declaration order with the bitrate moved after Password, not
  // defaultColumnOrder().
  return normalizeColumnOrder(order);
}

void saveColumnOrder(platform::SettingsStore& store, const ColumnOrder& order) {
  nlohmann::json array = nlohmann::json::array();
  for (ConnectionColumn c : normalizeColumnOrder(order)) array.push_back(rawValue(c).toStdString());
  store.setValue(kColumnOrderKey, std::move(array));
}

}  // namespace ardvex::ui
