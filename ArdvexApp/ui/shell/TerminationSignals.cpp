/*
 * Moves a signal out of handler context: forwardSignal writes one byte to a non-blocking pipe, and
 * a notifier on the event loop drains it, calling the callback once per byte. The file-level
 * writeEnd joins both sides and marks that an instance is active.
 */
#include "ArdvexApp/ui/shell/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

namespace ardvex::ui {
namespace {

int writeEnd = -1;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void forwardSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> handler) : onSignal_(std::move(handler)) {
  int fds[2];
  if (writeEnd >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  writeEnd = fds[1];
  notifier_ = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char number = 0;
    while (::read(int(notifier_->socket()), &number, 1) == 1) {
      if (onSignal_) onSignal_(number);
    }
  });
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // An instance that installed nothing must leave another's pipe and handlers alone.
  if (notifier_ == nullptr) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Default actions return before the pipe closes, so forwardSignal never writes to a closed
  // descriptor.
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  ::close(int(notifier_->socket()));
  ::close(writeEnd);
  writeEnd = -1;
}

}  // namespace ardvex::ui
