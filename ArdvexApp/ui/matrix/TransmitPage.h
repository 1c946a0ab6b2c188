#pragma once

#include "ArdvexApp/ui/matrix/StreamMatrixView.h"

namespace ardvex::ui {

// The window's Transmit page: the stream matrix view in its transmit mode,
// named "TransmitPage". GUI thread.
class TransmitPage final : public StreamMatrixView {
 public:
  explicit TransmitPage(app::BridgeAppState& state, QWidget* parent = nullptr);
};

}  // namespace ardvex::ui
