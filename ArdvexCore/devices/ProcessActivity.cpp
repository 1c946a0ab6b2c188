#include "ArdvexCore/devices/ProcessActivity.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace ardvex::devices {

int ProcessActivity::inhibitIdle(const std::string& who, const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_message* reply = nullptr;
  // SD_BUS_ERROR_NULL is a C compound literal that clang refuses in C++;
  // zero-initialised fields are the same empty error.
  sd_bus_error error{};
  int descriptor = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", who.c_str(), why.c_str(), "block") >= 0) {
    int received = -1;
    // The descriptor belongs to the message: keep a duplicate of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) {
      descriptor = fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return descriptor;
}

void ProcessActivity::endInhibit(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

}  // namespace ardvex::devices
