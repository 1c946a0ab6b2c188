// The route builders: transmit sessions, receive routes and receive buffers
// as values, and the audit texts the route updates share.

#include "ArdvexApp/state/routing/AudioRouteBuilders.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"
#include "ArdvexCore/policies/ArdvexTransmitModePolicy.h"
#include "ArdvexCore/policies/DecimalText.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

// The packet sizes Opus codes, in frames at 48000 Hz.
constexpr std::array<int64_t, 6> kOpusPacketFrames = {120, 240, 480, 960, 1920, 2880};

// What a transmit mode means for its session. Voice is a flag beside the codec: that mode still
// uses Codec::opus, not Codec::voice.
struct ModeSettings {
  Codec codec;
  // Also decides the rate and the check on packet sizes in buildTransmitSession.
  bool opusEnabled;
  bool voiceMode;
};

// The switch has no default label, so a compiler can warn when a new mode is not handled. The
// return after it treats a value outside the enumeration as audio.
ModeSettings modeSettings(TransmitStreamMode mode) {
  switch (mode) {
    case TransmitStreamMode::audio: return {Codec::opus, true, false};
    case TransmitStreamMode::voice: return {Codec::opus, true, true};
    case TransmitStreamMode::pcm16: return {Codec::pcm16, false, false};
    case TransmitStreamMode::pcm24: return {Codec::pcm24, false, false};
    case TransmitStreamMode::pcmFloat32: return {Codec::pcm, false, false};
  }
  return {Codec::opus, true, false};
}

// Texts for the audit's codec entry. A voice row shows up as "opus", since modeSettings gives it
// that codec.
const char* codecCaseName(Codec codec) {
  switch (codec) {
    case Codec::opus: return "opus";
    case Codec::pcm16: return "pcm16";
    case Codec::pcm24: return "pcm24";
    case Codec::voice: return "voice";
    case Codec::pcm: return "pcm";
  }
  return "pcm";
}

// One decimal, locale-free ("5.0").
std::string oneDecimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

// Keeps a row's name free of spaces within the audit text: "Studio B" becomes "Studio_B". A row
// without a name is shown by the first 8 characters of its UUID.
std::string detailName(const ArdvexConnection& row) {
  if (row.name.empty()) return row.id.uuidString().substr(0, 8);
  std::string name = row.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// Sorting makes the text independent of the order the entries came in, so that order alone never
// makes the audit look changed. The order is that of text, with "10" before "2".
std::string joinedSortedEntries(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

}  // namespace

// None means that no peer stream belongs to the row. The receive builders then leave the row out,
// while a transmit session is still built, without a destination.
std::optional<uint32_t> peerStreamID(const PeerStreamMap& streams, const Uuid& id) {
  // The map is ordered by stream ID: the first match is the lowest.
  for (const auto& [streamID, owner] : streams) {
    if (owner == id) return streamID;
  }
  return std::nullopt;
}

// Fills three maps under the same keys: a stream has an entry in all of them or in none. Rows that
// are disabled, do not receive or have no peer stream yet are absent.
ReceiveBufferSettings receiveBufferSettings(const std::vector<ArdvexConnection>& connections,
                                            const PeerStreamMap& streams) {
  ReceiveBufferSettings settings;
  for (const auto& row : connections) {
    if (!row.enabled || !row.receiveEnabled) continue;
    const auto stream = peerStreamID(streams, row.id);
    if (!stream) continue;
    // The automatic setting replaces the row's own milliseconds here only; the row keeps its value
    // for when automatic is turned off.
    settings.buffers[*stream] = row.receiveBufferAutoEnabled ? kAutomaticReceiveBufferMs : row.receiveAudioBufferMs;
    settings.automaticLatency[*stream] = row.receiveBufferAutoEnabled;
    settings.conservativeRelease[*stream] = row.udpMatchEnabled;
  }
  return settings;
}

// Maps a mix value of 0 to 10 onto a gain of 0 to 1: 7.5 gives 0.75 and 12 gives 1. Zero, negative
// values and NaN all fail the first comparison and give 0.
float receiveMixGain(double mixValue) {
  const double gain = mixValue > 0 ? std::min(mixValue, 10.0) / 10.0 : 0.0;
  return std::clamp(static_cast<float>(gain), 0.0f, 1.0f);
}

// Turns the crosspoints into one list of routes per output channel, with output 1 at index 0. An
// output that nothing feeds keeps an empty list, so an index always means the same channel.
ReceiveRouteTable buildReceiveRoutes(const ReceiveCrosspoints& crosspoints,
                                     const std::vector<ArdvexConnection>& connections, const PeerStreamMap& streams) {
  // Each UUID's first row decides, once: its peer stream, or none when that
  // row does not receive.
  std::map<Uuid, std::optional<uint32_t>> streamByConnection;
  for (const auto& row : connections) {
    if (streamByConnection.contains(row.id)) continue;
    streamByConnection[row.id] =
        row.enabled && row.receiveEnabled ? peerStreamID(streams, row.id) : std::optional<uint32_t>();
  }
  ReceiveRouteTable table(kRouteChannelCount);
  // Crosspoints are keyed by their connection's text first, so runs share
  // one: its stream is looked up once per run, not parsed per crosspoint.
  const std::string* lastConnection = nullptr;
  // A flag beside the value, not an optional: g++ 12 at -O1 with
  // ThreadSanitizer takes the optional's payload for uninitialised.
  uint32_t lastStream = 0;
  bool hasLastStream = false;
  for (const auto& [key, crosspoint] : crosspoints) {
    // Channels count from 1. An output of 0 would become index -1, a huge size_t, so the range has
    // to be checked before the table is touched.
    if (crosspoint.outputChannel < 1 || crosspoint.outputChannel > kRouteChannelCount) continue;
    // Also the row's receive channel capacity: every row can carry 128.
    if (crosspoint.receiveChannel < 1 || crosspoint.receiveChannel > kRouteChannelCount) continue;
    // The pointer refers to text inside crosspoints, which does not change during the loop, and
    // the texts themselves are compared.
    if (!lastConnection || *lastConnection != crosspoint.connectionID) {
      lastConnection = &crosspoint.connectionID;
      // Cleared before the lookup: otherwise a connection whose text does not parse, or which does
      // not receive, would take over the stream of the run before it.
      hasLastStream = false;
      if (const auto id = Uuid::parse(crosspoint.connectionID)) {
        if (const auto found = streamByConnection.find(*id); found != streamByConnection.end() && found->second) {
          lastStream = *found->second;
          hasLastStream = true;
        }
      }
    }
    if (!hasLastStream) continue;
    table[size_t(crosspoint.outputChannel - 1)].push_back(
        engine::PCMReceiveRoute{lastStream, crosspoint.receiveChannel, receiveMixGain(crosspoint.mixValue), true});
  }
  // A fixed order within each output lets two tables with the same routes compare equal, which the
  // check against the last applied routes relies on.
  for (auto& list : table) std::sort(list.begin(), list.end(), engine::PCMReceiveRoute::canonicalOrder);
  return table;
}

// Counts routes whose gain is 0 as well, since a crosspoint with a mix value of 0 still makes a
// route.
size_t receiveRouteCount(const ReceiveRouteTable& table) {
  size_t count = 0;
  for (const auto& list : table) count += list.size();
  return count;
}

// Works in two passes: the routes place their source channels and mark the slots, then the gains
// are laid onto marked slots only. A route from input 3 to a connection's channel 5 sets
// channels[4] to 3, and the gain under "<route ID>|5" goes to gains[4]. A connection that this
// capture device does not feed gets no entry at all.
std::unordered_map<std::string, TransmitSendMap> buildTransmitSendMaps(const devices::InternalRoutingEngine::Routes& routes,
                                                                       const std::string& captureUID,
                                                                       const TransmitGains& transmitGains) {
  std::unordered_map<std::string, TransmitSendMap> maps;
  std::unordered_map<std::string, std::bitset<kRouteChannelCount>> routed;
  for (const auto& [destination, route] : routes) {
    if (route.source.kind != Kind::coreAudioInput || destination.kind != Kind::connectionOutput) continue;
    // Routes from other input devices stay in the routing state but send nothing while this one is
    // selected.
    if (route.source.deviceUID != captureUID) continue;
    if (destination.channel < 1 || destination.channel > kRouteChannelCount) continue;
    TransmitSendMap& map = maps[destination.deviceUID];
    const auto slot = size_t(destination.channel - 1);
    map.channels[slot] = static_cast<int>(route.source.channel);
    routed[destination.deviceUID].set(slot);
  }
  // Gains (1.0 unless set) are few beside the routes: each is placed on its
  // routed slot from its key "<route ID>|<channel>" rather than a key being
  // built for every route.
  for (const auto& [key, gain] : transmitGains) {
    // Splits at the last bar, so a route ID that has a bar in it stays whole: "a|b|5" is the ID
    // "a|b" and channel 5.
    const size_t bar = key.rfind('|');
    if (bar == std::string::npos) continue;
    const auto owner = routed.find(key.substr(0, bar));
    if (owner == routed.end()) continue;
    const std::string_view digits = std::string_view(key).substr(bar + 1);
    int64_t channel = 0;
    // With nothing after the bar this reports an error, and with trailing characters it stops
    // before the end; the next line skips both.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), channel);
    // Only the channel's own decimal text names it ("01" or "+1" do not).
    if (error != std::errc() || end != digits.data() + digits.size() || std::to_string(channel) != digits) continue;
    // The range comes first because bitset::test throws for a position outside the set. A gain for
    // a slot without a route is dropped here, so it cannot create one.
    if (channel < 1 || channel > kRouteChannelCount || !owner->second.test(size_t(channel - 1))) continue;
    maps[owner->first].gains[size_t(channel - 1)] = gain;
  }
  return maps;
}

// Returns either a finished plan or the text that says why the row can't be sent. The mode's
// limits are checked against the configured latency, but the frame count comes from the effective
// one, so a ramp changes the packet size without having to pass the first check.
std::variant<TransmitSessionPlan, std::string> buildTransmitSession(const ArdvexConnection& row,
                                                                    const TransmitSendMap& sendMap,
                                                                    const TransmitSessionInputs& inputs) {
  const std::string_view modeText = rawValue(row.transmitMode);
  if (!ArdvexTransmitModePolicy::isLatencyAllowed(modeText, row.transmitLatencyMs)) {
    return ArdvexTransmitModePolicy::adjustmentMessage(modeText, row.transmitLatencyMs);
  }
  const ModeSettings mode = modeSettings(row.transmitMode);
  // Opus runs at 48000 Hz whatever the outgoing rate is; the PCM modes follow that rate. For 10 ms
  // this means 480 frames at 48000 Hz.
  const int64_t rate = mode.opusEnabled ? 48000 : rawValue(inputs.outgoingSampleRate);
  const double latencyMs = inputs.effectiveLatencyMs.value_or(row.transmitLatencyMs);
  const int64_t frames = ArdvexCodecPolicy::frameCount(latencyMs, rate);
  // Only Opus is bound to fixed sizes: 240 frames pass and 720 are refused, while PCM takes the
  // count as it is.
  if (mode.opusEnabled && std::find(kOpusPacketFrames.begin(), kOpusPacketFrames.end(), frames) == kOpusPacketFrames.end()) {
    // The configured latency, not the ramp's: it is the one the user set.
    return "Opus route has invalid frame size " + std::to_string(frames) + " at " +
           shortestDecimalText(row.transmitLatencyMs) + " ms.";
  }
  TransmitSessionPlan plan;
  // The arguments go by position, and neighbours such as frames and rate, or the two mode flags,
  // share a type: swapping them would still compile.
  plan.session = PCMTransmitSessionConfig(row.id.uuidString(), inputs.localStreamID, inputs.destinationStreamID,
                                          inputs.endpointKey, sendMap.channels, sendMap.gains, std::nullopt, mode.codec,
                                          frames, rate, mode.voiceMode, mode.opusEnabled,
                                          bitsPerSecondPerChannel(row.encoderBitRate));
  // Source channels count from 1, so a slot holding 0 is unpatched and not counted.
  const auto patched = std::count_if(sendMap.channels.begin(), sendMap.channels.end(), [](int c) { return c > 0; });
  // The latency shown is the configured one and the frames are the effective ones, so they can
  // disagree during a ramp: "lat=10.0ms" beside "frames=960" means 20 ms are being sent at 48000
  // Hz.
  plan.detail = detailName(row) + ":ch=" + std::to_string(patched) + ":mode=" + std::string(modeText) +
                ":lat=" + oneDecimal(row.transmitLatencyMs) + "ms:frames=" + std::to_string(frames) +
                ":rate=" + std::to_string(rate) + ":codec=" + codecCaseName(mode.codec) + ":dst=" +
                (inputs.destinationStreamID ? std::to_string(*inputs.destinationStreamID) : std::string("none"));
  return plan;
}

// The three texts keep a fixed order, because updateAudioRoutes compares the whole list with the
// last one it logged.
std::vector<std::string> receiveBufferAuditDetails(const ReceiveBufferSettings& settings) {
  return {"receiveBuffers=" + joinedSortedEntries(BridgeAppState::receiveBufferAuditEntries(settings.buffers)),
          "receiveAuto=" + joinedSortedEntries(BridgeAppState::receiveFlagAuditEntries(settings.automaticLatency)),
          "receiveConservativeRelease=" +
              joinedSortedEntries(BridgeAppState::receiveFlagAuditEntries(settings.conservativeRelease))};
}

}  // namespace ardvex::app
