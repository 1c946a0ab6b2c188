#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace ardvex::audio {

// The program's hold on the machine's audio server: whether the server's
// devices are published in the device registry, and why not. The device
// layer's own notices come first: by the time the observer hears "available"
// the devices are listed, and by the time it hears "unavailable" they are
// gone (their 'livn' and the system's 'dev#' listeners already told).
class AudioServerConnection {
 public:
  struct Availability {
    bool available = false;
    // Why not, as the user reads it ("the PipeWire server cannot be
    // reached"); empty while available.
    std::string reason;
    friend bool operator==(const Availability&, const Availability&) = default;
  };
  // Called with each change, on a thread of the connection's own; it must
  // not call back into the connection.
  using Observer = std::function<void(const Availability&)>;

  virtual ~AudioServerConnection() = default;
  virtual Availability availability() const = 0;
  // Replaces the observer (empty: no more notices). Once it returns, the
  // previous observer is not running and is not called again.
  virtual void setObserver(Observer observer) = 0;
};

// A server the test turns on and off: set() tells the observer on the
// caller's thread.
class FakeAudioServerConnection final : public AudioServerConnection {
 public:
  explicit FakeAudioServerConnection(Availability initial = {true, {}}) : availability_(std::move(initial)) {}

  Availability availability() const override {
    std::lock_guard lock(mutex_);
    return availability_;
  }
  void setObserver(Observer observer) override {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void set(Availability availability) {
    std::lock_guard lock(mutex_);
    if (availability == availability_) return;
    availability_ = std::move(availability);
    if (observer_) observer_(availability_);
  }

 private:
  mutable std::mutex mutex_;
  Availability availability_;
  Observer observer_;
};

}  // namespace ardvex::audio
