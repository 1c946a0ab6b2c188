// ardvex-vdriver: the virtual audio device. Publishes the device's two
// nodes in the PipeWire graph and serves the application's shared ring,
// which the broker hands over. Run by the user's service manager for the
// whole session; no arguments. Exits 1 when PipeWire cannot be reached or
// goes away, so that the service manager starts it again.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ipc/EventLoop.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/systemlog/SystemLog.h"
#include "vdriver/VirtualDriver.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer only (the tests run this program beside the private
// server): the same rules for PipeWire's own hand-overs as the test
// programs. Without them a report inside PipeWire ends this program, and
// with it the device, in the middle of a test.
#include "platform/audio/PipeWireThreadSanitizerRules.h"
extern "C" const char* __tsan_default_suppressions() { return ardvex::audio::kPipeWireThreadSanitizerSuppressions; }
extern "C" const char* __tsan_default_options() { return ardvex::audio::kPipeWireThreadSanitizerOptions; }
#endif

int main() {
  using ardvex::platform::SystemLog;
  SystemLog::open("ardvex-vdriver");
  SystemLog::write(SystemLog::Level::debug, "ARDVEX_VDRIVER: starting");
  // Sends never raise SIGPIPE (MSG_NOSIGNAL); this covers anything else.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGTERM and SIGINT end the loop in order (nodes removed, ring unmapped).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before PipeWire's threads inherit the mask
  ardvex::platform::UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));

  ardvex::platform::EventLoop loop;
  int status = EXIT_SUCCESS;
  ardvex::vdriver::VirtualDriver::Options options;
  options.onServerLost = [&] {
    status = EXIT_FAILURE;
    loop.stop();
  };
  std::string error;
  std::unique_ptr<ardvex::vdriver::VirtualDriver> driver =
      ardvex::vdriver::VirtualDriver::create(loop, std::move(options), &error);
  if (!driver) {
    SystemLog::write(SystemLog::Level::error, "ARDVEX_VDRIVER: " + error);
    return EXIT_FAILURE;
  }
  if (stopFd) loop.watch(stopFd.get(), [&](uint32_t) { loop.stop(); });
  SystemLog::write(SystemLog::Level::debug, "ARDVEX_VDRIVER: device published");
  loop.run();
  if (stopFd) loop.unwatch(stopFd.get());
  driver.reset();
  return status;
}
