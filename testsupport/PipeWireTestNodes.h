#pragma once

// Clients of the tests' own on the private PipeWire server: null devices
// that outlive their maker, and filters that play a tone, a sine of a given
// frequency or a constant per port, or record what reaches their ports.
// Header only.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex::test {

// The test's own client, which makes null devices that outlive it.
class NodeMaker {
 public:
  // `remote`: the server's socket (PrivatePipeWire::socket()); empty for
  // the one the process's environment names.
  explicit NodeMaker(const std::string& remote = {}) {
    loop_ = pw_thread_loop_new("test-nodes", nullptr);
    // Realtime like the layer under test, so that its filters keep up too.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(
        context_, remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    pw_thread_loop_unlock(loop_);
  }
  ~NodeMaker() {
    pw_thread_loop_lock(loop_);
    for (pw_proxy* proxy : proxies_) pw_proxy_destroy(proxy);
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // A null sink; as "Audio/Source/Virtual" it is a null source: what is
  // played into its input ports comes out of its capture ports. (Made as
  // plain "Audio/Source" it is broken: the sink-type follower takes the
  // converter's first output port, so one channel goes missing.)
  // The description (the device's name in the inventory) defaults to the
  // node name + " description". `extra`: further node properties (a
  // node.group to share a test driver's clock).
  void nullDevice(const std::string& name, const std::string& mediaClass, int channels,
                  const std::string& description = {},
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string positions = "[";
    for (int c = 0; c < channels; ++c) positions += " AUX" + std::to_string(c);
    positions += " ]";
    pw_thread_loop_lock(loop_);
    pw_properties* props = pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(),
                                             PW_KEY_NODE_DESCRIPTION,
                                             (description.empty() ? name + " description" : description).c_str(),
                                             PW_KEY_MEDIA_CLASS, mediaClass.c_str(), PW_KEY_OBJECT_LINGER, "true",
                                             // Never suspended: WirePlumber 0.4's suspend timer outlives a
                                             // node removed while idle and then crashes the session
                                             // manager, which a test destroying its devices would meet.
                                             "session.suspend-timeout-seconds", "0",
                                             "audio.channels", std::to_string(channels).c_str(), "audio.position",
                                             positions.c_str(), nullptr);
    for (const auto& [key, value] : extra) pw_properties_set(props, key.c_str(), value.c_str());
    proxies_.push_back(static_cast<pw_proxy*>(
        pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0)));
    pw_properties_free(props);
    pw_thread_loop_unlock(loop_);
  }

  bool ok() const { return core_ != nullptr; }
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }

  // Destroys these objects through the server, all in one go, and waits
  // until it has.
  void destroy(const std::vector<uint32_t>& ids) {
    pw_thread_loop_lock(loop_);
    auto* registry = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    for (const uint32_t id : ids) pw_registry_destroy(registry, id);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_thread_loop_unlock(loop_);
    sync();
  }

  // One round trip: what this client made is in the server's registry.
  void sync() {
    pw_thread_loop_lock(loop_);
    spa_hook listener{};
    struct Wait {
      pw_thread_loop* loop;
      int seq = -1;
      bool done = false;
    } wait{loop_};
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = [](void* data, uint32_t id, int seq) {
        auto* w = static_cast<Wait*>(data);
        if (id == PW_ID_CORE && seq == w->seq) w->done = true;
        pw_thread_loop_signal(w->loop, false);
      };
      return e;
    }();
    pw_core_add_listener(core_, &listener, &events, &wait);
    wait.seq = pw_core_sync(core_, PW_ID_CORE, 0);
    for (int waits = 0; !wait.done && waits < 10; ++waits) pw_thread_loop_timed_wait(loop_, 1);
    spa_hook_remove(&listener);
    pw_thread_loop_unlock(loop_);
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::vector<pw_proxy*> proxies_;
};


inline constexpr double kRate = 48000;

// The test tone: channel c is a sine of its own frequency, a function of
// the writer's frame number alone, so that any stretch of it can be found.
// Channel 0 alone repeats every 24000 frames; channels 0 and 1 together
// place a stretch within the whole second.
inline float tone(uint32_t channel, uint64_t frame) {
  const double hz = 441.0 * (channel + 1) + 13.0;
  return static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(frame % 48000) / kRate));
}

// Sines of a sineWriter: port c plays hz[c] at `amplitude`, in Hz whatever
// rate the graph runs at (each port's phase runs on across a rate change).
struct TestSines {
  std::vector<double> hz;
  double amplitude = 0.5;
};

// A filter of the test's own: `channels` mono ports of one direction. As a
// writer its ports play the tone (or, with `constants`, channel c holds
// c + 1 as a fraction; as a sineWriter, `sines`); as a reader it records
// what reaches its ports.
class TestFilter {
 public:
  enum class Kind { toneWriter, constantWriter, sineWriter, reader };

  TestFilter(NodeMaker& maker, const std::string& name, Kind kind, uint32_t channels, const char* mediaClass = nullptr,
             size_t recordFrames = 0, TestSines sines = {})
      : maker_(maker),
        kind_(kind),
        sines_(std::move(sines)),
        phases_(channels, 0.0),
        recorded_(channels, std::vector<float>(recordFrames)),
        cycles_(kind == Kind::reader ? kCycleLog : 0) {
    pw_thread_loop_lock(maker.loop());
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_NAME, name.c_str(), nullptr);
    if (mediaClass != nullptr) {
      pw_properties_set(props, PW_KEY_MEDIA_CLASS, mediaClass);
      // Posing as a device, it is never suspended, as the null devices:
      // WirePlumber 0.4 crashes on a node removed while its suspend timer
      // runs.
      pw_properties_set(props, "session.suspend-timeout-seconds", "0");
    }
    filter_ = pw_filter_new(maker.core(), name.c_str(), props);
    static const pw_filter_events events = [] {
      pw_filter_events e{};
      e.version = PW_VERSION_FILTER_EVENTS;
      e.process = [](void* data, spa_io_position* position) {
        static_cast<TestFilter*>(data)->process(position);
      };
      return e;
    }();
    pw_filter_add_listener(filter_, &listener_, &events, this);
    const pw_direction direction = kind == Kind::reader ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT;
    for (uint32_t c = 0; c < channels; ++c) {
      const std::string port = (kind == Kind::reader ? "in_" : "out_") + std::to_string(c + 1);
      ports_.push_back(pw_filter_add_port(
          filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, port.c_str(), nullptr),
          nullptr, 0));
    }
    pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    pw_thread_loop_unlock(maker.loop());
    maker.sync();
  }
  ~TestFilter() {
    pw_thread_loop_lock(maker_.loop());
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
    pw_thread_loop_unlock(maker_.loop());
  }

  // Waits until the reader holds `frames` frames after its first sound.
  bool waitForSound(size_t frames) {
    return waitUntil(std::chrono::seconds(20),
                     [&] { return firstSound_ != kNone && recordedFrames_ >= firstSound_ + frames; });
  }
  const std::vector<float>& recorded(uint32_t channel) const { return recorded_[channel]; }
  size_t firstSound() const { return firstSound_; }

  // A reader records afresh from its next cycle on.
  void rewind() {
    std::lock_guard lock(mutex_);
    rewind_ = true;
  }
  // Waits until a reader holds `frames` frames recorded since the last
  // rewind: a copy of them from frame `from` on, one vector per port; none
  // when they did not come within `bound`.
  std::vector<std::vector<float>> take(size_t frames, std::chrono::seconds bound = std::chrono::seconds(20),
                                       size_t from = 0) {
    if (!waitUntil(bound, [&] { return !rewind_ && recordedFrames_ >= frames; })) return {};
    // Copied outside the lock: a large copy under it would hold the data
    // thread (and with it the graph's cycle, and every program on it) and
    // spoil what is heard next. Until the next rewind, which only this
    // thread asks for, the data thread writes beyond these frames alone.
    std::vector<std::vector<float>> copy;
    for (const auto& channel : recorded_) {
      copy.emplace_back(channel.begin() + long(std::min(from, frames)), channel.begin() + long(frames));
    }
    return copy;
  }
  // The graph's rate at the filter's latest cycle (Hz).
  uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // One cycle as a reader met it: CLOCK_MONOTONIC when its process
  // callback ran (the test's own reading, not the driver's), and the
  // graph's clock (nsec, position, duration).
  struct Cycle {
    uint64_t monotonicNanos = 0;
    uint64_t clockNanos = 0;
    uint64_t position = 0;
    uint64_t duration = 0;
  };
  // A reader's cycles since its last rewind, up to kCycleLog of them.
  std::vector<Cycle> cycles() {
    std::lock_guard lock(mutex_);
    return {cycles_.begin(), cycles_.begin() + long(cycleCount_)};
  }
  static constexpr size_t kCycleLog = size_t{1} << 17;

  // A writer falls silent from its next cycle on; silencedAtNanos() then
  // names the monotonic time (its driver's clock.nsec) of its first silent
  // frame, 0 until that cycle ran. silence(false) plays again.
  void silence(bool silent = true) {
    if (!silent) {
      silencedAt_.store(0, std::memory_order_release);
      silencedAtMonotonic_.store(0, std::memory_order_release);
    }
    silence_.store(silent, std::memory_order_relaxed);
  }
  uint64_t silencedAtNanos() const { return silencedAt_.load(std::memory_order_acquire); }
  // CLOCK_MONOTONIC as the writer's own process callback read it in that
  // cycle: free of the graph's clock, which a follower running late reads
  // a cycle ahead. 0 until that cycle ran.
  uint64_t silencedAtMonotonicNanos() const { return silencedAtMonotonic_.load(std::memory_order_acquire); }
  // The monotonic time of a reader's first frame recorded since the last
  // rewind (valid once take() returned frames). Times, not graph positions:
  // devices that are not linked may run under drivers of their own.
  uint64_t recordedFromNanos() {
    std::lock_guard lock(mutex_);
    return recordedFrom_;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  void process(spa_io_position* position) {
    const auto frames = static_cast<uint32_t>(position->clock.duration);
    const uint32_t rate = position->clock.rate.denom != 0 ? position->clock.rate.denom : 48000;
    rate_.store(rate, std::memory_order_relaxed);
    if (kind_ == Kind::reader) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::lock_guard lock(mutex_);
      if (rewind_) {
        recordedFrames_ = 0;
        firstSound_ = kNone;
        rewind_ = false;
        cycleCount_ = 0;
      }
      if (recordedFrames_ == 0) recordedFrom_ = position->clock.nsec;
      if (cycleCount_ < cycles_.size()) {
        cycles_[cycleCount_++] = {uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec), position->clock.nsec,
                                  position->clock.position, position->clock.duration};
      }
    }
    const bool silent = kind_ != Kind::reader && silence_.load(std::memory_order_relaxed);
    if (silent && silencedAt_.load(std::memory_order_relaxed) == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      silencedAtMonotonic_.store(uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec),
                                 std::memory_order_release);
      silencedAt_.store(position->clock.nsec, std::memory_order_release);
    }
    for (uint32_t c = 0; c < ports_.size(); ++c) {
      auto* samples = static_cast<float*>(pw_filter_get_dsp_buffer(ports_[c], frames));
      if (samples == nullptr) continue;
      for (uint32_t i = 0; i < frames; ++i) {
        if (kind_ == Kind::toneWriter) samples[i] = tone(c, written_ + i);
        if (kind_ == Kind::constantWriter) samples[i] = static_cast<float>(c + 1) / 256.0f;
      }
      if (kind_ == Kind::sineWriter) {
        const double step = c < sines_.hz.size() ? 2 * M_PI * sines_.hz[c] / rate : 0;
        for (uint32_t i = 0; i < frames; ++i) {
          samples[i] = static_cast<float>(sines_.amplitude * std::sin(phases_[c]));
          phases_[c] = std::fmod(phases_[c] + step, 2 * M_PI);
        }
      }
      if (silent) std::fill(samples, samples + frames, 0.0f);
      if (kind_ != Kind::reader) continue;
      std::lock_guard lock(mutex_);
      for (uint32_t i = 0; i < frames && recordedFrames_ + i < recorded_[c].size(); ++i) {
        recorded_[c][recordedFrames_ + i] = samples[i];
        if (c == 0 && firstSound_ == kNone && samples[i] != 0) firstSound_ = recordedFrames_ + i;
      }
    }
    written_ += frames;
    if (kind_ == Kind::reader) {
      std::lock_guard lock(mutex_);
      recordedFrames_ = std::min(recordedFrames_ + frames, recorded_.empty() ? 0 : recorded_[0].size());
    }
  }

  // The test's thread looks every millisecond rather than being woken:
  // a condition variable's notify takes a plain mutex of its own, which
  // its waiter holds while it goes to sleep and wakes, so the data thread
  // notifying could wait on a test thread preempted there, and the graph's
  // cycle with it.
  template <typename Ready>
  bool waitUntil(std::chrono::steady_clock::duration bound, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  NodeMaker& maker_;
  const Kind kind_;
  const TestSines sines_;
  std::vector<double> phases_;  // the data thread's alone
  std::atomic<uint32_t> rate_{0};
  std::atomic<bool> silence_{false};
  std::atomic<uint64_t> silencedAt_{0};
  std::atomic<uint64_t> silencedAtMonotonic_{0};
  uint64_t recordedFrom_ = 0;
  bool rewind_ = false;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  std::vector<void*> ports_;
  uint64_t written_ = 0;
  // Taken by the data thread every cycle and by the test's thread as it
  // looks. With a plain mutex, a test thread preempted by other work while
  // holding it held the data thread, and with it the graph's cycle and both
  // programs on it, for up to a tenth of a second: with two compilers on
  // the test's two cores, 6 of 22 runs heard blocks of every channel
  // spoiled, the receivers' queues over their cap. With priority
  // inheritance the holder runs at the data thread's priority until it lets
  // go (12 of 12 clean under the same load). It is the only lock the data
  // thread takes (waitUntil).
  native::RealtimeMutex mutex_;
  std::vector<std::vector<float>> recorded_;
  size_t recordedFrames_ = 0;
  size_t firstSound_ = kNone;
  std::vector<Cycle> cycles_;  // preallocated: the data thread only writes
  size_t cycleCount_ = 0;
};

// A filter that plays on each output port what reached the input port of
// the same number in the same cycle: a program that adds nothing, for the
// graph's own latency from a capture device to a playback device.
class TestPassThrough {
 public:
  TestPassThrough(NodeMaker& maker, const std::string& name, uint32_t channels) : maker_(maker) {
    pw_thread_loop_lock(maker.loop());
    filter_ = pw_filter_new(maker.core(), name.c_str(),
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                              PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_NAME, name.c_str(), nullptr));
    static const pw_filter_events events = [] {
      pw_filter_events e{};
      e.version = PW_VERSION_FILTER_EVENTS;
      e.process = [](void* data, spa_io_position* position) {
        auto* self = static_cast<TestPassThrough*>(data);
        const auto frames = static_cast<uint32_t>(position->clock.duration);
        for (size_t c = 0; c < self->inputs_.size(); ++c) {
          const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(self->inputs_[c], frames));
          auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(self->outputs_[c], frames));
          if (out == nullptr) continue;
          if (in != nullptr) {
            std::memcpy(out, in, frames * sizeof(float));
          } else {
            std::fill(out, out + frames, 0.0f);
          }
        }
      };
      return e;
    }();
    pw_filter_add_listener(filter_, &listener_, &events, this);
    for (uint32_t c = 1; c <= channels; ++c) {
      for (const bool input : {true, false}) {
        const std::string port = (input ? "in_" : "out_") + std::to_string(c);
        (input ? inputs_ : outputs_)
            .push_back(pw_filter_add_port(
                filter_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, port.c_str(), nullptr),
                nullptr, 0));
      }
    }
    pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    pw_thread_loop_unlock(maker.loop());
    maker.sync();
  }
  ~TestPassThrough() {
    pw_thread_loop_lock(maker_.loop());
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
    pw_thread_loop_unlock(maker_.loop());
  }
  TestPassThrough(const TestPassThrough&) = delete;
  TestPassThrough& operator=(const TestPassThrough&) = delete;

 private:
  NodeMaker& maker_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  std::vector<void*> inputs_;
  std::vector<void*> outputs_;
};

// A playback stream of the test's own that the session manager links, as a
// program playing to one sink would: silent mono, aimed at `target` (a
// node.name). linked() once the graph runs it.
class TestPlaybackStream {
 public:
  TestPlaybackStream(NodeMaker& maker, const std::string& name, const std::string& target) : maker_(maker) {
    pw_thread_loop_lock(maker.loop());
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME, name.c_str(),
                          PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
    stream_ = pw_stream_new(maker.core(), name.c_str(), props);
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<TestPlaybackStream*>(data);
        std::lock_guard lock(self->mutex_);
        if (state == PW_STREAM_STATE_STREAMING) self->linked_ = true;
        self->changed_.notify_all();
      };
      e.process = [](void* data) {
        auto* self = static_cast<TestPlaybackStream*>(data);
        if (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
          spa_data& d = buffer->buffer->datas[0];
          if (d.data != nullptr) {
            std::memset(d.data, 0, d.maxsize);
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = std::min<uint32_t>(d.maxsize, 256 * sizeof(float));
          }
          pw_stream_queue_buffer(self->stream_, buffer);
        }
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = 1;
    info.rate = 48000;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(maker.loop());
  }
  ~TestPlaybackStream() {
    pw_thread_loop_lock(maker_.loop());
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(maker_.loop());
  }

  bool linked() {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  // Bounded: false when the session manager did not link it.
  bool waitLinked(std::chrono::seconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return linked_; });
  }

 private:
  NodeMaker& maker_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool linked_ = false;
};

}  // namespace ardvex::test
