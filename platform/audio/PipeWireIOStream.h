#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioDevice.h"

struct pw_core;
struct pw_filter;
struct pw_proxy;
struct pw_thread_loop;
struct spa_hook;
struct spa_io_position;
struct spa_source;

namespace ardvex::audio {

// What a stream needs of the connection that owns it. Every call is made
// with the thread loop locked.
class PipeWireStreamHost {
 public:
  virtual ~PipeWireStreamHost() = default;
  virtual pw_core* core() = 0;
  virtual pw_thread_loop* threadLoop() = 0;
  // One server round trip; false when the server did not answer.
  virtual bool roundtrip() = 0;
  // Global IDs of a node's ports of one direction ("in" or "out") in port
  // order. Monitor ports only when asked for, or when they are all a
  // non-sink node puts out (a virtual source's capture ports).
  virtual std::vector<uint32_t> nodePorts(uint32_t nodeID, bool output, bool withMonitors) const = 0;
  // A running stream's input got nothing for `starvedNanos` on end.
  virtual void inputStarved(AudioDeviceID device, uint64_t starvedNanos) = 0;
};

// One I/O proc on one device: a filter node with one mono float port per
// channel of each used direction, linked port by port to the device's nodes
// by our own link objects (no session manager involved), calling the proc
// on PipeWire's realtime data thread with planar lists that point straight
// at the port buffers (outputs zeroed first).
//
// Starvation: the server now and then leaves a running filter's input ports
// without buffers for good (the proc then hears silence, and nothing says
// so). The data thread only counts the cycles in which every input port had
// a buffer; a timer on the loop thread tells the host when that count has
// not moved for kStarvedAfterNanos (and at least kStarvedPeriods periods),
// again at most every kStarvedRepeatNanos while it stays so. A silent
// source still hands over buffers of zeros: silence is never starving.
//
// Threads: create, start, stop and the destructor with the thread loop
// locked, from a thread other than the loop's. stop returns only once no
// process call is running and none will start.
class PipeWireIOStream {
 public:
  struct Side {
    uint32_t nodeID = 0;  // the device node this side links to; 0: unused
    uint32_t channels = 0;
  };

  PipeWireIOStream(PipeWireStreamHost& host, AudioDeviceID device, AudioDeviceIOProc proc, void* clientData);
  ~PipeWireIOStream();
  PipeWireIOStream(const PipeWireIOStream&) = delete;
  PipeWireIOStream& operator=(const PipeWireIOStream&) = delete;

  // Allocates the realtime side for these channels (create calls it).
  void prepare(Side input, Side output);
  // Makes the filter and its ports: a negative errno on failure.
  int create(Side input, Side output, const char* name);
  // Links and activates, then watches the first cycles of a unit with
  // inputs (up to kFirstCyclesNanos, the loop's lock released meanwhile,
  // as the round trips before release it): kAudioOK, or a status naming
  // the failure.
  AudioStatus start();
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Frames the preallocated lists take per cycle; a longer cycle is cut.
  static constexpr uint32_t kMaxCycleFrames = 8192;
  static constexpr uint64_t kStarvedAfterNanos = 300'000'000;
  static constexpr uint64_t kStarvedPeriods = 4;
  static constexpr uint64_t kStarvedRepeatNanos = 1'000'000'000;
  static constexpr uint64_t kStarvedWatchNanos = 100'000'000;
  // What start watches of the first cycles: a unit fed this many cycles
  // keeps its buffers; one fed and then left this many is linked again.
  static constexpr uint64_t kFirstCyclesFed = 4;
  static constexpr uint64_t kFirstCyclesNanos = 500'000'000;
  static constexpr uint64_t kFirstCyclesPollNanos = 5'000'000;

  // The cycle itself, public for the benchmark: fills the planar lists from
  // `inputs`/`outputs` (port buffers, null for an unlinked port) and calls
  // the proc.
  void runCycle(const float* const* inputs, float* const* outputs, uint32_t frames, uint64_t cycleNanos,
                double rate, double rateScalar);

 private:
  static void onProcess(void* data, spa_io_position* position);
  void destroyLinks();
  static void onWatch(void* data, uint64_t expirations);
  void watchInput(uint64_t nowNanos);
  void stopWatch();
  bool link(uint32_t outputPort, uint32_t inputPort);
  // Links every used channel to its device port and waits for the server
  // to take the links; false if one failed or none settled.
  bool linkDevice(const std::vector<uint32_t>& ourIn, const std::vector<uint32_t>& ourOut);
  // Watches the first cycles after linking: false if the server fed the
  // inputs and then left them without buffers.
  bool inputsKeepBuffers();

  PipeWireStreamHost& host_;
  const AudioDeviceID device_;
  const AudioDeviceIOProc proc_;
  void* const clientData_;
  Side input_;
  Side output_;

  pw_filter* filter_ = nullptr;
  std::unique_ptr<spa_hook> listener_;
  std::vector<void*> inputPorts_;
  std::vector<void*> outputPorts_;
  struct Link;
  std::vector<std::unique_ptr<Link>> links_;

  // Realtime side, allocated at create.
  std::vector<const float*> inputData_;
  std::vector<float*> outputData_;
  std::vector<AudioBuffer> inputBuffers_;
  std::vector<AudioBuffer> outputBuffers_;
  std::vector<float> silence_;
  std::vector<float> discard_;
  double sampleTime_ = 0;

  std::atomic<bool> running_{false};
  std::atomic<uint32_t> inProcess_{0};

  // Written by the data thread, read by the watch on the loop thread.
  std::atomic<uint64_t> fedCycles_{0};
  std::atomic<uint64_t> unfedCycles_{0};
  std::atomic<uint64_t> periodNanos_{0};
  // The watch's own, on the loop thread.
  spa_source* watch_ = nullptr;
  uint64_t watchedFed_ = 0;
  uint64_t lastFedNanos_ = 0;
  uint64_t lastStarvedReportNanos_ = 0;
};

}  // namespace ardvex::audio
