#pragma once

namespace ardvex::ui {

// Which page a crosspoint matrix serves. Receive: rows are the connection's
// received channels, columns the playback device's outputs. Transmit: rows
// are the capture device's inputs, columns the channels sent.
struct CrosspointMatrixRenderer {
  enum class Mode { receive, transmit };
};

}  // namespace ardvex::ui
