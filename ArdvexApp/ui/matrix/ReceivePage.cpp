/*
 * Fixes the mode and object name; the page's behaviour comes from StreamMatrixView.
 */
#include "ArdvexApp/ui/matrix/ReceivePage.h"

namespace ardvex::ui {

ReceivePage::ReceivePage(app::BridgeAppState& state, QWidget* parent) : StreamMatrixView(state, Mode::receive, parent) {
  setObjectName(QStringLiteral("ReceivePage"));
}

}  // namespace ardvex::ui
