#include "ArdvexApp/ui/workspace/ContentView.h"

namespace ardvex::ui {

ContentView::ContentView(app::BridgeAppState& state, QWidget* parent) : QWidget(parent) { (void)state; }

}  // namespace ardvex::ui
