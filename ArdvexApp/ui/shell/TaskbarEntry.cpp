/*
 * Asks an X11 window manager to hide or show a window's taskbar entry by sending a client message
 * to the root window. Both public functions go through connection(), whose null result off X11
 * makes them answer false. True from setSkipTaskbar() means the request was sent, not that it was
 * carried out.
 */
#include "ArdvexApp/ui/shell/TaskbarEntry.h"

#include <cstring>

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace ardvex::ui::TaskbarEntry {
namespace {

xcb_connection_t* connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  // The 0 lets the server create a name it does not know yet.
  auto cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t result = reply->atom;
  // xcb allocates the reply and leaves freeing it to the caller.
  free(reply);
  return result;
}

}  // namespace

bool supported() { return connection() != nullptr; }

bool setSkipTaskbar(uintptr_t window, bool skip) {
  xcb_connection_t* x = connection();
  if (x == nullptr) return false;
  const xcb_atom_t state = atom(x, "_NET_WM_STATE");
  const xcb_atom_t skipTaskbar = atom(x, "_NET_WM_STATE_SKIP_TASKBAR");
  if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE) return false;
  xcb_client_message_event_t event;
  // Also leaves data32[2] at 0, meaning no second state to change.
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = xcb_window_t(window);
  event.type = state;
  event.data.data32[0] = skip ? 1 : 0;  // _NET_WM_STATE_ADD : _NET_WM_STATE_REMOVE
  event.data.data32[1] = skipTaskbar;
  event.data.data32[3] = 1;  // from an application
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_send_event(x, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // xcb buffers requests, so without this the message could wait unsent.
  xcb_flush(x);
  return true;
}

}  // namespace ardvex::ui::TaskbarEntry
