/*
 * Constructs the stream matrix view in transmit mode; the rest is inherited.
 */
#include "ArdvexApp/ui/matrix/TransmitPage.h"

namespace ardvex::ui {

TransmitPage::TransmitPage(app::BridgeAppState& state, QWidget* parent) : StreamMatrixView(state, Mode::transmit, parent) {
  setObjectName(QStringLiteral("TransmitPage"));
}

}  // namespace ardvex::ui
