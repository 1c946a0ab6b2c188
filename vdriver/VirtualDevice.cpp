/*
 * Publishes a sink and a source as two PipeWire filters and moves audio between their ports and
 * the attached ring. create builds the thread loop, context, core and filters; PipeWire then calls
 * the two process callbacks per cycle, and these borrow the current attachment through handoff_
 * while they run. attach swaps in a new one from the control thread. News travels the other way
 * through atomics and an eventfd: the callbacks store what they announced and signal, and the
 * owner drains the event and reads status.
 */
#include "vdriver/VirtualDevice.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/devices/SharedAudioRingWriter.h"

namespace ardvex::vdriver {

using native::SharedRingDirection;

namespace {
constexpr const char* kNodeGroup = "ardvex-virtual-audio";
}  // namespace

// Owns the PipeWire objects. A null member marks a step create did not reach, so a half-built
// connection can be destroyed too.
struct VirtualDevice::Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_filter* sink = nullptr;
  pw_filter* source = nullptr;
  spa_hook sinkListener{};
  spa_hook sourceListener{};

  ~Connection() {
    if (loop == nullptr) return;
    // The loop's thread may be running, so the filters and the core are taken down under its lock,
    // filters first because they live on the core.
    pw_thread_loop_lock(loop);
    // After destroy no process call runs or will.
    for (auto [filter, listener] : {std::pair{sink, &sinkListener}, std::pair{source, &sourceListener}}) {
      if (filter == nullptr) continue;
      // The hook is linked into the filter's listener list, so it has to come out while the filter
      // still exists.
      spa_hook_remove(listener);
      pw_filter_destroy(filter);
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    pw_thread_loop_unlock(loop);
    // Stopping waits for the loop's thread to end, which it could not do while blocked on a lock
    // held here. The context goes after that, but before the loop it was made on.
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

VirtualDevice::VirtualDevice() = default;

VirtualDevice::~VirtualDevice() {
  // The order matters: the callbacks use handoff_ and event_, so they must have ended first.
  // replace then finds nobody inside, and the attachment it returns is deleted at once.
  connection_.reset();
  handoff_.replace(nullptr);
}

std::unique_ptr<VirtualDevice> VirtualDevice::create(const Options& options, std::string* error) {
  pw_init(nullptr, nullptr);
  std::unique_ptr<VirtualDevice> device(new VirtualDevice);
  device->event_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!device->event_) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  device->connection_ = std::make_unique<Connection>();
  Connection& c = *device->connection_;
  c.loop = pw_thread_loop_new("ardvex-vdriver", nullptr);
  if (c.loop == nullptr) {
    *error = "no PipeWire thread loop";
    return nullptr;
  }
  c.context = pw_context_new(pw_thread_loop_get_loop(c.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, options.configName.c_str(), nullptr), 0);
  if (c.context == nullptr || pw_thread_loop_start(c.loop) < 0) {
    *error = "no PipeWire context";
    return nullptr;
  }
  // The loop's thread runs from here on, so the core and the filters are set up under its lock.
  pw_thread_loop_lock(c.loop);
  c.core = pw_context_connect(c.context, nullptr, 0);
  if (c.core == nullptr) {
    // Released before returning, because the destruction of device stops the loop, which must not
    // happen with the lock held.
    pw_thread_loop_unlock(c.loop);
    *error = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
    return nullptr;
  }
  // Static because PipeWire keeps a pointer to the table, not a copy; it has to outlive this call.
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* data, uint32_t id, int, int res, const char*) {
      // The server is gone (or refused us): the owner restarts the device.
      if (id == PW_ID_CORE && res == -EPIPE) {
        auto* self = static_cast<VirtualDevice*>(data);
        // Set before the signal, so that an owner woken by the eventfd finds the flag.
        self->serverLost_.store(true, std::memory_order_release);
        self->signal();
      }
    };
    return e;
  }();
  pw_core_add_listener(c.core, &c.coreListener, &coreEvents, device.get());

  // Gives null only when there is no filter at all. After a later failure it returns the filter
  // with a null entry in `ports`: the connection can then still destroy it, and the check for
  // completeness below fails.
  const auto makeNode = [&](bool sink, const std::string& name, pw_filter_events* events, spa_hook* listener,
                            std::array<void*, kChannels>& ports) -> pw_filter* {
    const std::string priority = std::to_string(options.prioritySession);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, sink ? "Audio/Sink" : "Audio/Source", PW_KEY_NODE_NAME,
        name.c_str(), PW_KEY_NODE_DESCRIPTION, devices::ArdvexDriver::deviceName, "ardvex.device.uid",
        devices::ArdvexDriver::deviceUID, PW_KEY_PRIORITY_SESSION, priority.c_str(), PW_KEY_NODE_GROUP, kNodeGroup,
        // Run whether or not anything is linked, so that the application's
        // ring is served (and announced) as soon as it arrives.
        PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
    // The filter takes over `props`, so they are not freed here.
    pw_filter* filter = pw_filter_new(c.core, name.c_str(), props);
    if (filter == nullptr) return nullptr;
    pw_filter_add_listener(filter, listener, events, device.get());
    // Mono DSP ports: an adapter with a channel map would be cut to 64
    // channels, and these are what users patch port by port.
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
      const std::string aux = "AUX" + std::to_string(channel);
      // The pointer returned stands for the port: the process callbacks pass it to
      // pw_filter_get_dsp_buffer.
      ports[channel] = pw_filter_add_port(
          filter, sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, aux.c_str(),
                            PW_KEY_AUDIO_CHANNEL, aux.c_str(), nullptr),
          nullptr, 0);
      if (ports[channel] == nullptr) return filter;
    }
    // Connected last, since process calls may start from then on and they read `ports`. A failure
    // is reported by clearing entry 0.
    if (pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) ports[0] = nullptr;
    return filter;
  };
  static pw_filter_events sinkEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = &VirtualDevice::onSinkProcess;
    return e;
  }();
  static pw_filter_events sourceEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = &VirtualDevice::onSourceProcess;
    return e;
  }();
  c.sink = makeNode(true, options.sinkNodeName, &sinkEvents, &c.sinkListener, device->sinkPorts_);
  c.source = makeNode(false, options.sourceNodeName, &sourceEvents, &c.sourceListener, device->sourcePorts_);
  const auto complete = [](const std::array<void*, kChannels>& ports) {
    return std::all_of(ports.begin(), ports.end(), [](void* port) { return port != nullptr; });
  };
  const bool made = c.sink != nullptr && c.source != nullptr && complete(device->sinkPorts_) &&
                    complete(device->sourcePorts_);
  pw_thread_loop_unlock(c.loop);
  if (!made) {
    *error = "cannot make the device's nodes";
    return nullptr;
  }
  return device;
}

// `ring` must not be null, as the callbacks follow it unchecked. Blocks while a callback is still
// inside the old attachment.
void VirtualDevice::attach(std::unique_ptr<MappedRing> ring) {
  // Serials start at 1 and announcedSerial_ at 0, so the first ring counts as a change whatever
  // its rate and quantum.
  auto next = std::make_unique<RingAttachment>(std::move(ring), nextSerial_++);
  attached_ = next.get();
  // The old ring is unmapped here, on the control thread, once released.
  handoff_.replace(std::move(next));
}

void VirtualDevice::drainEvents() {
  uint64_t count = 0;
  // One read takes the whole count: three signals come back as 3 and leave the event clear. With
  // nothing pending it fails at once instead of blocking.
  [[maybe_unused]] ssize_t n = ::read(event_.get(), &count, sizeof count);
}

VirtualDevice::Status VirtualDevice::status() const {
  Status status;
  status.sampleRate = announcedRate_.load(std::memory_order_acquire);
  status.quantumFrames = announcedQuantum_.load(std::memory_order_acquire);
  status.generation = announcedGeneration_.load(std::memory_order_acquire);
  // These counters belong to the attached ring's reader and start from zero with a new ring, while
  // the announced fields keep their old values until a callback meets it.
  if (attached_ != nullptr) {
    status.reprimes = attached_->reader.reprimeCount();
    status.underrunFrames = attached_->reader.underrunFrames();
  }
  return status;
}

void VirtualDevice::signal() noexcept {
  const uint64_t one = 1;
  // Non-blocking; a full counter already signals.
  [[maybe_unused]] ssize_t n = ::write(event_.get(), &one, sizeof one);
}

// Realtime. Both callbacks may meet the change; whichever does first
// announces (a second bump would only re-prime the application's reader
// once more).
void VirtualDevice::announceIfChanged(RingAttachment& attachment, uint32_t rate, uint32_t quantum) noexcept {
  // If the quantum goes from 1024 to 256 on the same ring and rate, only the last test fails, yet
  // all fields are stored again and the generation goes up by one.
  if (announcedSerial_.load(std::memory_order_relaxed) == attachment.serial &&
      announcedRate_.load(std::memory_order_relaxed) == rate &&
      announcedQuantum_.load(std::memory_order_relaxed) == quantum) {
    return;
  }
  announcedSerial_.store(attachment.serial, std::memory_order_relaxed);
  announcedRate_.store(rate, std::memory_order_relaxed);
  announcedQuantum_.store(quantum, std::memory_order_relaxed);
  const native::SharedAudioRingView ring = attachment.ring->view();
  ring.driverBufferFrames().store(quantum, std::memory_order_relaxed);
  ring.sampleRate(SharedRingDirection::driverToApp).store(rate, std::memory_order_relaxed);
  // Release: the application that sees the new generation sees the fields.
  const uint32_t generation = ring.driverGeneration().fetch_add(1, std::memory_order_release) + 1;
  announcedGeneration_.store(generation, std::memory_order_release);
  // Comes last, so that the owner it wakes can read the new values.
  signal();
}

namespace {

// The graph's largest quantum; a port buffer holds no more.
constexpr uint64_t kMaxCycleFrames = 8192;

struct Cycle {
  uint32_t frames = 0;
  uint32_t rate = 0;
};

Cycle cycleOf(const spa_io_position* position) {
  // Zero frames tell both callbacks to skip the cycle.
  if (position == nullptr || position->clock.rate.denom == 0) return {};
  // The clock's rate is a fraction such as 1/48000, so its denominator is the sample rate. A
  // duration of 10000 would be cut to 8192.
  return {static_cast<uint32_t>(std::min<uint64_t>(position->clock.duration, kMaxCycleFrames)), position->clock.rate.denom};
}

}  // namespace

void VirtualDevice::onSinkProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<VirtualDevice*>(data);
  const Cycle cycle = cycleOf(position);
  if (cycle.frames == 0) return;
  // Every cycle, ring or not: an input port's buffers go back to the graph
  // only once taken here. Left untaken while no ring was attached, they
  // kept the ports on stale buffers after the ring came, and every ring
  // until the player's links were remade received silence.
  for (uint32_t c = 0; c < kChannels; ++c) {
    self->sinkBuffers_[c] = static_cast<const float*>(pw_filter_get_dsp_buffer(self->sinkPorts_[c], cycle.frames));
  }
  // Lives until the function returns, and replace waits for that before it gives the old
  // attachment back.
  RingHandoff::Use use(self->handoff_, RingHandoff::kSink);
  RingAttachment* attachment = use.attachment();
  if (attachment == nullptr) return;  // no ring: what is played is dropped
  self->announceIfChanged(*attachment, cycle.rate, cycle.frames);
  devices::SharedAudioRingWriter::writePlanar(attachment->ring->view(), SharedRingDirection::driverToApp,
                                              self->sinkBuffers_.data(), kChannels, cycle.frames, cycle.rate);
}

void VirtualDevice::onSourceProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<VirtualDevice*>(data);
  const Cycle cycle = cycleOf(position);
  if (cycle.frames == 0) return;
  for (uint32_t c = 0; c < kChannels; ++c) {
    self->sourceBuffers_[c] = static_cast<float*>(pw_filter_get_dsp_buffer(self->sourcePorts_[c], cycle.frames));
  }
  RingHandoff::Use use(self->handoff_, RingHandoff::kSource);
  RingAttachment* attachment = use.attachment();
  if (attachment == nullptr) {
    // Port buffers are reused between cycles, so without this old samples would be heard again. A
    // port without a buffer gives null and is skipped.
    for (float* buffer : self->sourceBuffers_) {
      if (buffer != nullptr) std::fill_n(buffer, cycle.frames, 0.0f);
    }
    return;
  }
  self->announceIfChanged(*attachment, cycle.rate, cycle.frames);
  // The reader belongs to the attachment, so a new ring starts unprimed, with no position left
  // over from the last one.
  attachment->reader.read(attachment->ring->view(), self->sourceBuffers_.data(), kChannels, cycle.frames);
}

}  // namespace ardvex::vdriver
