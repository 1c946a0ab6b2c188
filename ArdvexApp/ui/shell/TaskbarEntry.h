#pragma once

#include <cstdint>

namespace ardvex::ui {

// The taskbar's entry of a top-level window on X11: the window manager's
// _NET_WM_STATE_SKIP_TASKBAR state, asked for through xcb. Nothing elsewhere
// (Wayland, offscreen): there the entry cannot be taken away.
namespace TaskbarEntry {

// True on the xcb platform with a connection to the X server.
bool supported();
// Asks the window manager to add or remove the skip state; false when not
// supported.
bool setSkipTaskbar(uintptr_t window, bool skip);

}  // namespace TaskbarEntry
}  // namespace ardvex::ui
