#pragma once

#include "ArdvexApp/ui/connections/ConnectionColumn.h"

namespace ardvex::platform {
class SettingsStore;
}

namespace ardvex::ui {

inline constexpr const char* kColumnWidthsKey = "connectionsColumnWidths.v4.fixedOrder";
inline constexpr const char* kColumnOrderKey = "connectionsColumnOrder.v1";

// The table's stored layout. Reads never write back and never fail: a
// missing value, a value of the wrong container and a wrong element each
// fall back as documented below. Saves replace the stored value at once
// (the store coalesces its file writes).

// All 15 keys: max(base, fit), or max(stored number, fit) per recognised key.
ColumnWidths loadColumnWidths(const platform::SettingsStore& store, const TextMeasure& measure = headerTitleWidth);
// Recognised keys only, each raised to its fit width.
void saveColumnWidths(platform::SettingsStore& store, const ColumnWidths& widths,
                      const TextMeasure& measure = headerTitleWidth);
// The default order without an array of strings; else the recognised
// names, normalised.
ColumnOrder loadColumnOrder(const platform::SettingsStore& store);
void saveColumnOrder(platform::SettingsStore& store, const ColumnOrder& order);

}  // namespace ardvex::ui
