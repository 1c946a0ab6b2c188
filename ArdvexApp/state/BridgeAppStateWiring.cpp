// The closures construction installs on the transport and the audio engine,
// and the delivery of what hops to the GUI thread.
//
// Three kinds of closure:
//   - the received-audio, level and loss-report paths, and the engine's
//     meter path, stay on their realtime threads: they hold the objects
//     they use (publisher, coalescers, engine) by shared_ptr, never this
//     object, and allocate nothing of their own;
//   - the engine's send closures hold the transport weakly (std::weak_ptr)
//     and call it on the engine's thread;
//   - every other event is copied into the hop, which drops it once this
//     object is gone.

#include <string_view>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::app {
namespace {

using Event = BridgeAppStateEvent;

std::shared_ptr<const std::string> textOf(std::string_view text) { return std::make_shared<const std::string>(text); }

std::optional<transport::NativeDirectTransport::EndpointKeys> keySet(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return transport::NativeDirectTransport::EndpointKeys{*key};
}

}  // namespace

void BridgeAppState::installTransportCallbacks() {
  auto& t = *transport_;
  auto hop = hop_;
  std::weak_ptr<const int> alive = alive_;

  t.onLocalCandidate = [hop](const transport::DirectCandidate& candidate) {
    Event e;
    e.k = Event::localCandidate;
    e.text = textOf(candidate.host);
    e.port = candidate.port;
    hop->post(e);
  };
  t.onAudioEndpointChangedForStream = [publisher = audioFilterPublisher_, engine = engine_, hop](
                                          uint32_t streamID, const std::string& endpointKey) {
    {
      // A move already refused: the engine stays bound where it was and the
      // GUI thread hears nothing more of it.
      auto filter = publisher->current();
      if (filter->refuses(streamID, endpointKey)) return;
    }
    // The engine learns the move at once, whatever the GUI thread is doing.
    engine->bindStreamEndpoint(streamID, endpointKey);
    Event e;
    e.k = Event::audioEndpointMoved;
    e.streamID = streamID;
    e.text = textOf(endpointKey);
    hop->post(e);
  };
  t.onPacketWithEndpoint = [publisher = audioFilterPublisher_, engine = engine_, packets = packetMetricCoalescer_](
                               const wire::NativeAudioPacket& packet, std::optional<std::string_view> endpointKey) {
    {
      auto filter = publisher->current();
      if (!filter->accepts(packet.streamID())) return;
      if (endpointKey && filter->refuses(packet.streamID(), *endpointKey)) return;
    }
    engine->receivePacket(packet);
    packets->record(packet);
  };
  // The drain worker sleeps while a burst leaves nothing queued; the end of
  // each burst is where it learns that something was.
  t.onReceiveDrained = [engine = engine_] { engine->receiveBurstEnded(); };
  t.onLevelMessageWithEndpoint = [alive, publisher = audioFilterPublisher_, levels = levelMessageCoalescer_](
                                     const wire::NativeLevelMessage& message,
                                     std::optional<std::string_view> endpointKey) {
    if (alive.expired()) return;
    {
      // Only from where the stream's row is reached: a level from anywhere
      // else would keep a dead peer's row alive and drive its meters. (The
      // transport already dropped plain ones of an encrypted row's stream.)
      auto filter = publisher->current();
      if (!endpointKey || !filter->acceptsLevelFrom(message.streamID, *endpointKey)) return;
    }
    levels->record(message);
  };
  // The drain reads the transport's last reported route: a mark that never
  // drops, however many changes arrive before it runs.
  t.onRouteChanged = [hop](BridgeRoute) { hop->markRouteChanged(); };
  t.onControlMessageWithEndpoint = [hop, publisher = audioFilterPublisher_](
                                         const wire::NativeControlMessage& message,
                                         std::optional<std::string_view> endpointKey) {
    Event e;
    // A configured peer's host has a share of the hop of its own: a
    // stranger's flood fills only the strangers' share.
    e.k = endpointKey && publisher->current()->isPeerHost(*endpointKey) ? Event::controlMessage
                                                                          : Event::strangerControlMessage;
    e.control = std::make_shared<const wire::NativeControlMessage>(message);
    if (endpointKey) {
      e.hasEndpointKey = true;
      e.text = textOf(*endpointKey);
    }
    hop->post(e);
  };
  t.onLatencyProbeResponse = [hop](uint32_t streamID, double value, double departed) {
    Event e;
    e.k = Event::latencyProbeResponse;
    // Read here, so the hop's delay is no part of the measured round trip
    // (as the transport read the departure after the request's wait on its
    // queue).
    e.arrivalSeconds = wire::NativeClock::monotonicSeconds();
    e.streamID = streamID;
    e.value = value;
    e.departedSeconds = departed;
    hop->post(e);
  };
  // Only an answer to a request of ours is copied and crosses; any other
  // STUN-shaped datagram ends here.
  t.onSTUNResponse = [hop, filter = pendingSTUNRequests_.filter()](std::span<const uint8_t> datagram) {
    if (!filter->admits(datagram)) return;
    Event e;
    e.k = Event::stunResponse;
    e.bytes = std::make_shared<const std::vector<uint8_t>>(datagram.begin(), datagram.end());
    hop->post(e);
  };
  // Straight to the engine, even while the GUI thread is busy; the engine
  // answers on this receive thread without allocating.
  t.onNACKMessage = [engine = engine_](const wire::NativeNACKMessage& message,
                                       std::optional<std::string_view> endpointKey) {
    engine->handleNACK(message.streamID, message.missingSequences, endpointKey);
  };
  auto textEvent = [hop](Event::Kind kind) {
    return [hop, kind](const std::string& text) {
      Event e;
      e.k = kind;
      e.text = textOf(text);
      hop->post(e);
    };
  };
  t.onHandshakeRetryNeeded = textEvent(Event::handshakeRetryNeeded);
  t.onStatus = textEvent(Event::transportStatus);
  t.onMetrics = [hop](const transport::NativeTransportMetrics& metrics) {
    hop->publishLatest(std::make_shared<const transport::NativeTransportMetrics>(metrics));
  };
  t.onConnectionEndpoint = [hop](const std::string& host, uint16_t port) {
    Event e;
    e.k = Event::connectionEndpoint;
    e.text = textOf(host);
    e.port = port;
    hop->post(e);
  };
  t.onDecryptFailure = textEvent(Event::decryptFailure);
  // Only echoes of this side's own probes come here: the transport drops
  // the rest on its receive thread.
  t.onProbeAnswered = textEvent(Event::probeAnswered);
}

void BridgeAppState::installEngineCallbacks() {
  auto& audio = *engine_;
  std::weak_ptr<transport::NativeDirectTransport> weakTransport = transport_;
  auto hop = hop_;

  audio.setSendPacket([weakTransport](const wire::NativeAudioPacket& packet, const std::optional<std::string>& key) {
    if (auto t = weakTransport.lock()) t->sendAudioPacket(packet, keySet(key));
  });
  // One datagram as a batch of one: the transport's batch form takes the key
  // as a view, where a one-key set would allocate on the outbound thread.
  audio.setSendPreparedAudio([weakTransport](std::span<const uint8_t> datagram, const std::optional<std::string>& key) {
    auto t = weakTransport.lock();
    if (!t) return;
    const transport::PreparedAudioDatagram one{datagram, &key};
    t->sendPreparedAudioBatch(std::span(&one, 1));
  });
  audio.compatibility().sendPreparedAudioBatch = [weakTransport](std::span<const engine::PreparedAudioSend> batch) {
    if (auto t = weakTransport.lock()) t->sendPreparedAudioBatch(batch);
  };
  // Levels go out on the outbound thread with the audio of their packet
  // time: queued, each (one every packet time) woke the transport's queue
  // thread and reached the peer as a burst of its own, waking its receive
  // thread once more.
  audio.setSendLevels([weakTransport](const wire::NativeLevelMessage& message, const std::optional<std::string>& key) {
    if (auto t = weakTransport.lock()) t->sendLevelMessageNow(message, key);
  });
  // A flush's audio and levels together, in the same system calls: the
  // level sent after its audio woke the peer's receive thread once more
  // every packet time. Takes the place of the three above in the flush.
  audio.compatibility().sendPreparedAudioAndLevels = [weakTransport](std::span<const engine::PreparedAudioSend> batch,
                                                                     std::span<const engine::PreparedLevelSend> levels) {
    if (auto t = weakTransport.lock()) t->sendPreparedAudioBatch(batch, levels);
  };
  audio.setSendNACK([weakTransport](const wire::NativeNACKMessage& message, const std::optional<std::string>& key) {
    if (!key) return;  // a loss report goes to the stream's sender alone
    if (auto t = weakTransport.lock()) t->sendNACKMessage(message, keySet(key));
  });
  audio.setOnLocalLevels([local = localMeterCoalescer_](std::span<const float> levels) { local->record(levels); });
  audio.setOnDiagnostics([hop](const engine::PCMAudioDiagnostics& diagnostics) {
    Event e;
    e.k = Event::audioDiagnostics;
    e.diagnostics = std::make_shared<const engine::PCMAudioDiagnostics>(diagnostics);
    hop->post(e);
  });
  audio.setOnStatus([hop, alive = std::weak_ptr<const int>(alive_), log = platform_.log](const std::string& text) {
    if (alive.expired()) return;
    // The engine's own progress lines go to the session log as they come and
    // never reach the status line.
    if (text.starts_with("PCM audio:")) {
      log->log(text, "Bridge");
      return;
    }
    Event e;
    e.k = Event::audioEngineStatus;
    e.text = textOf(text);
    hop->post(e);
  });
}

void BridgeAppState::deliverThreadEvents() {
  assertGuiThread();
  hop_->drain();
}

void BridgeAppState::handleThreadEvent(const BridgeAppStateEvent& e) {
  static const std::string kNone;
  const std::string& text = e.text ? *e.text : kNone;
  switch (e.k) {
    case Event::localCandidate:
      logStatus("Local UDP candidate " + text + ":" + std::to_string(e.port));
      break;
    case Event::audioEndpointMoved:
      handleAudioEndpointMove(e.streamID, text);
      break;
    case Event::controlMessage:
    case Event::strangerControlMessage:
      if (e.control) handleControlMessage(*e.control, e.hasEndpointKey ? std::optional<std::string>(text) : std::nullopt);
      break;
    case Event::latencyProbeResponse:
      handleLatencyProbeResponse(e.streamID, e.value, e.arrivalSeconds, e.departedSeconds);
      break;
    case Event::stunResponse:
      if (e.bytes) handleSTUNResponse(*e.bytes);
      break;
    case Event::handshakeRetryNeeded:
      handleHandshakeRetryNeeded(text);
      break;
    case Event::transportStatus:
      handleTransportStatus(text);
      break;
    case Event::connectionEndpoint:
      validateRemoteEndpoint(text, e.port);
      break;
    case Event::decryptFailure:
      handleDecryptFailure(text);
      break;
    case Event::probeAnswered:
      handleProbeAnswered(text);
      break;
    case Event::audioDiagnostics:
      if (e.diagnostics) {
        setAudioDiagnostics(*e.diagnostics);
        applyAudioDiagnostics(*e.diagnostics);
      }
      break;
    case Event::audioEngineStatus:
      handleAudioEngineStatus(text);
      break;
    case Event::networkChanged:
      forgetAdvertisedLocalAddresses();
      onNetworkChangeTask();
      break;
    case Event::storageFailure:
      reportStorageFailure(text);
      break;
    case Event::secretStoreFailure:
      reportStorageFailure(text);
      // One retry writes every password held back, so the other refusals
      // of a round wait for it. Each round waits twice as long as the last:
      // a keyring that refuses may ask the user each time (to create or
      // unlock it), and one who declined is not asked every half minute.
      if (secretRetry_) break;
      restartTask(secretRetry_, secretRetryDelay_, [this] {
        // A timer may end itself in its callback.
        secretRetry_.reset();
        platform_.secrets->retry();
      });
      secretRetryDelay_ = std::min(secretRetryDelay_ * 2, kSecretRetryLongest);
      break;
    case Event::audioDeviceListChanged:
      handleAudioDeviceListChange();
      break;
    case Event::defaultOutputChanged:
      followSystemDefaultOutput();
      break;
    case Event::deviceSampleRateChanged:
      followExternalSampleRate(e.streamID);
      break;
    case Event::audioServerChanged:
      handleAudioServerAvailability(e.value != 0, text);
      break;
    case Event::kindCount:
      break;
  }
}

}  // namespace ardvex::app
