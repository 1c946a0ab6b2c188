#pragma once

#include <QWidget>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::ui {

// The main window's content over the state object.
class ContentView : public QWidget {
  Q_OBJECT
 public:
  explicit ContentView(app::BridgeAppState& state, QWidget* parent = nullptr);
};

}  // namespace ardvex::ui
