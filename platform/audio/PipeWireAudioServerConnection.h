#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/AudioServerConnection.h"
#include "platform/audio/PipeWireAudioHardware.h"

namespace ardvex::audio {

// The user's PipeWire server, found as libpipewire finds it
// (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR), held for the life
// of the program: connected on a thread of its own ("ardvex-audio-server"),
// so no caller ever waits on the server; tried again every `retryPeriod`
// while it cannot be reached (the thread sleeps in between, woken only by
// destruction); and, when the connection breaks, its devices unpublished on
// that thread and the server sought again.
//
// Threads: the constructor, waitForFirstAttempt and the destructor on the
// owner's thread; availability and setObserver anywhere; the observer on
// the connection's thread, never under the device layer's locks.
class PipeWireAudioServerConnection final : public AudioServerConnection {
 public:
  struct Options {
    PipeWireAudioHardware::Options hardware;
    std::chrono::milliseconds retryPeriod{std::chrono::seconds(2)};
  };

  // Starts the first attempt at once.
  explicit PipeWireAudioServerConnection(Options options);
  // Disconnects: the devices are unpublished before it returns.
  ~PipeWireAudioServerConnection() override;
  PipeWireAudioServerConnection(const PipeWireAudioServerConnection&) = delete;
  PipeWireAudioServerConnection& operator=(const PipeWireAudioServerConnection&) = delete;

  // Waits, up to `bound`, until the first attempt has ended; what it gave.
  Availability waitForFirstAttempt(std::chrono::milliseconds bound);

  Availability availability() const override;
  void setObserver(Observer observer) override;

 private:
  void run();
  // Publishes a change and tells the observer (connection thread).
  void report(Availability availability);

  const Options options_;
  mutable std::mutex mutex_;  // guards the fields up to the thread
  std::condition_variable wake_;
  Availability availability_{false, "not connected yet"};
  bool attempted_ = false;
  bool lost_ = false;
  bool stopping_ = false;
  // Held while the observer runs, so that setObserver waits it out.
  std::mutex observerMutex_;
  Observer observer_;
  std::thread thread_;
};

}  // namespace ardvex::audio
