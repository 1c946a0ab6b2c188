#include "platform/audio/PipeWireAudioServerConnection.h"

#include <pthread.h>

#include <utility>

namespace ardvex::audio {

PipeWireAudioServerConnection::PipeWireAudioServerConnection(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ardvex-audio-srv");
    run();
  });
}

PipeWireAudioServerConnection::~PipeWireAudioServerConnection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

AudioServerConnection::Availability PipeWireAudioServerConnection::waitForFirstAttempt(
    std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, bound, [&] { return attempted_; });
  return availability_;
}

AudioServerConnection::Availability PipeWireAudioServerConnection::availability() const {
  std::lock_guard lock(mutex_);
  return availability_;
}

void PipeWireAudioServerConnection::setObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
}

void PipeWireAudioServerConnection::report(Availability availability) {
  {
    std::lock_guard lock(mutex_);
    const bool changed = availability.available != availability_.available;
    availability_ = availability;
    if (!changed && attempted_) return;
  }
  std::lock_guard lock(observerMutex_);
  if (observer_) observer_(availability);
}

void PipeWireAudioServerConnection::run() {
  while (true) {
    PipeWireAudioHardware::Options hardwareOptions = options_.hardware;
    // The loop thread only marks the loss; the hardware is taken down here,
    // never on its own loop.
    hardwareOptions.onDisconnected = [this] {
      {
        std::lock_guard lock(mutex_);
        lost_ = true;
      }
      wake_.notify_all();
    };
    std::string error;
    std::unique_ptr<PipeWireAudioHardware> hardware = PipeWireAudioHardware::connect(hardwareOptions, &error);
    if (hardware) {
      report({true, {}});
      {
        std::lock_guard lock(mutex_);
        attempted_ = true;
      }
      wake_.notify_all();
      std::unique_lock lock(mutex_);
      // A loss that came before this wait (or during the first round trips)
      // is in lost_ already, or the connection reads as broken.
      wake_.wait(lock, [&] { return stopping_ || lost_ || !hardware->connected(); });
      lost_ = false;
      const bool stopping = stopping_;
      lock.unlock();
      // Unpublishes every device ('livn', then 'dev#') before the observer
      // hears of it.
      hardware.reset();
      if (stopping) return;
      report({false, "the audio server went away"});
    } else {
      report({false, error});
      {
        std::lock_guard lock(mutex_);
        attempted_ = true;
      }
      wake_.notify_all();
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, options_.retryPeriod, [&] { return stopping_; })) return;
  }
}

}  // namespace ardvex::audio
