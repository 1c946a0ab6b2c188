#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ipc/UniqueFd.h"
#include "vdriver/RingHandoff.h"

struct pw_context;
struct pw_core;
struct pw_filter;
struct pw_thread_loop;
struct spa_hook;
struct spa_io_position;

namespace ardvex::vdriver {

// The virtual audio device in the PipeWire graph: two filter nodes that
// carry "ardvex.device.uid" = ArdvexDriver.deviceUID (so the inventory
// shows them as one device) and the description ArdvexDriver.deviceName.
//
// - The sink (Audio/Sink) takes 128 mono float ports AUX0...AUX127; what is
//   played into them goes into the ring's driverToApp, continuing from the
//   ring's own write index. Without a ring it is discarded.
// - The source (Audio/Source) puts out 128 mono float ports; they play
//   appToDriver through a DriverRingReader. Without a ring: silence.
//
// Both run at the graph's rate and quantum and in one node group, so that
// one driver clocks them. Whenever either callback meets a new ring, a new
// rate or a new quantum, it stores driverBufferFrames (the quantum) and the
// driverToApp sampleRate (the rate), then bumps driverGeneration so that
// the application's reader starts over at our writer, and signals
// `eventFd()`.
//
// Threads: construction, attach and destruction on the control thread;
// the process callbacks on PipeWire's realtime data thread (no allocation,
// no lock; a system call only to signal the rare announcement);
// `serverLost` anywhere; `status` on the control thread.
class VirtualDevice {
 public:
  struct Options {
    // client-rt.conf: the data thread runs SCHED_FIFO where allowed.
    std::string configName = "client-rt.conf";
    // Below a hardware device's, so that the session manager makes it the
    // default only when the user chooses it (or nothing else exists).
    int prioritySession = 600;
    std::string sinkNodeName = "ardvex_virtual_sink";
    std::string sourceNodeName = "ardvex_virtual_source";
  };
  static constexpr uint32_t kChannels = 128;

  // Connects to the server and publishes both nodes; null with `error` set
  // when the server cannot be reached or a node cannot be made.
  static std::unique_ptr<VirtualDevice> create(const Options& options, std::string* error);
  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // Control thread: uses `ring` from the next cycle on; the previous ring is
  // unmapped once neither callback still uses it.
  void attach(std::unique_ptr<MappedRing> ring);

  // Readable (eventfd) after an announcement or the loss of the server.
  int eventFd() const { return event_.get(); }
  // Clears the eventfd; call when it is readable.
  void drainEvents();

  struct Status {
    uint32_t sampleRate = 0;  // 0: nothing announced yet
    uint32_t quantumFrames = 0;
    uint32_t generation = 0;  // driverGeneration after the last bump
    uint64_t reprimes = 0;    // of the current ring's reader
    uint64_t underrunFrames = 0;
  };
  Status status() const;
  bool serverLost() const { return serverLost_.load(std::memory_order_acquire); }

 private:
  struct Connection;
  VirtualDevice();
  static void onSinkProcess(void* data, spa_io_position* position);
  static void onSourceProcess(void* data, spa_io_position* position);
  void announceIfChanged(RingAttachment& attachment, uint32_t rate, uint32_t quantum) noexcept;
  void signal() noexcept;

  std::unique_ptr<Connection> connection_;
  platform::UniqueFd event_;
  RingHandoff handoff_;
  uint64_t nextSerial_ = 1;
  RingAttachment* attached_ = nullptr;  // control thread's view, for status()

  // Written by whichever callback announces.
  std::atomic<uint64_t> announcedSerial_{0};
  std::atomic<uint32_t> announcedRate_{0};
  std::atomic<uint32_t> announcedQuantum_{0};
  std::atomic<uint32_t> announcedGeneration_{0};
  std::atomic<bool> serverLost_{false};

  // The ports' buffers of the cycle, preallocated.
  std::array<void*, kChannels> sinkPorts_{};
  std::array<void*, kChannels> sourcePorts_{};
  std::array<const float*, kChannels> sinkBuffers_{};
  std::array<float*, kChannels> sourceBuffers_{};
};

}  // namespace ardvex::vdriver
