#pragma once

#include <QString>

#include "ArdvexApp/state/model/ArdvexConnection.h"

namespace ardvex::ui {

// The title of a connection row in the table and the panels: the trimmed name; else the
// host of the trimmed host text when it reads as a URL with a host (strict
// parsing: "//host" or "scheme://host"; "10.0.0.2" and "[::1]" stay text);
// else the trimmed host text; else "Ardvex Name", marked as a placeholder.
struct ConnectionRowTitle {
  QString title;
  bool isPlaceholder = false;
};

ConnectionRowTitle connectionRowTitle(const app::ArdvexConnection& connection);

}  // namespace ardvex::ui
