/*
 * Wraps a QTimer in each handle, so the handle's lifetime is the timer's: it starts on
 * construction and stops on destruction.
 */
#include "platform/scheduler/QtScheduler.h"

#include <QTimer>

namespace ardvex::platform {
namespace {

class QtTimer final : public Scheduler::Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, bool single, std::function<void()> callback) {
    // Qt's default coarse type may stray from the interval by about 5%.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(single);
    timer_.setInterval(interval);
    // The timer is also the context object, so the connection and the callback it holds go with
    // it.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(callback));
    timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace

std::unique_ptr<Scheduler::Timer> QtScheduler::repeating(std::chrono::milliseconds period,
                                                         std::function<void()> callback) {
  return std::make_unique<QtTimer>(period, false, std::move(callback));
}

std::unique_ptr<Scheduler::Timer> QtScheduler::singleShot(std::chrono::milliseconds delay,
                                                          std::function<void()> callback) {
  return std::make_unique<QtTimer>(delay, true, std::move(callback));
}

}  // namespace ardvex::platform
