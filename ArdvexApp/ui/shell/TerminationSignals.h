#pragma once

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace ardvex::ui {

// SIGTERM, SIGINT and SIGHUP turned into a call on the GUI thread: the
// handler only writes the signal's number to a pipe, whose reading end the
// event loop watches. One per process.
class TerminationSignals : public QObject {
 public:
  explicit TerminationSignals(std::function<void(int signal)> onSignal);
  ~TerminationSignals() override;

  bool installed() const { return notifier_ != nullptr; }

 private:
  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ardvex::ui
