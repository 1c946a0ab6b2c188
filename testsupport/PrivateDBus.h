#pragma once

// A private dbus-daemon for one test (Qt test programs only): stand-in
// services register on their own connection to it, so no test reaches the
// user's or the system's bus.

#include <QProcess>
#include <QString>

namespace ardvex::test {

class PrivateDBus {
 public:
  PrivateDBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (daemon_.waitForStarted() && daemon_.waitForReadyRead(30000)) {
      address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
  }
  ~PrivateDBus() {
    daemon_.terminate();
    daemon_.waitForFinished();
  }
  PrivateDBus(const PrivateDBus&) = delete;
  PrivateDBus& operator=(const PrivateDBus&) = delete;

  // Empty when the daemon did not start.
  const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

}  // namespace ardvex::test
