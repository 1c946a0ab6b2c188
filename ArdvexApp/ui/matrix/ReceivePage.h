#pragma once

#include "ArdvexApp/ui/matrix/StreamMatrixView.h"

namespace ardvex::ui {

// The window's Receive page: the stream matrix view in its receive mode,
// named "ReceivePage". GUI thread.
class ReceivePage final : public StreamMatrixView {
 public:
  explicit ReceivePage(app::BridgeAppState& state, QWidget* parent = nullptr);
};

}  // namespace ardvex::ui
