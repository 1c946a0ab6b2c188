#include "platform/audio/PipeWireIOStream.h"

#include <pipewire/pipewire.h>
#include <pipewire/filter.h>
#include <spa/node/io.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "platform/audio/AudioTimeStamp.h"
#include "platform/audio/AudioUnit.h"

namespace ardvex::audio {

struct PipeWireIOStream::Link {
  PipeWireIOStream* owner = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool bound = false;
  bool failed = false;
};

namespace {

const pw_filter_events kFilterEvents = [] {
  pw_filter_events events{};
  events.version = PW_VERSION_FILTER_EVENTS;
  return events;
}();

}  // namespace

PipeWireIOStream::PipeWireIOStream(PipeWireStreamHost& host, AudioDeviceID device, AudioDeviceIOProc proc,
                                   void* clientData)
    : host_(host), device_(device), proc_(proc), clientData_(clientData) {}

PipeWireIOStream::~PipeWireIOStream() {
  stop();
  if (filter_ != nullptr) {
    spa_hook_remove(listener_.get());
    pw_filter_destroy(filter_);
  }
}

void PipeWireIOStream::prepare(Side input, Side output) {
  input_ = input;
  output_ = output;
  inputData_.assign(input.channels, nullptr);
  outputData_.assign(output.channels, nullptr);
  inputBuffers_.assign(input.channels, AudioBuffer{1, 0, nullptr});
  outputBuffers_.assign(output.channels, AudioBuffer{1, 0, nullptr});
  silence_.assign(kMaxCycleFrames, 0.0f);
  discard_.assign(kMaxCycleFrames, 0.0f);
}

int PipeWireIOStream::create(Side input, Side output, const char* name) {
  prepare(input, output);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                           PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_AUTOCONNECT, "false",
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  filter_ = pw_filter_new(host_.core(), name, props);
  if (filter_ == nullptr) return -errno;
  static pw_filter_events events = [] {
    pw_filter_events e = kFilterEvents;
    e.process = &PipeWireIOStream::onProcess;
    return e;
  }();
  listener_ = std::make_unique<spa_hook>();
  pw_filter_add_listener(filter_, listener_.get(), &events, this);
  // One mono DSP port per channel, in channel order: no adapter sits
  // between us and the device, so there is no channel limit and no remix.
  const auto addPorts = [&](pw_direction direction, uint32_t count, std::vector<void*>& ports, const char* prefix) {
    for (uint32_t c = 0; c < count; ++c) {
      const std::string portName = std::string(prefix) + std::to_string(c + 1);
      pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                   portName.c_str(), nullptr);
      void* port = pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0);
      if (port == nullptr) return false;
      ports.push_back(port);
    }
    return true;
  };
  if (!addPorts(PW_DIRECTION_INPUT, input.channels, inputPorts_, "capture_") ||
      !addPorts(PW_DIRECTION_OUTPUT, output.channels, outputPorts_, "playback_")) {
    return -ENOMEM;
  }
  // Inactive until start, which activates it just before it links.
  const int result = pw_filter_connect(
      filter_, static_cast<pw_filter_flags>(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE), nullptr, 0);
  return result < 0 ? result : 0;
}

bool PipeWireIOStream::link(uint32_t outputPort, uint32_t inputPort) {
  const std::string out = std::to_string(outputPort);
  const std::string in = std::to_string(inputPort);
  pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_PORT, out.c_str(), PW_KEY_LINK_INPUT_PORT, in.c_str(),
                                           PW_KEY_OBJECT_LINGER, "false", nullptr);
  auto entry = std::make_unique<Link>();
  entry->owner = this;
  entry->proxy = static_cast<pw_proxy*>(pw_core_create_object(host_.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                              PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (entry->proxy == nullptr) return false;
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = [](void* data, uint32_t) { static_cast<Link*>(data)->bound = true; };
    e.error = [](void* data, int, int, const char*) { static_cast<Link*>(data)->failed = true; };
    e.removed = [](void* data) { static_cast<Link*>(data)->failed = true; };
    return e;
  }();
  pw_proxy_add_listener(entry->proxy, &entry->listener, &events, entry.get());
  links_.push_back(std::move(entry));
  return true;
}

AudioStatus PipeWireIOStream::start() {
  if (running_.load(std::memory_order_acquire)) return kAudioOK;
  if (filter_ == nullptr) return kAudioUnitErr_InvalidPropertyValue;
  // Our own node and ports appear in the registry a round trip or two after
  // connecting; until then there is nothing to link.
  const uint32_t inputCount = static_cast<uint32_t>(inputPorts_.size());
  const uint32_t outputCount = static_cast<uint32_t>(outputPorts_.size());
  std::vector<uint32_t> ourIn;
  std::vector<uint32_t> ourOut;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint32_t node = pw_filter_get_node_id(filter_);
    if (node != SPA_ID_INVALID) {
      ourIn = host_.nodePorts(node, false, false);
      ourOut = host_.nodePorts(node, true, false);
      if (ourIn.size() == inputCount && ourOut.size() == outputCount) break;
    }
    if (!host_.roundtrip()) return kAudioUnitErr_InvalidPropertyValue;
  }
  if (ourIn.size() != inputCount || ourOut.size() != outputCount) return kAudioUnitErr_InvalidPropertyValue;
  // Active before its links exist (`running_` still keeps the proc from
  // being called until they do). Linked while inactive and activated after,
  // about one start in 160 under load ran with every input port handed no
  // buffer, cycle after cycle, though its links and nodes read active: its
  // channels silent for good. Activated first, none did in 400.
  pw_filter_set_active(filter_, true);
  const auto refuse = [this] {
    destroyLinks();
    pw_filter_set_active(filter_, false);
    return kAudioUnitErr_InvalidPropertyValue;
  };

  if (!linkDevice(ourIn, ourOut)) return refuse();
  sampleTime_ = 0;
  running_.store(true, std::memory_order_seq_cst);
  // Activating first did not end it: with two cores overloaded one start
  // in ten to twenty still had its input ports handed one cycle of buffers
  // and then none. Linking again mends it here, where the watch would have
  // the owner restart the unit after a third of a second of silence.
  if (inputCount > 0 && !inputsKeepBuffers()) {
    destroyLinks();
    if (!linkDevice(ourIn, ourOut)) {
      stop();
      return kAudioUnitErr_InvalidPropertyValue;
    }
  }
  if (inputCount > 0) {
    pw_loop* loop = pw_thread_loop_get_loop(host_.threadLoop());
    watchedFed_ = fedCycles_.load(std::memory_order_relaxed);
    lastFedNanos_ = hostTimeNowNanos();
    lastStarvedReportNanos_ = 0;
    watch_ = pw_loop_add_timer(loop, &PipeWireIOStream::onWatch, this);
    if (watch_ != nullptr) {
      timespec every{0, static_cast<long>(kStarvedWatchNanos)};
      pw_loop_update_timer(loop, watch_, &every, &every, false);
    }
  }
  return kAudioOK;
}

bool PipeWireIOStream::linkDevice(const std::vector<uint32_t>& ourIn, const std::vector<uint32_t>& ourOut) {
  // Channel i to the device's i-th port, in port order.
  if (input_.nodeID != 0) {
    const std::vector<uint32_t> devicePorts = host_.nodePorts(input_.nodeID, true, false);
    if (devicePorts.size() < ourIn.size()) return false;
    for (size_t c = 0; c < ourIn.size(); ++c) {
      if (!link(devicePorts[c], ourIn[c])) return false;
    }
  }
  if (output_.nodeID != 0) {
    const std::vector<uint32_t> devicePorts = host_.nodePorts(output_.nodeID, false, false);
    if (devicePorts.size() < ourOut.size()) return false;
    for (size_t c = 0; c < ourOut.size(); ++c) {
      if (!link(ourOut[c], devicePorts[c])) return false;
    }
  }
  bool settled = false;
  for (int attempt = 0; attempt < 50 && !settled; ++attempt) {
    if (!host_.roundtrip()) break;
    settled = std::all_of(links_.begin(), links_.end(), [](const auto& l) { return l->bound || l->failed; });
  }
  return settled && std::none_of(links_.begin(), links_.end(), [](const auto& l) { return l->failed; });
}

bool PipeWireIOStream::inputsKeepBuffers() {
  // Waits on the loop's condition (the lock released) rather than round
  // trips, so the server is not asked anything while the cycles run.
  pw_thread_loop* loop = host_.threadLoop();
  const uint64_t deadline = hostTimeNowNanos() + kFirstCyclesNanos;
  uint64_t fed = fedCycles_.load(std::memory_order_relaxed);
  const uint64_t fedAtStart = fed;
  uint64_t unfedSinceFed = 0;
  uint64_t unfed = unfedCycles_.load(std::memory_order_relaxed);
  while (hostTimeNowNanos() < deadline) {
    timespec until{};
    pw_thread_loop_get_time(loop, &until, static_cast<int64_t>(kFirstCyclesPollNanos));
    pw_thread_loop_timed_wait_full(loop, &until);
    const uint64_t fedNow = fedCycles_.load(std::memory_order_relaxed);
    const uint64_t unfedNow = unfedCycles_.load(std::memory_order_relaxed);
    if (fedNow != fed) {
      fed = fedNow;
      unfedSinceFed = 0;
    } else {
      unfedSinceFed += unfedNow - unfed;
    }
    unfed = unfedNow;
    if (fed - fedAtStart >= kFirstCyclesFed) return true;
    // Only a unit the server fed and then left counts: cycles without
    // buffers before the first fed one are links still being set up.
    if (fed != fedAtStart && unfedSinceFed >= kFirstCyclesFed) return false;
  }
  return true;
}

void PipeWireIOStream::stop() {
  if (!running_.exchange(false, std::memory_order_seq_cst)) return;
  stopWatch();
  if (filter_ != nullptr) pw_filter_set_active(filter_, false);
  // A process call that saw `running_` set before the exchange may still be
  // in the proc: wait for it to leave. New ones return at once.
  for (uint32_t busy = inProcess_.load(std::memory_order_seq_cst); busy != 0;
       busy = inProcess_.load(std::memory_order_seq_cst)) {
    inProcess_.wait(busy, std::memory_order_seq_cst);
  }
  destroyLinks();
}

void PipeWireIOStream::destroyLinks() {
  for (const auto& entry : links_) {
    spa_hook_remove(&entry->listener);
    pw_proxy_destroy(entry->proxy);
  }
  links_.clear();
}

void PipeWireIOStream::stopWatch() {
  if (watch_ == nullptr) return;
  pw_loop_destroy_source(pw_thread_loop_get_loop(host_.threadLoop()), watch_);
  watch_ = nullptr;
}

void PipeWireIOStream::onWatch(void* data, uint64_t) {
  static_cast<PipeWireIOStream*>(data)->watchInput(hostTimeNowNanos());
}

void PipeWireIOStream::watchInput(uint64_t nowNanos) {
  const uint64_t fed = fedCycles_.load(std::memory_order_relaxed);
  if (fed != watchedFed_) {
    watchedFed_ = fed;
    lastFedNanos_ = nowNanos;
    lastStarvedReportNanos_ = 0;
    return;
  }
  // A long quantum may leave the count still for a few periods without
  // anything wrong: the bound grows with it.
  const uint64_t bound = std::max(kStarvedAfterNanos, kStarvedPeriods * periodNanos_.load(std::memory_order_relaxed));
  const uint64_t starved = nowNanos - lastFedNanos_;
  if (starved < bound) return;
  if (lastStarvedReportNanos_ != 0 && nowNanos - lastStarvedReportNanos_ < kStarvedRepeatNanos) return;
  lastStarvedReportNanos_ = nowNanos;
  host_.inputStarved(device_, starved);
}

void PipeWireIOStream::onProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<PipeWireIOStream*>(data);
  // Announce ourselves before looking at the flag, so that stop either sees
  // us here or we see its store (both sequentially consistent).
  self->inProcess_.fetch_add(1, std::memory_order_seq_cst);
  if (self->running_.load(std::memory_order_seq_cst) && position != nullptr) {
    const auto frames = static_cast<uint32_t>(std::min<uint64_t>(position->clock.duration, kMaxCycleFrames));
    bool fed = true;
    for (size_t c = 0; c < self->inputPorts_.size(); ++c) {
      self->inputData_[c] = static_cast<const float*>(pw_filter_get_dsp_buffer(self->inputPorts_[c], frames));
      fed = fed && self->inputData_[c] != nullptr;
    }
    if (!self->inputPorts_.empty()) (fed ? self->fedCycles_ : self->unfedCycles_).fetch_add(1, std::memory_order_relaxed);
    for (size_t c = 0; c < self->outputPorts_.size(); ++c) {
      self->outputData_[c] = static_cast<float*>(pw_filter_get_dsp_buffer(self->outputPorts_[c], frames));
    }
    const double rate = position->clock.rate.denom != 0 ? static_cast<double>(position->clock.rate.denom) : 48000.0;
    self->periodNanos_.store(static_cast<uint64_t>(static_cast<double>(position->clock.duration) * 1e9 / rate),
                             std::memory_order_relaxed);
    self->runCycle(self->inputData_.data(), self->outputData_.data(), frames, position->clock.nsec, rate,
                   position->clock.rate_diff > 0 ? position->clock.rate_diff : 1.0);
  }
  if (self->inProcess_.fetch_sub(1, std::memory_order_seq_cst) == 1 && !self->running_.load(std::memory_order_seq_cst)) {
    self->inProcess_.notify_all();
  }
}

void PipeWireIOStream::runCycle(const float* const* inputs, float* const* outputs, uint32_t frames,
                                uint64_t cycleNanos, double rate, double rateScalar) {
  frames = std::min(frames, kMaxCycleFrames);
  const uint32_t bytes = frames * static_cast<uint32_t>(sizeof(float));
  for (size_t c = 0; c < inputBuffers_.size(); ++c) {
    const float* source = inputs[c] != nullptr ? inputs[c] : silence_.data();
    inputBuffers_[c] = {1, bytes, const_cast<float*>(source)};
  }
  for (size_t c = 0; c < outputBuffers_.size(); ++c) {
    float* target = outputs[c] != nullptr ? outputs[c] : discard_.data();
    std::fill_n(target, frames, 0.0f);
    outputBuffers_[c] = {1, bytes, target};
  }
  AudioBufferList inputList{static_cast<uint32_t>(inputBuffers_.size()), inputBuffers_.data()};
  AudioBufferList outputList{static_cast<uint32_t>(outputBuffers_.size()), outputBuffers_.data()};

  // The graph clock's cycle start: what was captured began one cycle
  // earlier, what is rendered plays one cycle later.
  const uint64_t period = static_cast<uint64_t>(frames * 1e9 / rate);
  const uint32_t flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  const AudioTimeStamp now{sampleTime_ + frames, cycleNanos, rateScalar, flags};
  const AudioTimeStamp inputTime{sampleTime_, cycleNanos - std::min(cycleNanos, period), rateScalar, flags};
  const AudioTimeStamp outputTime{sampleTime_ + 2.0 * frames, cycleNanos + period, rateScalar, flags};
  proc_(device_, &now, &inputList, &inputTime, &outputList, &outputTime, clientData_);
  sampleTime_ += frames;
}

}  // namespace ardvex::audio
