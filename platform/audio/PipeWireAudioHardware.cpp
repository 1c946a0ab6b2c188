/*
 * Mirrors a PipeWire server's audio graph as devices of the shared AudioDeviceRegistry. Graph
 * events run on the thread loop's thread and update the maps in State; refresh then rebuilds a
 * device's property store from those maps and tells listeners what changed. Control calls come
 * from other threads, take the loop's lock and reach the graph through streams, metadata writes or
 * an exclusive stream. Published devices refer to State weakly, so one that outlives the
 * connection still answers its calls. State must be shut down under the lock but destroyed without
 * it.
 */
#include "platform/audio/PipeWireAudioHardware.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/param/route.h>
#include <spa/pod/parser.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioPropertyStore.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/PipeWireExclusiveStream.h"
#include "platform/audio/PipeWireIOStream.h"

namespace ardvex::audio {
namespace {

// Nodes that carry the same value under this key are published together as one device, and the
// value becomes that device's UID.
constexpr const char* kGroupKey = "ardvex.device.uid";
// Shared by all devices and never reset, so an ID from one device matches no stream of another,
// and a destroyed ID is not handed out again.
std::atomic<uint64_t> gNextProcID{1};

// The match is exact, so application streams such as Stream/Output/Audio are neither bound nor
// turned into devices.
bool isAudioNodeClass(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
         mediaClass == "Audio/Duplex";
}

// Copies the strings, because the dictionary belongs to the event and is gone after the callback.
// Items with a null key or value are skipped, since a std::string cannot be made from null.
std::map<std::string, std::string> dictToMap(const spa_dict* dict) {
  std::map<std::string, std::string> map;
  if (dict == nullptr) return map;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) map[item->key] = item->value;
  }
  return map;
}

std::string lookup(const std::map<std::string, std::string>& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// Zero stands for "no number": empty text, text without leading digits and values too large for 64
// bits all give 0, and graphRate and quantum treat 0 as unset. Parsing stops at the first
// character that is no digit.
uint64_t parseNumber(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

// {"name":"alsa_output.x"} as the "default" metadata carries it.
std::string jsonName(const char* value) {
  // A deleted metadata entry arrives as a null value and gives an empty name, which
  // deviceOfNodeName resolves to no device. Parsing runs with exceptions off, so malformed text
  // yields a discarded value that fails the object test below.
  if (value == nullptr) return {};
  const auto json = nlohmann::json::parse(value, nullptr, false);
  if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return {};
  return json["name"].get<std::string>();
}

AudioPropertyAddress scoped(uint32_t selector, AudioPropertyScope scope) { return {selector, scope, 0}; }

// The rates one EnumFormat offers: a choice of rates gives one range per
// rate, a range its bounds, a fixed rate itself; nothing without a rate.
std::vector<AudioValueRange> offeredRates(const spa_pod* format) {
  const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_AUDIO_rate);
  if (prop == nullptr) return {};
  uint32_t count = 0;
  uint32_t choice = SPA_CHOICE_None;
  // Unwraps a choice into its list of values; a plain value comes back as a list of one with
  // SPA_CHOICE_None, so both forms are read through the same pointer. The type test that follows
  // must come before the cast to int32_t.
  const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
  if (values == nullptr || values->type != SPA_TYPE_Int || count == 0) return {};
  const auto* rates = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
  std::vector<AudioValueRange> ranges;
  // Drops zero or negative rates and inverted bounds, so each range handed on has 0 < minimum <=
  // maximum.
  const auto add = [&](double minimum, double maximum) {
    if (minimum > 0 && maximum >= minimum) ranges.push_back({minimum, maximum});
  };
  switch (choice) {
    case SPA_CHOICE_None:
      add(rates[0], rates[0]);
      break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
      // The values are laid out as default, minimum, maximum: {48000, 44100, 192000} gives the
      // single range 44100 to 192000. A step choice has the step as a fourth value, which is not
      // used.
      if (count >= 3) add(rates[1], rates[2]);
      break;
    // {48000, 44100, 48000, 96000} gives 44100, 48000 and 96000, one range each. A list of one has
    // nothing after the preferred value, so the loop then starts at 0 to keep it.
    case SPA_CHOICE_Enum:
      // The first value is the preferred one and is listed again after it.
      for (uint32_t i = count > 1 ? 1 : 0; i < count; ++i) add(rates[i], rates[i]);
      break;
    default:
      break;
  }
  return ranges;
}

}  // namespace

class PipeWireAudioDevice;

// All members but the atomic flag are guarded by the loop's lock, which the loop thread holds
// while it dispatches events and which other threads take themselves. It is shared from itself so
// that joinGroup can give devices a weak reference.
struct PipeWireAudioHardware::State final : PipeWireStreamHost, std::enable_shared_from_this<State> {
  // One bound audio node. The listener hook and the callback's data pointer both refer to this
  // object, so it must stay at its address while the listener is attached; the unique_ptr in
  // nodes_ sees to that.
  struct Node {
    uint32_t id = 0;
    pw_node* proxy = nullptr;
    spa_hook listener{};
    std::map<std::string, std::string> props;
    bool haveInfo = false;
    // Rate of the last raw audio format the node reported. It has no value until a format was
    // negotiated, and refresh then falls back on another member's rate or the graph's.
    std::optional<double> formatRate;
    std::optional<uint32_t> latency[2];  // [0] input scope, [1] output scope
    // The rates of its EnumFormat params, gathered over one enumeration
    // (a new one starts again at a lower index or with a new sequence).
    std::vector<AudioValueRange> offeredRates;
    int enumSeq = -1;
    uint32_t enumIndex = 0;
    // Key of the device this node belongs to, empty until its first info event. It is set once, so
    // later property changes do not move the node to another device.
    std::string key;
    State* state = nullptr;
  };
  // A port may be announced before its node is known, so it names its owner by ID only. The index,
  // not the port's global ID, gives the channel order.
  struct Port {
    uint32_t node = 0;
    bool output = false;
    uint32_t index = 0;
    bool monitor = false;
  };
  // The active route of a sound card for one direction and one of its profile devices. An index or
  // device of -1 means the parameter did not carry that field.
  struct Route {
    bool output = false;
    int32_t index = -1;
    int32_t device = -1;
    std::string description;
  };
  struct Device {
    uint32_t id = 0;
    pw_device* proxy = nullptr;
    spa_hook listener{};
    std::vector<Route> routes;
    State* state = nullptr;
  };
  struct Metadata {
    pw_metadata* proxy = nullptr;
    spa_hook listener{};
    State* state = nullptr;
    bool settings = false;
  };
  // The registration is declared after the device and is therefore destroyed before it, so the
  // device still exists while it is being unregistered.
  struct Published {
    std::shared_ptr<PipeWireAudioDevice> device;
    AudioDeviceRegistration registration;
    std::vector<uint32_t> nodes;
  };

  ~State() override;

  pw_core* core() override { return core_; }
  pw_thread_loop* threadLoop() override { return loop_; }
  bool roundtrip() override;
  std::vector<uint32_t> nodePorts(uint32_t nodeID, bool output, bool withMonitors) const override;
  void inputStarved(AudioDeviceID device, uint64_t starvedNanos) override;

  void shutdown();
  void onGlobal(uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(uint32_t id);
  void onNodeInfo(Node& node, const pw_node_info* info);
  void onNodeParam(Node& node, int seq, uint32_t id, uint32_t index, const spa_pod* param);
  void onRoute(Device& device, const spa_pod* param);
  void onMetadata(bool settings, const char* key, const char* value);
  void joinGroup(Node& node);
  void unpublish(const std::string& key);
  void refresh(const std::string& key);
  void refreshAll();
  void applyDefaults();
  double graphRate() const;
  uint32_t quantum() const;
  AudioDeviceID deviceOfNodeName(const std::string& name, bool acceptSinkForInput) const;
  AudioStatus writeSetting(const char* key, const std::string& value);
  AudioStatus setNominalRate(const std::string& key, double rate);
  AudioStatus setExclusiveAccess(const std::string& key, bool take);
  // The node.name of a device's sink when exclusive access applies to it:
  // a sink of its own, not one of our virtual device's grouped nodes.
  std::string exclusiveTarget(const std::string& key) const;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  // Round trips sent and not answered yet. Several threads may wait for
  // one at once (each waits with the loop's lock released): a single
  // "last answered" value would let a later answer hide an earlier one.
  std::set<int> pendingSyncs_;
  // Set once in connect and cleared once when the connection breaks. It is atomic because
  // connected() and the component's status check read it without the lock.
  std::atomic<bool> connected_{false};
  std::function<void()> onDisconnected_;
  // Set by shutdown and never cleared. The event handlers return at once when it is set, and
  // withState refuses new work.
  bool closed_ = false;

  std::map<uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<uint32_t, Port> ports_;
  std::map<uint32_t, std::unique_ptr<Device>> devices_;
  std::map<uint32_t, std::unique_ptr<Metadata>> metadata_;
  // Keyed by Node::key, so that nodes of one group share an entry.
  std::map<std::string, Published> published_;
  std::map<std::string, std::string> settings_;
  // Names announced so far. Removing a metadata object leaves its name here, so presence means
  // that the object has been seen, not that it still exists.
  std::set<std::string> metadataNames_;
  // The defaults are kept as node names, because the server may name a default before its node has
  // appeared. applyDefaults resolves them again whenever nodes join or leave.
  std::string defaultSink_;
  std::string defaultSource_;
  std::unique_ptr<AudioComponentPublication> component_;
  // Held (or being taken) exclusive access, by device key.
  std::map<std::string, std::unique_ptr<PipeWireExclusiveStream>> exclusive_;
};

// One published device. Its properties are a store the loop thread keeps
// current; its I/O procs are streams made under the loop lock.
class PipeWireAudioDevice final : public AudioDevice {
 public:
  // The reference is weak for two reasons: State owns its devices, so a strong one would form a
  // cycle, and a client may keep a device after the hardware object is gone.
  explicit PipeWireAudioDevice(std::weak_ptr<PipeWireAudioHardware::State> state) : state_(std::move(state)) {}

  AudioStatus createIOProcID(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID) override {
    return createIOProcIDForDirections(proc, clientData, kAudioIODirectionBoth, outID);
  }
  AudioStatus createIOProcIDForDirections(AudioDeviceIOProc proc, void* clientData, uint32_t directions,
                                          AudioDeviceIOProcID* outID) override;
  AudioStatus destroyIOProcID(AudioDeviceIOProcID id) override;
  AudioStatus startIOProc(AudioDeviceIOProcID id) override;
  AudioStatus stopIOProc(AudioDeviceIOProcID id) override;

  bool hasProperty(const AudioPropertyAddress& address) const override { return store_.has(address); }
  AudioStatus getPropertyDataSize(const AudioPropertyAddress& address, uint32_t* outSize) const override {
    return store_.dataSize(address, outSize);
  }
  AudioStatus getPropertyData(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const override {
    return store_.read(address, ioSize, outData);
  }
  AudioStatus setPropertyData(const AudioPropertyAddress& address, uint32_t size, const void* data) override;

  // With the loop locked.
  void closeStreams() { streams_.clear(); }
  AudioPropertyStore& store() { return store_; }
  std::vector<uint32_t> nodes;
  std::string key;
  // Set under the lock once the device is unpublished, while clients may still hold it. withState
  // then answers kAudioBadDeviceError.
  bool gone = false;

 private:
  template <class Body>
  AudioStatus withState(Body&& body);

  std::weak_ptr<PipeWireAudioHardware::State> state_;
  AudioPropertyStore store_;
  std::map<AudioDeviceIOProcID, std::unique_ptr<PipeWireIOStream>> streams_;
};

// Runs the body with the loop locked and keeps State alive until the lock is released. closed_ and
// gone are tested once, before the body; a body that waits in roundtrip gives up the lock
// meanwhile, so it must look up again whatever it uses after the wait.
template <class Body>
AudioStatus PipeWireAudioDevice::withState(Body&& body) {
  const auto state = state_.lock();
  if (!state) return kAudioBadDeviceError;
  pw_thread_loop_lock(state->loop_);
  const AudioStatus status = state->closed_ || gone ? kAudioBadDeviceError : body(*state);
  pw_thread_loop_unlock(state->loop_);
  return status;
}

AudioStatus PipeWireAudioDevice::createIOProcIDForDirections(AudioDeviceIOProc proc, void* clientData,
                                                             uint32_t directions, AudioDeviceIOProcID* outID) {
  if (proc == nullptr || outID == nullptr) return kAudioBadParameterError;
  *outID = AudioDeviceIOProcID::none;
  return withState([&](PipeWireAudioHardware::State& state) -> AudioStatus {
    // Each side takes the first member node that has ports for it, so input and output may come
    // from different nodes. For a group of a sink with 2 input ports and a source with 1 output
    // port, input becomes {source, 1} and output {sink, 2}. A nodeID of 0 marks a side not yet
    // filled, as global ID 0 belongs to the core.
    PipeWireIOStream::Side input;
    PipeWireIOStream::Side output;
    for (const uint32_t node : nodes) {
      // The directions cross over here: what a node puts out is what the device captures, and what
      // it takes in is what the device plays.
      const auto outs = static_cast<uint32_t>(state.nodePorts(node, true, false).size());
      const auto ins = static_cast<uint32_t>(state.nodePorts(node, false, false).size());
      if ((directions & kAudioIODirectionInput) && input.nodeID == 0 && outs > 0) input = {node, outs};
      if ((directions & kAudioIODirectionOutput) && output.nodeID == 0 && ins > 0) output = {node, ins};
    }
    auto stream = std::make_unique<PipeWireIOStream>(state, deviceID(), proc, clientData);
    const std::string name = "ardvex-io-" + std::to_string(deviceID());
    // On failure the stream is destroyed on return and the negative result goes back as the
    // status, with outID left at none.
    if (const int result = stream->create(input, output, name.c_str()); result < 0) return result;
    const auto id = static_cast<AudioDeviceIOProcID>(gNextProcID.fetch_add(1, std::memory_order_relaxed));
    streams_.emplace(id, std::move(stream));
    *outID = id;
    return kAudioOK;
  });
}

// Does not use withState, because tearing down after the hardware has gone must succeed: shutdown
// has already dropped the streams, so there is nothing left to destroy. An unknown ID is an error
// only while State is open. The stream is destroyed with the loop locked.
AudioStatus PipeWireAudioDevice::destroyIOProcID(AudioDeviceIOProcID id) {
  const auto state = state_.lock();
  if (!state) return kAudioOK;
  pw_thread_loop_lock(state->loop_);
  const bool found = streams_.erase(id) > 0;
  pw_thread_loop_unlock(state->loop_);
  return found || state->closed_ ? kAudioOK : kAudioIllegalOperationError;
}

AudioStatus PipeWireAudioDevice::startIOProc(AudioDeviceIOProcID id) {
  return withState([&](PipeWireAudioHardware::State&) -> AudioStatus {
    const auto found = streams_.find(id);
    if (found == streams_.end()) return kAudioIllegalOperationError;
    return found->second->start();
  });
}

// Like destroyIOProcID, this answers kAudioOK once State is gone or closed, since no stream can be
// running then. The stream itself stays in streams_ and can be started again.
AudioStatus PipeWireAudioDevice::stopIOProc(AudioDeviceIOProcID id) {
  const auto state = state_.lock();
  if (!state) return kAudioOK;
  pw_thread_loop_lock(state->loop_);
  const auto found = streams_.find(id);
  const bool known = found != streams_.end();
  if (known) found->second->stop();
  pw_thread_loop_unlock(state->loop_);
  return known || state->closed_ ? kAudioOK : kAudioIllegalOperationError;
}

// Nothing is stored here. A request goes to the graph or to the exclusive stream, and refresh
// later stores the state that results, so a read shows what is in force and not what was asked
// for.
AudioStatus PipeWireAudioDevice::setPropertyData(const AudioPropertyAddress& address, uint32_t size,
                                                 const void* data) {
  if (data == nullptr) return kAudioBadParameterError;
  if (const AudioStatus status = store_.checkWrite(address, size); status != kAudioOK) return status;
  // Rate and quantum belong to the whole graph: forcing them is how a
  // PipeWire client asks for them, and the change comes back as an event.
  if (address == globalProperty(AudioDeviceProperty::kNominalSampleRate) && size == sizeof(double)) {
    double rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // The bounds also make the later conversion to uint32_t well defined.
    if (!(rate >= 1 && rate <= 768000)) return kAudioIllegalOperationError;
    return withState([&](PipeWireAudioHardware::State& state) { return state.setNominalRate(key, rate); });
  }
  // Only -1 releases. With any other value this process becomes the holder, whatever process ID
  // was written.
  if (address == globalProperty(AudioDeviceProperty::kHogMode) && size == sizeof(int32_t)) {
    int32_t owner = -1;
    std::memcpy(&owner, data, sizeof owner);
    return withState([&](PipeWireAudioHardware::State& state) { return state.setExclusiveAccess(key, owner != -1); });
  }
  // A write of 0 ends the forcing, because quantum() takes a forced value of 0 as unset and goes
  // on to clock.quantum.
  if (address == globalProperty(AudioDeviceProperty::kBufferFrameSize) && size == sizeof(uint32_t)) {
    uint32_t frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    return withState([&](PipeWireAudioHardware::State& state) {
      return state.writeSetting("clock.force-quantum", std::to_string(frames));
    });
  }
  return kAudioIllegalOperationError;
}

// --- Connection -------------------------------------------------------------

namespace {

// PipeWire keeps a pointer to the event table instead of copying it, so this table and the ones
// below have static storage.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = [](void* data, uint32_t id, int seq) {
    auto* state = static_cast<PipeWireAudioHardware::State*>(data);
    // Each waiter looks for its own sequence number, so the signal may wake all of them and those
    // still unanswered go back to waiting.
    if (id == PW_ID_CORE) state->pendingSyncs_.erase(seq);
    pw_thread_loop_signal(state->loop_, false);
  };
  e.error = [](void* data, uint32_t id, int, int res, const char*) {
    auto* state = static_cast<PipeWireAudioHardware::State*>(data);
    // EPIPE on the core means the connection is lost. The exchange lets the callback run at most
    // once, however many errors follow; it runs on the loop thread. The signal afterwards wakes
    // waiters, which then see connected_ as false and give up.
    if (id == PW_ID_CORE && res == -EPIPE && state->connected_.exchange(false, std::memory_order_acq_rel) &&
        state->onDisconnected_) {
      state->onDisconnected_();
    }
    pw_thread_loop_signal(state->loop_, false);
  };
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<PipeWireAudioHardware::State*>(data)->onGlobal(id, type, props);
  };
  e.global_remove = [](void* data, uint32_t id) {
    static_cast<PipeWireAudioHardware::State*>(data)->onGlobalRemove(id);
  };
  return e;
}();

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = [](void* data, const pw_node_info* info) {
    auto* node = static_cast<PipeWireAudioHardware::State::Node*>(data);
    node->state->onNodeInfo(*node, info);
  };
  e.param = [](void* data, int seq, uint32_t id, uint32_t index, uint32_t, const spa_pod* param) {
    auto* node = static_cast<PipeWireAudioHardware::State::Node*>(data);
    node->state->onNodeParam(*node, seq, id, index, param);
  };
  return e;
}();

const pw_device_events kDeviceEvents = [] {
  pw_device_events e{};
  e.version = PW_VERSION_DEVICE_EVENTS;
  e.param = [](void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* device = static_cast<PipeWireAudioHardware::State::Device*>(data);
    if (id == SPA_PARAM_Route) device->state->onRoute(*device, param);
  };
  return e;
}();

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
    auto* metadata = static_cast<PipeWireAudioHardware::State::Metadata*>(data);
    // Subject 0 holds the entries that concern the whole graph, such as the defaults and clock
    // settings. Entries about single nodes are passed over.
    if (subject == PW_ID_CORE) metadata->state->onMetadata(metadata->settings, key, value);
    return 0;
  };
  return e;
}();

}  // namespace

// Brings the connection up step by step. On a failure the local state goes out of scope, and its
// destructor frees what had been made so far, which is why that destructor tests each pointer.
std::unique_ptr<PipeWireAudioHardware> PipeWireAudioHardware::connect(const Options& options, std::string* error) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  auto state = std::make_shared<State>();
  state->onDisconnected_ = options.onDisconnected;
  const auto fail = [&](const char* what) -> std::unique_ptr<PipeWireAudioHardware> {
    if (error != nullptr) *error = what;
    return nullptr;
  };
  state->loop_ = pw_thread_loop_new("ardvex-pipewire", nullptr);
  if (state->loop_ == nullptr) return fail("no thread loop");
  state->context_ = pw_context_new(pw_thread_loop_get_loop(state->loop_),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, options.configName.c_str(), nullptr), 0);
  if (state->context_ == nullptr) return fail("no context");
  // From here on the loop thread may run callbacks, so everything below happens under the lock.
  if (pw_thread_loop_start(state->loop_) < 0) return fail("thread loop did not start");
  pw_thread_loop_lock(state->loop_);
  state->core_ = pw_context_connect(
      state->context_, pw_properties_new(PW_KEY_APP_NAME, options.clientName.c_str(), nullptr), 0);
  if (state->core_ == nullptr) {
    // The lock must be released before state goes out of scope: the destructor stops the loop and
    // joins its thread, which cannot be done while holding the lock.
    pw_thread_loop_unlock(state->loop_);
    return fail("the PipeWire server cannot be reached");
  }
  // Must precede the round trips, since roundtrip refuses to run while this is false.
  state->connected_.store(true, std::memory_order_release);
  pw_core_add_listener(state->core_, &state->coreListener_, &kCoreEvents, state.get());
  state->registry_ = pw_core_get_registry(state->core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(state->registry_, &state->registryListener_, &kRegistryEvents, state.get());
  // The globals, then what binding them brought (infos, params, metadata).
  const bool complete = state->roundtrip() && state->roundtrip() && state->roundtrip();
  if (complete) {
    // The component belongs to State, so a strong reference captured in its status check would
    // keep State alive for ever.
    std::weak_ptr<State> weak = state;
    state->component_ = std::make_unique<AudioComponentPublication>(
        std::make_shared<DeviceIOProcAudioUnitComponent>([weak]() -> AudioStatus {
          const auto alive = weak.lock();
          return alive && alive->connected_.load(std::memory_order_acquire) ? kAudioOK : -ENOTCONN;
        }));
  }
  pw_thread_loop_unlock(state->loop_);
  if (!complete) return fail("the PipeWire server did not answer");
  return std::unique_ptr<PipeWireAudioHardware>(new PipeWireAudioHardware(std::move(state)));
}

PipeWireAudioHardware::PipeWireAudioHardware(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Only the shutdown runs under the lock. state_ is released after the unlock, and a device call
// still in progress on another thread may hold State a little longer.
PipeWireAudioHardware::~PipeWireAudioHardware() {
  pw_thread_loop_lock(state_->loop_);
  state_->shutdown();
  pw_thread_loop_unlock(state_->loop_);
}

bool PipeWireAudioHardware::connected() const { return state_->connected_.load(std::memory_order_acquire); }

// Once this returns true, the server has handled all requests sent before it, and the events it
// sent ahead of its answer have been processed.
bool PipeWireAudioHardware::sync() {
  pw_thread_loop_lock(state_->loop_);
  const bool answered = state_->roundtrip();
  pw_thread_loop_unlock(state_->loop_);
  return answered;
}

// onGlobal signals the loop when it sees a name, but other events signal as well, so the condition
// is tested after each wake-up. The wait goes in steps of one second, so it can outlast the
// deadline by up to about a second; with seconds at 0 it only looks. The closing sync lets the new
// object's properties arrive.
bool PipeWireAudioHardware::waitForMetadata(const std::string& name, int seconds) {
  pw_thread_loop_lock(state_->loop_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!state_->metadataNames_.contains(name) && std::chrono::steady_clock::now() < deadline) {
    pw_thread_loop_timed_wait(state_->loop_, 1);
  }
  const bool found = state_->metadataNames_.contains(name);
  pw_thread_loop_unlock(state_->loop_);
  return found && sync();
}

// Call with the loop locked, and not from the loop thread: the wait releases the lock so that the
// loop thread can deliver the answer, and that thread would be waiting for itself. The sequence
// number can be inserted after sending because the answer cannot be dispatched while the lock is
// held.
bool PipeWireAudioHardware::State::roundtrip() {
  if (core_ == nullptr || !connected_.load(std::memory_order_acquire)) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return false;
  pendingSyncs_.insert(seq);
  // Bounded in time, not in wake-ups (every graph event wakes the waiters):
  // a server that stops answering must not hang the caller.
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, 10'000'000'000);
  while (pendingSyncs_.contains(seq) && connected_.load(std::memory_order_acquire)) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  // The done event removes the number, so erasing nothing means the answer came. After a timeout
  // or a lost connection the number is still there; erasing it then reports failure and leaves no
  // stale entry.
  return pendingSyncs_.erase(seq) == 0;
}

// Call with the loop locked; a second call does nothing. closed_ is set first so that later events
// and device calls change nothing, and the streams go while the core connection still exists.
void PipeWireAudioHardware::State::shutdown() {
  if (closed_) return;
  closed_ = true;
  component_.reset();
  exclusive_.clear();
  for (auto& [key, published] : published_) {
    published.device->closeStreams();
    published.device->gone = true;
  }
  // Moved out first, so that code running while the registrations go finds published_ already
  // empty and not half cleared.
  auto published = std::move(published_);
  published_.clear();
  published.clear();  // unregisters: 'livn' fires for each
}

// Stopping the loop joins its thread, so the rest runs without callbacks and needs no lock. Then
// children go before what they depend on: bound proxies, registry, core, context and last the
// loop. Each hook is removed before its proxy is destroyed, so the destruction calls nothing on an
// object being freed.
PipeWireAudioHardware::State::~State() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node->proxy));
  }
  for (auto& [id, device] : devices_) {
    spa_hook_remove(&device->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(device->proxy));
  }
  for (auto& [id, metadata] : metadata_) {
    spa_hook_remove(&metadata->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata->proxy));
  }
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_ != nullptr) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// Returns port IDs in channel order. Ports with index 1 and ID 70 and with index 0 and ID 72 give
// {72, 70}, although the map holds them by ID.
std::vector<uint32_t> PipeWireAudioHardware::State::nodePorts(uint32_t nodeID, bool output, bool withMonitors) const {
  // A sink's monitor ports mirror what it plays and are no capture channels.
  // A virtual source (or duplex node) built over a null sink marks its
  // capture ports as monitors too, yet they are all it captures: for any
  // node but a sink, monitor ports count when it has no other output ports.
  bool monitorsCount = withMonitors;
  if (!monitorsCount && output) {
    const auto node = nodes_.find(nodeID);
    // A node not known yet is treated as a sink, so its monitor ports are not taken for capture
    // channels.
    const bool sink = node == nodes_.end() || lookup(node->second->props, PW_KEY_MEDIA_CLASS) == "Audio/Sink";
    monitorsCount = !sink && std::none_of(ports_.begin(), ports_.end(), [&](const auto& entry) {
      return entry.second.node == nodeID && entry.second.output && !entry.second.monitor;
    });
  }
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (const auto& [id, port] : ports_) {
    if (port.node == nodeID && port.output == output && (monitorsCount || !port.monitor)) {
      found.emplace_back(port.index, id);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> ids;
  for (const auto& entry : found) ids.push_back(entry.second);
  return ids;
}

// --- Graph events (loop thread) ---------------------------------------------

void PipeWireAudioHardware::State::onGlobal(uint32_t id, const char* type, const spa_dict* dict) {
  if (closed_) return;
  const auto props = dictToMap(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    Port port;
    port.node = static_cast<uint32_t>(parseNumber(lookup(props, PW_KEY_NODE_ID)));
    port.output = lookup(props, PW_KEY_PORT_DIRECTION) == "out";
    port.index = static_cast<uint32_t>(parseNumber(lookup(props, PW_KEY_PORT_ID)));
    port.monitor = lookup(props, PW_KEY_PORT_MONITOR) == "true";
    // Recorded even when the owner is unknown or has not joined a device; the refresh made when it
    // joins will count the port then.
    ports_[id] = port;
    if (const auto node = nodes_.find(port.node); node != nodes_.end() && !node->second->key.empty()) {
      refresh(node->second->key);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && isAudioNodeClass(lookup(props, PW_KEY_MEDIA_CLASS))) {
    auto node = std::make_unique<Node>();
    node->id = id;
    node->state = this;
    node->props = props;
    node->proxy = static_cast<pw_node*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy == nullptr) return;
    // The listener is attached before subscribing, so that no parameter is missed. Events are
    // dispatched on this same thread, so none can arrive before the node is put into nodes_ below.
    pw_node_add_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
    uint32_t params[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format, SPA_PARAM_Latency};
    pw_node_subscribe_params(node->proxy, params, 3);
    nodes_[id] = std::move(node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0 && lookup(props, PW_KEY_MEDIA_CLASS) == "Audio/Device") {
    auto device = std::make_unique<Device>();
    device->id = id;
    device->state = this;
    device->proxy =
        static_cast<pw_device*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
    if (device->proxy == nullptr) return;
    pw_device_add_listener(device->proxy, &device->listener, &kDeviceEvents, device.get());
    // Cards are bound only for their active routes, which refresh uses to name a device's data
    // source.
    uint32_t params[] = {SPA_PARAM_Route};
    pw_device_subscribe_params(device->proxy, params, 1);
    devices_[id] = std::move(device);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = lookup(props, PW_KEY_METADATA_NAME);
    if (name != "default" && name != "settings") return;
    metadataNames_.insert(name);
    // Wakes waitForMetadata, which may be waiting for this very name.
    pw_thread_loop_signal(loop_, false);
    auto metadata = std::make_unique<Metadata>();
    metadata->state = this;
    metadata->settings = name == "settings";
    metadata->proxy =
        static_cast<pw_metadata*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata->proxy == nullptr) return;
    pw_metadata_add_listener(metadata->proxy, &metadata->listener, &kMetadataEvents, metadata.get());
    metadata_[id] = std::move(metadata);
  }
}

// The event carries only an ID. Global IDs are shared by all object types, so at most one of the
// maps holds it and the first match ends the search.
void PipeWireAudioHardware::State::onGlobalRemove(uint32_t id) {
  if (closed_) return;
  if (const auto port = ports_.find(id); port != ports_.end()) {
    const uint32_t nodeID = port->second.node;
    ports_.erase(port);
    if (const auto node = nodes_.find(nodeID); node != nodes_.end() && !node->second->key.empty()) {
      refresh(node->second->key);
    }
    return;
  }
  if (const auto found = nodes_.find(id); found != nodes_.end()) {
    // Taken out of the map but kept alive until the function returns, because its key is still
    // needed after the map entry is gone.
    std::unique_ptr<Node> node = std::move(found->second);
    nodes_.erase(found);
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node->proxy));
    if (!node->key.empty()) {
      // The device is gone as the user knew it: a new one (a new ID) is
      // made of whatever nodes of its group remain.
      const std::string key = node->key;
      // Losing one member ends the whole device. If a group has nodes 40 and 41 and 40 goes, the
      // device is unpublished and node 41 then starts a new one under the same key.
      unpublish(key);
      for (auto& [otherID, other] : nodes_) {
        if (other->key == key) joinGroup(*other);
      }
      // The defaults may have pointed at the device just removed, so their names are resolved
      // against the devices that remain.
      applyDefaults();
    }
    return;
  }
  if (const auto device = devices_.find(id); device != devices_.end()) {
    spa_hook_remove(&device->second->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(device->second->proxy));
    devices_.erase(device);
    return;
  }
  if (const auto metadata = metadata_.find(id); metadata != metadata_.end()) {
    spa_hook_remove(&metadata->second->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata->second->proxy));
    metadata_.erase(metadata);
  }
}

void PipeWireAudioHardware::State::onNodeInfo(Node& node, const pw_node_info* info) {
  if (closed_ || info == nullptr) return;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) node.props = dictToMap(info->props);
  node.haveInfo = true;
  if (node.key.empty()) {
    // Grouping waits for the first info event, because the registry announces only part of a
    // node's properties. A node without a group gets a key of its own, such as "serial:57:43"; the
    // prefixes keep such keys apart from group names.
    const std::string group = lookup(node.props, kGroupKey);
    node.key = group.empty() ? "serial:" + lookup(node.props, PW_KEY_OBJECT_SERIAL) + ":" + std::to_string(node.id)
                             : "group:" + group;
    joinGroup(node);
    applyDefaults();
  } else {
    refresh(node.key);
  }
}

void PipeWireAudioHardware::State::onNodeParam(Node& node, int seq, uint32_t id, uint32_t index,
                                              const spa_pod* param) {
  if (closed_ || param == nullptr) return;
  if (id == SPA_PARAM_EnumFormat) {
    // Indexes 0, 1, 2 of one sequence add up. Another index 0, or a new sequence number, starts
    // the list afresh, so rates no longer offered do not linger.
    if (seq != node.enumSeq || index <= node.enumIndex) node.offeredRates.clear();
    node.enumSeq = seq;
    node.enumIndex = index;
    for (const AudioValueRange& range : offeredRates(param)) {
      // Several sample formats often offer the same rates, so a range is listed once.
      const bool known = std::any_of(node.offeredRates.begin(), node.offeredRates.end(), [&](const AudioValueRange& r) {
        return r.minimum == range.minimum && r.maximum == range.maximum;
      });
      if (!known) node.offeredRates.push_back(range);
    }
  } else if (id == SPA_PARAM_Format) {
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    spa_audio_info_raw raw{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
        mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &raw) >= 0 && raw.rate > 0) {
      node.formatRate = raw.rate;
    }
  } else if (id == SPA_PARAM_Latency) {
    spa_latency_info latency{};
    if (spa_latency_parse(param, &latency) < 0) return;
    const double rate = node.formatRate.value_or(graphRate());
    // The latency has three parts: quanta, frames and nanoseconds. With min_quantum 1, a quantum
    // of 1024, min_rate 64 and min_ns 1000000 at 48000 Hz it is 1024 + 64 + 48 = 1136 frames.
    // Adding 0.5 before the cast below rounds to the nearest frame.
    const double frames = latency.min_quantum * quantum() + latency.min_rate + latency.min_ns * rate / 1e9;
    // Input-direction latency is what lies downstream of a sink's input:
    // the playback delay; output-direction that upstream of a source.
    node.latency[latency.direction == SPA_DIRECTION_INPUT ? 1 : 0] = static_cast<uint32_t>(frames + 0.5);
  }
  // A node with no key yet belongs to no device; what was stored above is picked up when it joins
  // one.
  if (!node.key.empty()) refresh(node.key);
  pw_thread_loop_signal(loop_, false);
}

void PipeWireAudioHardware::State::onRoute(Device& device, const spa_pod* param) {
  if (closed_ || param == nullptr) return;
  uint32_t direction = 0;
  int32_t routeIndex = -1;
  int32_t routeDevice = -1;
  const char* description = nullptr;
  // The direction is required; index, device and description are optional and keep their initial
  // values when absent.
  if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamRoute, nullptr, SPA_PARAM_ROUTE_direction,
                           SPA_POD_Id(&direction), SPA_PARAM_ROUTE_index, SPA_POD_OPT_Int(&routeIndex),
                           SPA_PARAM_ROUTE_device, SPA_POD_OPT_Int(&routeDevice),
                           SPA_PARAM_ROUTE_description, SPA_POD_OPT_String(&description)) < 0) {
    return;
  }
  const bool output = direction == SPA_DIRECTION_OUTPUT;
  // One route is active per direction and profile device, so the new one replaces its predecessor
  // instead of piling up beside it.
  std::erase_if(device.routes, [&](const Route& r) { return r.output == output && r.device == routeDevice; });
  device.routes.push_back({output, routeIndex, routeDevice, description != nullptr ? description : ""});
  // A route belongs to the card and not to a node, so each published node of that card is
  // refreshed.
  for (auto& [id, node] : nodes_) {
    if (parseNumber(lookup(node->props, PW_KEY_DEVICE_ID)) == device.id && !node->key.empty()) refresh(node->key);
  }
}

void PipeWireAudioHardware::State::onMetadata(bool settings, const char* key, const char* value) {
  if (closed_) return;
  if (settings) {
    // A null key clears all entries and a null value deletes the one named; the defaults below
    // follow the same rule, with jsonName turning null into an empty name.
    if (key == nullptr) {
      settings_.clear();
    } else if (value == nullptr) {
      settings_.erase(key);
    } else {
      settings_[key] = value;
    }
    // Rate and quantum hold for the whole graph, so a changed setting concerns every device.
    refreshAll();
    // A rate write waits for the devices to report it.
    pw_thread_loop_signal(loop_, false);
    return;
  }
  if (key == nullptr) {
    defaultSink_.clear();
    defaultSource_.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    defaultSink_ = jsonName(value);
  } else if (std::strcmp(key, "default.audio.source") == 0) {
    defaultSource_ = jsonName(value);
  }
  applyDefaults();
}

// A forced rate comes first, then the configured one, then 48000. With clock.force-rate "0" and
// clock.rate "44100" the result is 44100, as 0 means not forced.
double PipeWireAudioHardware::State::graphRate() const {
  const auto setting = [&](const char* key) {
    const auto found = settings_.find(key);
    return found == settings_.end() ? 0 : parseNumber(found->second);
  };
  if (const uint64_t forced = setting("clock.force-rate"); forced != 0) return static_cast<double>(forced);
  if (const uint64_t rate = setting("clock.rate"); rate != 0) return static_cast<double>(rate);
  return 48000;
}

// Same order as graphRate: the forced quantum, then the configured one, then 1024 frames.
uint32_t PipeWireAudioHardware::State::quantum() const {
  const auto setting = [&](const char* key) {
    const auto found = settings_.find(key);
    return found == settings_.end() ? 0 : static_cast<uint32_t>(parseNumber(found->second));
  };
  if (const uint32_t forced = setting("clock.force-quantum"); forced != 0) return forced;
  if (const uint32_t quantum = setting("clock.quantum"); quantum != 0) return quantum;
  return 1024;
}

void PipeWireAudioHardware::State::joinGroup(Node& node) {
  // Creates the entry when this is the first node with the key; the missing device pointer below
  // then tells a new entry from an existing one.
  auto& published = published_[node.key];
  if (std::find(published.nodes.begin(), published.nodes.end(), node.id) == published.nodes.end()) {
    published.nodes.push_back(node.id);
  }
  if (!published.device) {
    published.device = std::make_shared<PipeWireAudioDevice>(weak_from_this());
    published.device->key = node.key;
    // The properties are filled in before the device is registered, so whoever hears of it can
    // read them at once. The device has no ID yet, so this refresh sends no notifications.
    refresh(node.key);
    published.registration = AudioDeviceRegistration(published.device);
  } else {
    refresh(node.key);
  }
}

void PipeWireAudioHardware::State::unpublish(const std::string& key) {
  const auto found = published_.find(key);
  if (found == published_.end()) return;
  // The entry leaves the map first and its registration goes at the end of the function, after the
  // streams are closed and the device is marked gone. A client that still holds the device gets
  // errors from then on.
  Published gone = std::move(found->second);
  published_.erase(found);
  exclusive_.erase(key);
  gone.device->closeStreams();
  gone.device->gone = true;
  // Unregistering fires 'livn' on the device's listeners.
}

// Walks published_ while calling refresh, so refresh must not add or remove entries.
void PipeWireAudioHardware::State::refreshAll() {
  for (const auto& [key, published] : published_) refresh(key);
}

// Call with the loop locked. Recomputes the device's properties from its member nodes, their
// ports, cards and the graph settings. Old values are read before they are overwritten, so that
// only real changes are announced. Values stored with true as the last argument are the ones
// setPropertyData accepts.
void PipeWireAudioHardware::State::refresh(const std::string& key) {
  const auto found = published_.find(key);
  if (found == published_.end()) return;
  PipeWireAudioDevice& device = *found->second.device;
  AudioPropertyStore& store = device.store();
  device.nodes = found->second.nodes;

  std::vector<const Node*> members;
  for (const uint32_t id : found->second.nodes) {
    if (const auto node = nodes_.find(id); node != nodes_.end()) members.push_back(node->second.get());
  }
  // With no member left the store keeps its last values; onGlobalRemove unpublishes such a device.
  if (members.empty()) return;
  const Node& first = *members.front();
  const auto setText = [&](uint32_t selector, AudioPropertyScope scope, const std::string& text) {
    store.set(scoped(selector, scope), text.data(), static_cast<uint32_t>(text.size()), 1, false);
  };
  const std::string group = lookup(first.props, kGroupKey);
  setText(AudioDeviceProperty::kDeviceUID, AudioPropertyScope::global,
          group.empty() ? lookup(first.props, PW_KEY_NODE_NAME) : group);
  // The name falls back from the description to the nick and then to the node name.
  std::string name = lookup(first.props, PW_KEY_NODE_DESCRIPTION);
  if (name.empty()) name = lookup(first.props, PW_KEY_NODE_NICK);
  if (name.empty()) name = lookup(first.props, PW_KEY_NODE_NAME);
  setText(AudioDeviceProperty::kObjectName, AudioPropertyScope::global, name);

  const double oldRate =
      store.value<double>(globalProperty(AudioDeviceProperty::kNominalSampleRate)).value_or(0.0);
  std::optional<double> rate;
  for (const Node* node : members) {
    if (!rate && node->formatRate) rate = node->formatRate;
  }
  // A forced graph rate wins over a format not yet renegotiated.
  const double newRate = settings_.count("clock.force-rate") && parseNumber(settings_.at("clock.force-rate")) != 0
                             ? graphRate()
                             : rate.value_or(graphRate());
  store.setValue(globalProperty(AudioDeviceProperty::kNominalSampleRate), newRate, true);
  const AudioPropertyAddress offered = globalProperty(AudioDeviceProperty::kAvailableNominalSampleRates);
  // The first member that listed any rates speaks for the device. Without one the property is
  // removed, so readers find it absent and not an empty list.
  const auto withRates = std::find_if(members.begin(), members.end(),
                                      [](const Node* node) { return !node->offeredRates.empty(); });
  if (withRates != members.end()) {
    store.setList<AudioValueRange>(offered, (*withRates)->offeredRates);
  } else {
    store.remove(offered);
  }
  const AudioPropertyAddress hog = globalProperty(AudioDeviceProperty::kHogMode);
  const int32_t oldHolder = store.value<int32_t>(hog).value_or(-1);
  int32_t holder = -1;
  // Without a sink that exclusive access applies to, the property is absent and not merely unheld.
  if (exclusiveTarget(key).empty()) {
    store.remove(hog);
  } else {
    const auto held = exclusive_.find(key);
    // held() is asked as well, because an entry alone does not prove possession; a stream that
    // does not hold the device reads as -1.
    if (held != exclusive_.end() && held->second->held()) holder = static_cast<int32_t>(getpid());
    store.setValue(hog, holder, true);
  }
  const uint32_t oldQuantum = store.value<uint32_t>(globalProperty(AudioDeviceProperty::kBufferFrameSize)).value_or(0);
  store.setValue(globalProperty(AudioDeviceProperty::kBufferFrameSize), quantum(), true);
  const auto setting = [&](const char* k, uint32_t fallback) {
    const auto it = settings_.find(k);
    const auto v = it == settings_.end() ? 0 : static_cast<uint32_t>(parseNumber(it->second));
    return v != 0 ? v : fallback;
  };
  const AudioValueRange sizes{static_cast<double>(setting("clock.min-quantum", 32)),
                              static_cast<double>(setting("clock.max-quantum", 2048))};
  store.setValue(globalProperty(AudioDeviceProperty::kBufferFrameSizeRange), sizes, false);
  store.setValue(globalProperty(AudioDeviceProperty::kDeviceIsAlive), uint32_t{1}, false);
  // The counter is created once and left alone afterwards, so that a refresh does not reset what
  // inputStarved has counted.
  if (const AudioPropertyAddress starved = globalProperty(AudioDeviceProperty::kInputStarved); !store.has(starved)) {
    store.setValue(starved, uint32_t{0}, false);
  }

  bool channelsChanged = false;
  for (const bool output : {false, true}) {
    const AudioPropertyScope scope = output ? AudioPropertyScope::output : AudioPropertyScope::input;
    std::vector<uint32_t> perBuffer;
    std::optional<uint32_t> latency;
    std::optional<std::string> source;
    std::optional<uint32_t> sourceID;
    for (const Node* node : members) {
      // Input channels are what the node puts out; output channels what it takes.
      const auto channels = static_cast<uint32_t>(nodePorts(node->id, !output, false).size());
      if (channels == 0) continue;
      // Every channel is a buffer of its own: a stereo node gives {1, 1}.
      perBuffer.assign(channels, 1);
      latency = node->latency[output ? 1 : 0];
      const auto parent = devices_.find(static_cast<uint32_t>(parseNumber(lookup(node->props, PW_KEY_DEVICE_ID))));
      if (parent != devices_.end()) {
        const std::string profileDevice = lookup(node->props, "card.profile.device");
        // Without card.profile.device each route of this direction matches. The loop does not stop
        // at a match, so the last matching route gives the name and the index.
        for (const Route& route : parent->second->routes) {
          if (route.output == output &&
              (profileDevice.empty() || route.device == static_cast<int32_t>(parseNumber(profileDevice)))) {
            source = route.description;
            if (route.index >= 0) sourceID = static_cast<uint32_t>(route.index);
          }
        }
      }
      break;
    }
    uint32_t oldSize = 0;
    store.dataSize(scoped(AudioDeviceProperty::kStreamConfiguration, scope), &oldSize);
    store.setList<uint32_t>(scoped(AudioDeviceProperty::kStreamConfiguration, scope), perBuffer);
    // Each buffer has one channel, so comparing sizes is enough to detect a change in channel
    // count. A device that is not registered yet has no ID to notify for.
    if (oldSize != perBuffer.size() * sizeof(uint32_t) && device.deviceID() != kAudioDeviceUnknown) {
      channelsChanged = true;
      AudioDeviceRegistry::shared().notifyPropertyChanged(device.deviceID(),
                                                          scoped(AudioDeviceProperty::kStreamConfiguration, scope));
    }
    store.setValue(scoped(AudioDeviceProperty::kLatency, scope), latency.value_or(0), false);
    if (source) {
      setText(AudioDeviceProperty::kDataSourceName, scope, *source);
    } else {
      store.remove(scoped(AudioDeviceProperty::kDataSourceName, scope));
    }
    // The active route's index names the choice; a change of route is what
    // the data source's listeners hear.
    const AudioPropertyAddress sourceAddress = scoped(AudioDeviceProperty::kDataSource, scope);
    const std::optional<uint32_t> oldSourceID = store.value<uint32_t>(sourceAddress);
    if (sourceID) {
      store.setValue(sourceAddress, *sourceID, false);
    } else {
      store.remove(sourceAddress);
    }
    // Comparing the optionals also catches a data source that appears or disappears.
    if (oldSourceID != sourceID && device.deviceID() != kAudioDeviceUnknown) {
      AudioDeviceRegistry::shared().notifyPropertyChanged(device.deviceID(), sourceAddress);
    }
  }

  // Notifications come after all properties are stored, except for the stream configuration and
  // data source, which are announced as each direction is done.
  const AudioDeviceID id = device.deviceID();
  if (id == kAudioDeviceUnknown) return;
  if (oldRate != newRate) {
    AudioDeviceRegistry::shared().notifyPropertyChanged(id, globalProperty(AudioDeviceProperty::kNominalSampleRate));
  }
  if (oldHolder != holder) AudioDeviceRegistry::shared().notifyPropertyChanged(id, hog);
  if (oldQuantum != quantum()) {
    AudioDeviceRegistry::shared().notifyPropertyChanged(id, globalProperty(AudioDeviceProperty::kBufferFrameSize));
  }
  // A node is listed before its ports are (they come in later registry
  // events), so its channels may come or go after it was announced: the
  // device list's listeners hear it as a changed list, as they would hear a
  // device that arrived whole.
  if (channelsChanged) {
    AudioDeviceRegistry::shared().notifyPropertyChanged(kAudioObjectSystemObject,
                                                        globalProperty(AudioHardwareProperty::kDevices));
  }
}

// Adds one to the device's counter per report and tells its listeners; the length of the gap is
// not used. A device already gone is passed over.
void PipeWireAudioHardware::State::inputStarved(AudioDeviceID id, uint64_t) {
  for (auto& [key, published] : published_) {
    PipeWireAudioDevice& device = *published.device;
    if (device.deviceID() != id || device.gone) continue;
    const AudioPropertyAddress starved = globalProperty(AudioDeviceProperty::kInputStarved);
    device.store().setValue(starved, device.store().value<uint32_t>(starved).value_or(0) + 1, false);
    AudioDeviceRegistry::shared().notifyPropertyChanged(id, starved);
    return;
  }
}

AudioDeviceID PipeWireAudioHardware::State::deviceOfNodeName(const std::string& name, bool acceptSinkForInput) const {
  if (name.empty()) return kAudioDeviceUnknown;
  std::string wanted = name;
  // A monitor named as a capture default stands for its sink.
  if (acceptSinkForInput && wanted.size() > 8 && wanted.ends_with(".monitor")) wanted.resize(wanted.size() - 8);
  for (const auto& [key, published] : published_) {
    for (const uint32_t id : published.nodes) {
      const auto node = nodes_.find(id);
      if (node == nodes_.end() || lookup(node->second->props, PW_KEY_NODE_NAME) != wanted) continue;
      const std::string mediaClass = lookup(node->second->props, PW_KEY_MEDIA_CLASS);
      // When resolving the output default, a capture node that happens to have the wanted name is
      // passed over. The prefix also covers Audio/Source/Virtual.
      if (!acceptSinkForInput && mediaClass.starts_with("Audio/Source")) continue;
      return published.device->deviceID();
    }
  }
  return kAudioDeviceUnknown;
}

// Works from the stored names each time, so it can be called after any change. A name that is
// empty or matches no published node sets the default to kAudioDeviceUnknown.
void PipeWireAudioHardware::State::applyDefaults() {
  AudioDeviceRegistry& registry = AudioDeviceRegistry::shared();
  registry.setDefaultDevice(AudioHardwareProperty::kDefaultOutputDevice, deviceOfNodeName(defaultSink_, false));
  registry.setDefaultDevice(AudioHardwareProperty::kDefaultInputDevice, deviceOfNodeName(defaultSource_, true));
}

AudioStatus PipeWireAudioHardware::State::writeSetting(const char* key, const std::string& value) {
  for (auto& [id, metadata] : metadata_) {
    if (!metadata->settings) continue;
    // This only sends the request; the round trip waits until the server has handled it. The wait
    // releases the lock and metadata_ may change meanwhile, so the function returns from here and
    // does not continue the loop.
    pw_metadata_set_property(metadata->proxy, PW_ID_CORE, key, nullptr, value.c_str());
    return roundtrip() ? kAudioOK : kAudioNotRunningError;
  }
  return kAudioIllegalOperationError;
}

}  // namespace ardvex::audio

namespace ardvex::audio {

// Gives the node name of the device's first ungrouped sink. An empty result means exclusive access
// does not apply: refresh then removes kHogMode and setExclusiveAccess refuses.
std::string PipeWireAudioHardware::State::exclusiveTarget(const std::string& key) const {
  const auto found = published_.find(key);
  if (found == published_.end()) return {};
  for (const uint32_t id : found->second.nodes) {
    const auto node = nodes_.find(id);
    if (node == nodes_.end() || !lookup(node->second->props, kGroupKey).empty()) continue;
    if (lookup(node->second->props, PW_KEY_MEDIA_CLASS) == "Audio/Sink") {
      return lookup(node->second->props, PW_KEY_NODE_NAME);
    }
  }
  return {};
}

AudioStatus PipeWireAudioHardware::State::setNominalRate(const std::string& key, double rate) {
  // The setting takes whole hertz, so a fraction is cut off: 44100.5 asks for 44100. The
  // comparison in reported() truncates in the same way.
  const auto wanted = static_cast<uint32_t>(rate);
  if (const AudioStatus status = writeSetting("clock.force-rate", std::to_string(wanted)); status != kAudioOK) {
    return status;
  }
  // The graph has one rate: the write is answered once the node reports it.
  // Not an error when it does not within the bound: callers read it back.
  timespec deadline{};
  // The bound is half a second for the whole wait, not for each wake-up.
  pw_thread_loop_get_time(loop_, &deadline, 500'000'000);
  const auto reported = [&] {
    // Looked up anew on each pass, because the wait releases the lock and the device may be
    // unpublished meanwhile; then there is nothing left to wait for. refresh prefers a forced rate
    // over the node's format, so the wanted value shows as soon as the settings event has been
    // processed.
    const auto found = published_.find(key);
    if (found == published_.end()) return true;
    const auto current =
        found->second.device->store().value<double>(globalProperty(AudioDeviceProperty::kNominalSampleRate));
    return current && static_cast<uint32_t>(*current) == wanted;
  };
  while (!reported() && connected_.load(std::memory_order_acquire)) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  return kAudioOK;
}

AudioStatus PipeWireAudioHardware::State::setExclusiveAccess(const std::string& key, bool take) {
  const std::string target = exclusiveTarget(key);
  if (target.empty()) return kAudioUnknownPropertyError;
  if (!take) {
    // Destroying the stream is what gives the device back. With nothing held this does nothing and
    // still succeeds.
    exclusive_.erase(key);
    refresh(key);
    return kAudioOK;
  }
  // Taking again what is already held succeeds without opening a second stream.
  if (const auto held = exclusive_.find(key); held != exclusive_.end() && held->second->held()) return kAudioOK;
  // The stream lives in exclusive_, so this outlives its callback.
  auto stream = std::make_unique<PipeWireExclusiveStream>(core_, loop_, [this, key] { refresh(key); });
  const int status = stream->take(target, static_cast<uint32_t>(graphRate()), std::chrono::milliseconds(1000));
  // Stored before the refresh below, since refresh finds the holder through exclusive_. On failure
  // the stream is destroyed on return, kHogMode reads -1 and the caller gets the status of the
  // take.
  if (status == 0) exclusive_[key] = std::move(stream);
  refresh(key);
  return status;
}

}  // namespace ardvex::audio
