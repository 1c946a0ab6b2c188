#pragma once

#include <functional>
#include <string>

#include <QDBusConnection>
#include <QObject>

namespace ardvex::platform {

// Tells the GUI thread when the machine is about to sleep and when it woke:
// logind's PrepareForSleep signal (true before sleep, false after wake) on
// the system bus it is given. Without a bus it writes one log line and
// stays silent.
class SleepWatcher final : public QObject {
  Q_OBJECT

 public:
  SleepWatcher(QDBusConnection systemBus, std::function<void(bool goingToSleep)> onChange,
               const std::function<void(const std::string&)>& log);

  bool watching() const { return watching_; }

 private Q_SLOTS:
  void prepareForSleep(bool goingToSleep);

 private:
  QDBusConnection bus_;
  std::function<void(bool)> onChange_;
  bool watching_ = false;
};

}  // namespace ardvex::platform
