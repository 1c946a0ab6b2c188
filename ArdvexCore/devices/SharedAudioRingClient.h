#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ArdvexCore/devices/SharedAudioRingReader.h"
#include "platform/ipc/EventLoop.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/systemlog/SystemLog.h"

namespace ardvex::devices {

// The application's end of the shared ring: it creates and maps the 32 MiB
// region (a sealed memfd), hands it to the broker over the local socket,
// keeps that link up, and reads and writes frames.
//
// The link runs on its own thread, "local.ardvex.virtualaudio.ipc.app",
// created on the first start and kept until destruction. Before it sends
// anything it pins the broker: the socket's directory must be ours with
// mode 0700 and the listener's uid ours. A failed pin gives up until the
// next stop and start; a missing directory or socket is retried every 2 s.
//
// Threads: start, stop and destruction on the owner's (control) thread,
// never concurrently with each other; write, read and the index getters on
// the pump's thread, with no lock; the other getters anywhere. The owner
// must make sure no read or write is in progress when it calls stop (the
// pump's stop joins its thread first).
class SharedAudioRingClient {
 public:
  enum class LinkState { stopped, waitingToRetry, helloSent, acknowledged, givenUp };

  struct Options {
    // The directory holding the broker's socket; asked on every attempt.
    std::function<std::string()> directory;
    uid_t uid = ::getuid();
    std::chrono::nanoseconds retryDelay = std::chrono::seconds(2);
    platform::SystemLog::Sink log = platform::SystemLog::sink();
    // Called on the link thread after every change of linkState.
    std::function<void(LinkState)> onLinkStateChanged;
  };

  // Production options: the runtime directory of this user, the system log.
  static Options defaultOptions();

  explicit SharedAudioRingClient(Options options = defaultOptions());
  ~SharedAudioRingClient();
  SharedAudioRingClient(const SharedAudioRingClient&) = delete;
  SharedAudioRingClient& operator=(const SharedAudioRingClient&) = delete;

  // Maps and initialises the ring and starts the link. 0 on success or when
  // already started (which changes nothing), -1 when no memory could be
  // mapped.
  int start();
  // Tears the link down and unmaps the ring. Waits for the link thread.
  void stop();

  // Pump thread. Frames written or delivered; 0 with no frames, no pointer
  // or no mapping.
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) noexcept;
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) noexcept;

  bool isConnected() const noexcept { return connected_.load(std::memory_order_acquire); }
  LinkState linkState() const noexcept { return linkState_.load(std::memory_order_acquire); }
  uint64_t driverWriteIndex() const noexcept;
  uint64_t appReadIndex() const noexcept { return reader_.readPosition(); }
  uint64_t underrunCount() const noexcept { return reader_.underrunCount(); }
  uint32_t driverBufferFrames() const noexcept;
  // driverToApp's rate when the device reported one, else appToDriver's;
  // 0 without a mapping.
  uint32_t sampleRate() const noexcept;
  uint64_t driverReadIndex() const noexcept;
  uint64_t appWriteIndex() const noexcept;

  // The mapped region, for tests standing in for the device; null when
  // stopped.
  std::byte* mappingForTesting() const noexcept { return base_.load(std::memory_order_acquire); }

 private:
  // Link thread.
  void connect();
  void handleReadable();
  void linkFailed(const std::string& description);
  void teardown();
  void scheduleRetry();
  void setLinkState(LinkState state);
  void log(platform::SystemLog::Level level, const std::string& text) const;
  // A failure of the link at error level, once: a retry failing the same
  // way says nothing more until the link got further or failed otherwise.
  void reportLinkFailure(const std::string& text);

  Options options_;
  // The pump thread reads the address while the control thread may clear it:
  // an atomic, and the pump is always stopped before the mapping goes.
  std::atomic<std::byte*> base_{nullptr};
  std::atomic<bool> connected_{false};
  std::atomic<LinkState> linkState_{LinkState::stopped};
  SharedAudioRingReader reader_;

  // Control thread (written before the link thread is told, through post).
  std::byte* mapping_ = nullptr;
  platform::UniqueFd memory_;  // invalid when only anonymous memory could be made

  std::unique_ptr<platform::EventLoop> loop_;
  std::thread linkThread_;
  // Link thread only.
  platform::UniqueFd connection_;
  std::optional<platform::EventLoop::TimerId> retry_;
  std::string lastLinkFailure_;
};

}  // namespace ardvex::devices
