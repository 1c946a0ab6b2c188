#include "testsupport/TestGraphDriver.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace ardvex::test {

namespace {

// Above the audio server's data threads (88): the deadline is the clock,
// and a late wake-up would be a late sound card.
constexpr int kTimerPriority = 89;
constexpr double kMaxPpm = 10000;

uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
}

void sleepUntil(uint64_t nanos) {
  const timespec at{time_t(nanos / 1'000'000'000ull), long(nanos % 1'000'000'000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

TestGraphDriver::TestGraphDriver(TestGraphDriverOptions options) : options_(std::move(options)) {
  if (!(std::abs(options_.ppm) <= kMaxPpm) || options_.rate == 0) {
    problem_ = "the driver's rate must be within 10000 ppm of a nominal rate above 0";
    return;
  }
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("test-driver", nullptr);
  // client-rt.conf: the data thread that fills the clock runs realtime too.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr),
                            0);
  if (loop_ == nullptr || context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
    problem_ = "cannot make the driver's loop";
    return;
  }
  pw_thread_loop_lock(loop_);
  pw_properties* remote = pw_properties_new(nullptr, nullptr);
  if (!options_.remote.empty()) pw_properties_set(remote, PW_KEY_REMOTE_NAME, options_.remote.c_str());
  core_ = pw_context_connect(context_, remote, 0);
  if (core_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    problem_ = "the driver cannot reach the server at \"" + options_.remote + "\"";
    return;
  }
  const std::string priority = std::to_string(options_.priorityDriver);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, options_.nodeName.c_str(), PW_KEY_NODE_GROUP, options_.group.c_str(),
      PW_KEY_PRIORITY_DRIVER, priority.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_AUTOCONNECT, "false",
      // Never suspended or paused: a driver that stops takes its group's
      // clock with it.
      PW_KEY_NODE_PAUSE_ON_IDLE, "false", "session.suspend-timeout-seconds", "0", nullptr);
  stream_ = pw_stream_new(core_, options_.nodeName.c_str(), props);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.io_changed = &TestGraphDriver::onIoChanged;
    e.process = &TestGraphDriver::onProcess;
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);
  uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.channels = 1;
  info.rate = options_.rate;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int result =
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_RT_PROCESS |
                                                     PW_STREAM_FLAG_MAP_BUFFERS),
                        params, 1);
  pw_thread_loop_unlock(loop_);
  if (result < 0) {
    problem_ = std::string("the driver's stream does not connect: ") + std::strerror(-result);
    return;
  }
  timer_ = std::thread([this] { tick(); });
}

TestGraphDriver::~TestGraphDriver() {
  stop_.store(true);
  if (timer_.joinable()) timer_.join();
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

bool TestGraphDriver::waitDriving(uint64_t cycles, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (problem_.empty() && this->cycles() >= cycles) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TestGraphDriver::onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
  auto* self = static_cast<TestGraphDriver*>(data);
  if (id != SPA_IO_Position) return;
  self->position_.store(area != nullptr && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                                           : nullptr,
                        std::memory_order_release);
}

void TestGraphDriver::publish(const Cycle& cycle) {
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  cycleNsec_.store(cycle.nsec, std::memory_order_relaxed);
  cyclePosition_.store(cycle.position, std::memory_order_relaxed);
  cycleDuration_.store(cycle.duration, std::memory_order_relaxed);
  cycleNextNsec_.store(cycle.nextNsec, std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
}

TestGraphDriver::Cycle TestGraphDriver::published() const {
  Cycle cycle;
  uint64_t before = 0;
  do {
    before = sequence_.load(std::memory_order_acquire);
    // Acquire loads keep the check of the sequence after them (a fence
    // would do it for all four, but the thread sanitizer cannot follow one).
    cycle.nsec = cycleNsec_.load(std::memory_order_acquire);
    cycle.position = cyclePosition_.load(std::memory_order_acquire);
    cycle.duration = cycleDuration_.load(std::memory_order_acquire);
    cycle.nextNsec = cycleNextNsec_.load(std::memory_order_acquire);
  } while ((before & 1) != 0 || sequence_.load(std::memory_order_relaxed) != before);
  return cycle;
}

// Called on the data thread when a triggered cycle starts.
void TestGraphDriver::onProcess(void* data) {
  auto* self = static_cast<TestGraphDriver*>(data);
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
    spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
      const uint32_t bytes = std::min<uint32_t>(d.maxsize, uint32_t(self->cycleDuration_.load() * sizeof(float)));
      std::memset(d.data, 0, bytes);
      d.chunk->offset = 0;
      d.chunk->stride = sizeof(float);
      d.chunk->size = bytes;
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }
  self->fillClock();
}

void TestGraphDriver::fillClock() {
  spa_io_position* position = position_.load(std::memory_order_acquire);
  if (position != nullptr) {
    // The server writes the quantum it settles on for the graph into the
    // clock once, when it changes: a value other than the one this driver
    // wrote last is its ask for the cycles to come.
    if (const uint64_t asked = position->clock.duration; asked != lastWrittenDuration_ && asked > 0 && asked <= 8192) {
      quantum_.store(uint32_t(asked), std::memory_order_relaxed);
    }
    const Cycle cycle = published();
    position->clock.nsec = cycle.nsec;
    position->clock.rate = SPA_FRACTION(1, options_.rate);
    position->clock.position = cycle.position;
    position->clock.duration = cycle.duration;
    lastWrittenDuration_ = cycle.duration;
    position->clock.delay = 0;
    position->clock.rate_diff = 1 + options_.ppm / 1e6;
    position->clock.next_nsec = cycle.nextNsec;
  }
  filled_.release();
}

// The timer thread: sleeps to each deadline and starts the cycle.
void TestGraphDriver::tick() {
  sched_param param{};
  param.sched_priority = kTimerPriority;
  realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0, std::memory_order_relaxed);
  // Nanoseconds per frame at the driven rate, kept in long double so that
  // an hour's deadlines stay within a nanosecond of their true times.
  const long double nanosPerFrame = 1e9L / (static_cast<long double>(options_.rate) * (1 + options_.ppm / 1e6L));
  uint64_t start = 0;
  uint64_t frames = 0;
  bool driving = false;
  bool answered = false;  // the graph has run a cycle of this driver's
  while (!stop_.load(std::memory_order_relaxed)) {
    if (!pw_stream_is_driving(stream_)) {
      // Not (yet) the graph's driver: nothing to keep time for.
      driving = false;
      answered = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!driving) {
      // The position runs on from where it was; the deadlines start a
      // millisecond from now.
      driving = true;
      start = monotonicNanos() + 1'000'000 - uint64_t(std::llround(nanosPerFrame * frames));
    }
    const auto at = [&](uint64_t frame) { return start + uint64_t(std::llround(nanosPerFrame * frame)); };
    const uint64_t quantum = quantum_.load(std::memory_order_relaxed);
    sleepUntil(at(frames));
    const uint64_t woke = monotonicNanos();
    // Woken more than two periods late (the machine held even a realtime
    // thread): as a sound card's, the clock ran on, and the cycles it
    // passed are gone for the graph.
    while (woke > at(frames + 2 * quantum)) {
      frames += quantum;
      skipped_.fetch_add(1, std::memory_order_relaxed);
    }
    if (woke > at(frames + quantum)) lateCycles_.fetch_add(1, std::memory_order_relaxed);
    // Whatever a cycle that came after its time gave back is gone: the
    // semaphore counts this cycle's fill alone.
    while (filled_.try_acquire()) {
    }
    publish({at(frames), frames, quantum, at(frames + quantum)});
    // The trigger is an invoke onto the data loop, whose queue takes one
    // writer at a time: the client's loop thread writes to it too (stream
    // and port changes) and does so holding the loop's lock, so this
    // thread holds it as well.
    pw_thread_loop_lock(loop_);
    pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
    // The cycle's clock is filled before the next is published; bounded,
    // as a graph that stopped answering must not stop the clock.
    if (!filled_.try_acquire_for(std::chrono::milliseconds(100))) {
      unanswered_.fetch_add(1, std::memory_order_relaxed);
      if (!answered) {
        // The stream drives but the graph has not started (its first
        // triggers go unanswered): time starts with its first cycle.
        driving = false;
        continue;
      }
    } else {
      answered = true;
    }
    cycles_.fetch_add(1, std::memory_order_relaxed);
    frames += quantum;
  }
}

}  // namespace ardvex::test
