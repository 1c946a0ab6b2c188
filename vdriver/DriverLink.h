#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/EventLoop.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/systemlog/SystemLog.h"
#include "vdriver/MappedRing.h"

namespace ardvex::vdriver {

// The device's link to the broker: it says {"driverHello": n} on every new
// connection and maps the ring that comes back with each {"pong": n + 1},
// after the sealed-memory checks. While the broker is absent (no socket
// yet, refused, gone) it tries again every 2 s; the service manager starts
// the broker on the first connection.
//
// Before connecting it pins the broker as the application's client does:
// the socket's directory must be ours with mode 0700 and the listener's
// uid ours. The device is a service that should outlive a mistake in that
// directory, so a failed pin is retried too (it is checked afresh each
// time); each distinct failure is logged once.
//
// Everything runs on the loop's thread.
class DriverLink {
 public:
  enum class State { stopped, waitingToRetry, helloSent, ringReceived };

  struct Options {
    // The directory holding the broker's socket; asked on every attempt.
    std::function<std::string()> directory;
    uid_t uid = ::getuid();
    std::chrono::nanoseconds retryDelay = std::chrono::seconds(2);
    platform::SystemLog::Sink log = platform::SystemLog::sink();
    // A ring that passed the checks; the callee takes it over.
    std::function<void(std::unique_ptr<MappedRing>)> onRing;
    std::function<void(State)> onStateChanged;
  };

  // Production options (without onRing): this user's runtime directory,
  // the system log.
  static Options defaultOptions();

  DriverLink(platform::EventLoop& loop, Options options);
  ~DriverLink();
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  // Connects now (or schedules the retry).
  void start();
  State state() const { return state_; }

 private:
  void connect();
  void handleReadable();
  void takeRing(int64_t pong, std::optional<platform::UniqueFd> descriptor);
  void linkFailed(const std::string& why);
  void scheduleRetry();
  void setState(State state);
  // Logs `text` unless it repeats the last failure.
  void logFailure(const std::string& text);
  void log(platform::SystemLog::Level level, const std::string& text) const;

  platform::EventLoop& loop_;
  Options options_;
  State state_ = State::stopped;
  platform::UniqueFd connection_;
  std::optional<platform::EventLoop::TimerId> retry_;
  int64_t hello_ = 0;
  std::string lastFailure_;
};

}  // namespace ardvex::vdriver
