#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioPropertyStore.h"

namespace ardvex::audio {

// Who drives a fake device's cycles.
enum class FakeAudioClock {
  // Its own I/O thread (SCHED_FIFO where permitted), woken each period by
  // clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) on the device's clock.
  paced,
  // No thread: a test calls runCycles / runCycleAt, and the cycles run on
  // the caller's thread at host times of the device's clock, without
  // sleeping. Deterministic.
  stepped,
};

// Whether a fake device offers exclusive access (kHogMode) and how a take
// goes: present (a write stores the holder's process ID, -1 releases),
// absent (no such property, as on a virtual device), or failing (present,
// reads -1, every write answers hogFailureStatus).
enum class FakeHogMode { present, absent, failing };

struct FakeAudioDeviceConfig {
  FakeAudioClock clock = FakeAudioClock::stepped;
  // The nominal rate the device reports (kNominalSampleRate), Hz.
  double sampleRate = 48000;
  // The device's clock error: it runs sampleRate × (1 + ppm / 1e6) frames
  // per second of host time (+200 at 48000 Hz: 48009.6).
  double rateErrorPpm = 0;
  // Frames per cycle (kBufferFrameSize).
  uint32_t periodFrames = 256;
  // The allowed buffer sizes (kBufferFrameSizeRange); buffers are
  // allocated once for maxPeriodFrames.
  uint32_t minPeriodFrames = 15;
  uint32_t maxPeriodFrames = 4096;
  // Channel arrangement of each direction; an empty layout is a direction
  // the device does not have (its procs then get an empty list for it).
  // Both non-empty: a duplex device.
  AudioBufferLayout inputLayout;
  AudioBufferLayout outputLayout;
  // kAvailableNominalSampleRates; empty means one range {sampleRate,
  // sampleRate}.
  std::vector<AudioValueRange> availableSampleRates;
  // Exclusive access, and the status a failing take answers (-16: another
  // program holds the device).
  FakeHogMode hogMode = FakeHogMode::present;
  AudioStatus hogFailureStatus = -16;
  // The output's current destination (kDataSource, output scope) and its
  // name (kDataSourceName); absent without a value.
  std::optional<uint32_t> outputDataSource;
  std::string outputDataSourceName;
  // Output frames kept by the recorder (every output channel); 0 records
  // nothing.
  uint32_t outputRecordCapacityFrames = 0;
  // Stepped clock: host time of sample 0 at the first start.
  uint64_t steppedStartHostTimeNanos = 1'000'000'000;
  // Identity (kDeviceUID, kObjectName); an empty text leaves the property
  // absent. Latencies (kLatency, input and output scope) in frames. The
  // stream configurations follow the layouts.
  std::string uid;
  std::string name;
  uint32_t inputLatencyFrames = 0;
  uint32_t outputLatencyFrames = 0;
  // Paced thread: the SCHED_FIFO priority it asks for, and its label.
  int fifoPriority = 70;
  std::string threadName = "Ardvex.FakeAudioDevice.IO";
  // Whether the paced thread sums the CPU time its procs take
  // (procCPUNanos): two reads of the thread's CPU clock per cycle, so that
  // a benchmark can tell the procs' work from the device's own (sleeping,
  // waking, filling input, zeroing and recording output).
  bool accountProcCPU = false;
};

// The calls a test can make fail.
enum class FakeAudioCall : uint32_t { createIOProcID, destroyIOProcID, startIOProc, stopIOProc, count };

// One I/O cycle as the procs saw it.
struct FakeAudioCycle {
  uint64_t index = 0;  // cycles run since the device was made
  uint32_t frames = 0;
  AudioTimeStamp now;
  AudioTimeStamp inputTime;
  AudioTimeStamp outputTime;
};

// One recorded output cycle: its output time stamp, its frame count and
// where its frames start in recordedOutputChannel.
struct FakeRecordedOutputCycle {
  AudioTimeStamp outputTime;
  uint32_t frames = 0;
  uint64_t firstRecordedFrame = 0;
};

// An audio device for tests and benchmarks. Every engine test drives the
// engine through it.
//
// Clock: every cycle of P frames lies on one line from sample time to host
// time, hostTime(s) = anchor + (s - anchorSample) × 1e9 / actual rate. Cycle
// k (from the last start) captures frames kP … kP+P-1: its input time is
// sample kP, "now" is (k+1)P (the moment the buffer is complete) and its
// output time (k+2)P (one period of output latency). A start anchors sample
// 0 at the current host time (paced: CLOCK_MONOTONIC; stepped: where the
// stepped clock stands, so host time never goes back across restarts).
// Writing kBufferFrameSize or kNominalSampleRate changes the period or rate
// from the next cycle on, the line continuing where it stood.
//
// Input: each input channel is filled from the script by absolute frame
// (the input sample time) in every cycle; without a script, zeros. Output
// buffers are zeroed before the procs run and recorded after them.
//
// Faults: statuses per call, a create that succeeds without a handle,
// time stamps without a valid host time, and properties absent or failing
// (through properties()).
//
// Threads: the control and property calls from any thread but the I/O one
// (stopIOProc excepted, AudioDevice's contract); setters of scripts, hooks
// and filters only while no cycle runs (before start, or between stepped
// calls); runCycles and runCycleAt from one test thread at a time. The
// destructor ends the paced thread; it must not run on it.
class FakeAudioDevice final : public AudioDevice {
 public:
  // Fills `frameCount` samples of input channel `channel` (0-based, across
  // buffers) starting at absolute frame `firstFrame`. Runs on the I/O
  // thread; must not block.
  using InputScript =
      std::function<void(uint64_t firstFrame, uint32_t frameCount, uint32_t channel, float* samples)>;
  // Runs on the I/O thread before the procs of each cycle: to mark that
  // thread for an allocation counter, count cycles or hold a cycle back.
  using CycleHook = std::function<void(const FakeAudioCycle&)>;
  // Sees every property write that passed the store's checks before it is
  // stored: may change the bytes (a device settling on another buffer size)
  // or refuse the write with a status. Runs on the writer's thread.
  using PropertyWriteFilter = std::function<AudioStatus(const AudioPropertyAddress&, std::vector<unsigned char>&)>;

  // Procs per device; more are refused with kAudioIllegalOperationError.
  static constexpr size_t kMaxIOProcs = 8;

  explicit FakeAudioDevice(FakeAudioDeviceConfig config);
  ~FakeAudioDevice() override;

  AudioStatus createIOProcID(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) override;
  AudioStatus destroyIOProcID(AudioDeviceIOProcID id) override;
  AudioStatus startIOProc(AudioDeviceIOProcID id) override;
  AudioStatus stopIOProc(AudioDeviceIOProcID id) override;

  bool hasProperty(const AudioPropertyAddress& address) const override;
  AudioStatus getPropertyDataSize(const AudioPropertyAddress& address, uint32_t* outSize) const override;
  AudioStatus getPropertyData(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const override;
  AudioStatus setPropertyData(const AudioPropertyAddress& address, uint32_t size, const void* data) override;

  // --- Scripting -----------------------------------------------------------

  void setInputScript(InputScript script);
  // A script that plays `channels` (one vector per channel) from absolute
  // frame `firstFrame` on, silence before and after.
  static InputScript bufferScript(std::vector<std::vector<float>> channels, uint64_t firstFrame = 0);
  void setCycleHook(CycleHook hook);
  void setPropertyWriteFilter(PropertyWriteFilter filter);

  // The device's properties, to make them absent or failing or to change
  // them behind the device's back. Writing the buffer size or nominal rate
  // here does not reach the clock; write through setPropertyData for that.
  AudioPropertyStore& properties() { return properties_; }

  // Tells the device's listeners that `address` changed (a test changing a
  // property through properties() behind the device's back). Writes through
  // setPropertyData notify by themselves.
  void notifyPropertyChanged(const AudioPropertyAddress& address);

  // The output's destination changes behind the device's back (headphones
  // plugged in): kDataSource and kDataSourceName (output scope) take the
  // new values and their listeners are told.
  void setOutputDataSource(uint32_t source, const std::string& name);

  // Every later call of that kind returns `status` and does nothing
  // (kAudioOK restores normal behaviour).
  void setCallStatus(FakeAudioCall call, AudioStatus status);
  // createIOProcID answers kAudioOK without a handle and creates nothing.
  void setCreateGivesNoHandle(bool enabled);
  // Time stamps of later cycles lack (false) or carry (true) a valid host
  // time. Safe while cycles run.
  void setInputHostTimeValid(bool valid);
  void setOutputHostTimeValid(bool valid);

  // --- Stepped clock -------------------------------------------------------

  // Runs up to `count` cycles on the caller's thread while a proc is
  // started; returns how many ran (fewer when every proc stopped).
  uint64_t runCycles(uint64_t count);
  // Runs one cycle whose "now" is `nowHostNanos`, re-anchoring the clock
  // there; later cycles continue from it at the device's rate. Returns
  // whether a cycle ran.
  bool runCycleAt(uint64_t nowHostNanos);

  // --- Observation ---------------------------------------------------------

  uint64_t cycleCount() const { return cycleCount_.load(std::memory_order_acquire); }
  uint64_t callCount(FakeAudioCall call) const;
  size_t ioProcCount() const;
  size_t runningIOProcCount() const;
  // Status the procs returned in the latest cycle (the last non-zero one
  // when several procs ran).
  AudioStatus lastProcStatus() const { return lastProcStatus_.load(std::memory_order_acquire); }
  // Paced cycles that woke more than a period late and were re-anchored.
  uint64_t overloadCount() const { return overloadCount_.load(std::memory_order_relaxed); }
  // CPU time the procs took on the paced thread, summed over every cycle
  // (with accountProcCPU; 0 otherwise). Safe while cycles run.
  uint64_t procCPUNanos() const { return procCPUNanos_.load(std::memory_order_relaxed); }
  // Whether the paced thread runs under SCHED_FIFO.
  bool realtimeScheduling() const { return realtimeScheduling_.load(std::memory_order_acquire); }
  uint32_t periodFrames() const { return periodFrames_.load(std::memory_order_acquire); }
  double nominalSampleRate() const { return nominalRate_.load(std::memory_order_acquire); }
  // Frames per second of host time.
  double actualSampleRate() const;

  // Recorded output, whole cycles, oldest first; the recorder stops when
  // full. Read after stop (or between stepped calls) for a settled view;
  // while a paced device runs it gives the cycles completed so far.
  std::vector<FakeRecordedOutputCycle> recordedOutputCycles() const;
  std::vector<float> recordedOutputChannel(uint32_t channel) const;
  void clearRecordedOutput();

 private:
  struct ProcSlot {
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
    std::atomic<bool> running{false};
  };
  // Where one channel's samples sit: frame f at base[f × stride].
  struct ChannelView {
    float* base = nullptr;
    uint32_t stride = 1;
  };
  struct ClockLine {
    uint64_t anchorHostNanos = 0;
    double anchorSampleTime = 0;
    double actualRate = 0;
    double hostNanosAt(double sampleTime) const;
  };

  AudioStatus injected(FakeAudioCall call);
  ProcSlot* findSlot(AudioDeviceIOProcID id);
  void stopSlot(ProcSlot& slot);
  void waitForCycleToEnd();
  bool anyRunning() const { return runningCount_.load(std::memory_order_acquire) > 0; }

  // The cycle itself, on whichever thread drives it.
  void prepareClock(uint64_t startHostNanos);
  FakeAudioCycle nextCycleTiming();
  void runCycle(const FakeAudioCycle& cycle);
  void fillInput(const FakeAudioCycle& cycle);
  void recordOutput(const FakeAudioCycle& cycle);
  static std::vector<ChannelView> channelViews(AudioBufferListStorage& storage);
  AudioStatus applyClockProperty(const AudioPropertyAddress& address, const std::vector<unsigned char>& bytes);

  void ensureThread();
  void threadMain();
  void sleepUntil(uint64_t hostNanos) const;

  const FakeAudioDeviceConfig config_;
  AudioPropertyStore properties_;

  // Control side.
  mutable std::mutex controlMutex_;
  std::array<ProcSlot, kMaxIOProcs> slots_;
  std::array<std::atomic<AudioStatus>, static_cast<size_t>(FakeAudioCall::count)> callStatus_{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(FakeAudioCall::count)> callCounts_{};
  std::atomic<bool> createGivesNoHandle_{false};
  PropertyWriteFilter writeFilter_;

  // Shared with the I/O side.
  std::atomic<uint32_t> runningCount_{0};
  // Bumped at every start from idle; the I/O side re-anchors its clock when
  // it sees a new value.
  std::atomic<uint64_t> startEpoch_{0};
  // Odd while a cycle calls procs: stop waits for it to turn even.
  std::atomic<uint64_t> cycleState_{0};
  std::atomic<uint32_t> periodFrames_;
  std::atomic<double> nominalRate_;
  std::atomic<bool> inputHostTimeValid_{true};
  std::atomic<bool> outputHostTimeValid_{true};
  std::atomic<uint64_t> cycleCount_{0};
  std::atomic<AudioStatus> lastProcStatus_{kAudioOK};
  std::atomic<uint64_t> overloadCount_{0};
  std::atomic<uint64_t> procCPUNanos_{0};
  std::atomic<bool> realtimeScheduling_{false};
  // The paced thread idles here while no proc runs.
  std::mutex idleMutex_;
  std::condition_variable idleWake_;
  std::atomic<bool> quit_{false};

  // I/O side (the paced thread, or the stepped caller under runnerMutex_).
  std::mutex runnerMutex_;
  InputScript inputScript_;
  CycleHook cycleHook_;
  uint64_t seenEpoch_ = 0;
  double sampleTime_ = 0;
  uint32_t clockPeriod_ = 0;
  double clockNominalRate_ = 0;
  ClockLine clock_;
  uint64_t steppedNowNanos_ = 0;
  AudioBufferListStorage input_;
  AudioBufferListStorage output_;
  AudioBufferListStorage emptyList_;
  std::vector<ChannelView> inputChannels_;
  std::vector<ChannelView> outputChannels_;
  // One period of kInputGroup channels of the input script's samples.
  static constexpr uint32_t kInputGroup = 16;
  std::vector<float> scratch_;

  // Recorder: written by the I/O side, counts published with release.
  std::vector<float> recordedSamples_;  // channel-major, capacity frames each
  std::vector<FakeRecordedOutputCycle> recordedCycles_;
  std::atomic<size_t> recordedCycleCount_{0};
  uint64_t recordedFrames_ = 0;

  std::thread thread_;
};

}  // namespace ardvex::audio
