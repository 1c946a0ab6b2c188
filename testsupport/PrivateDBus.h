#pragma once

// A private dbus-daemon for one test (Qt test programs only): stand-in
// services register on their own connection to it, so no test reaches the
// user's or the system's bus.
//
// Started with fork and exec, not QProcess: QProcess starts its child with
// vfork semantics through a raw clone that ThreadSanitizer cannot see, and
// the child's intercepted calls then run on the parent's sanitizer state,
// which afterwards misses the parent's own locks and reports races that are
// not there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

namespace ardvex::test {

class PrivateDBus {
 public:
  PrivateDBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    output_ = fds[0];
    if (pid_ < 0) return;
    // The address is the first line it prints.
    std::string line;
    pollfd wait{output_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 30000) == 1) {
      char buffer[256];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    if (auto end = line.find('\n'); end != std::string::npos) address_ = QString::fromStdString(line.substr(0, end));
  }
  ~PrivateDBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  PrivateDBus(const PrivateDBus&) = delete;
  PrivateDBus& operator=(const PrivateDBus&) = delete;

  // Empty when the daemon did not start.
  const QString& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  QString address_;
};

// What logind sends before the machine sleeps (true) and after it woke
// (false), from a stand-in's connection.
inline bool sendPrepareForSleep(const QDBusConnection& logind, bool sleeping) {
  auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                           QStringLiteral("PrepareForSleep"));
  signal << sleeping;
  return logind.send(signal);
}

}  // namespace ardvex::test
