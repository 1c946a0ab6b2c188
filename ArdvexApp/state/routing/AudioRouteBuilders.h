#pragma once

// What the engine plays and sends, derived from the application's routing
// state as plain values: the transmit session of one connection, the
// receive route table of the 128 outputs and the per-stream receive
// buffers. Pure functions over their arguments, so a full update and the
// lighter receive updates build exactly the same values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ArdvexApp/state/BridgeAppStateFields.h"
#include "ArdvexCore/devices/AudioEngine.h"
#include "ArdvexCore/devices/InternalRoutingEngine.h"
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

namespace ardvex::app {

using ReceiveRouteTable = devices::AudioEngine::ReceiveRouteTable;
using PeerStreamMap = std::map<uint32_t, Uuid>;

inline constexpr int kRouteChannelCount = 128;
// The buffer a stream gets while its connection sizes it automatically.
inline constexpr double kAutomaticReceiveBufferMs = 40.0;

// The receive buffers per peer stream: length, automatic latency and
// conservative latency release.
struct ReceiveBufferSettings {
  std::map<uint32_t, double> buffers;
  std::map<uint32_t, bool> automaticLatency;
  std::map<uint32_t, bool> conservativeRelease;
  friend bool operator==(const ReceiveBufferSettings&, const ReceiveBufferSettings&) = default;
};

// The stream under which a connection's peer sends here: the lowest stream
// ID mapped to it, should several be.
std::optional<uint32_t> peerStreamID(const PeerStreamMap& streams, const Uuid& id);

// One entry per enabled, receiving connection with a peer stream.
ReceiveBufferSettings receiveBufferSettings(const std::vector<ArdvexConnection>& connections,
                                            const PeerStreamMap& streams);

// 128 lists, one per output channel, each in canonical route order. A
// crosspoint with a channel outside 1...128, a connection text that is no
// UUID or names no enabled, receiving row, or a row without a peer stream
// gives no route.
ReceiveRouteTable buildReceiveRoutes(const ReceiveCrosspoints& crosspoints,
                                     const std::vector<ArdvexConnection>& connections, const PeerStreamMap& streams);

// mixValue / 10 within 0...1 (10 is unity).
float receiveMixGain(double mixValue);
size_t receiveRouteCount(const ReceiveRouteTable& table);

// The network channels of one connection: the capture channel each carries
// (0: none) and its gain, indexed by network channel minus 1.
struct TransmitSendMap {
  std::vector<int> channels = std::vector<int>(kRouteChannelCount, 0);
  std::vector<float> gains = std::vector<float>(kRouteChannelCount, 1.0f);
};

// The send maps of every connection fed from the capture device
// `captureUID`, keyed by the connection's route ID, in one pass over the
// transmit patches. Gains come from `transmitGains` ("<route ID>|<channel>",
// absent: 1.0). A connection without patches has no entry.
std::unordered_map<std::string, TransmitSendMap> buildTransmitSendMaps(const devices::InternalRoutingEngine::Routes& routes,
                                                                       const std::string& captureUID,
                                                                       const TransmitGains& transmitGains);

// What one connection's session needs beyond its row.
struct TransmitSessionInputs {
  std::string endpointKey;
  uint32_t localStreamID = 0;
  std::optional<uint32_t> destinationStreamID;
  // The transmit cadence ramp's interval while one runs.
  std::optional<double> effectiveLatencyMs;
  ConnectSampleRate outgoingSampleRate = ConnectSampleRate::rate48000;
};

struct TransmitSessionPlan {
  PCMTransmitSessionConfig session;
  // "<name>:ch=..:mode=..:lat=..ms:frames=..:rate=..:codec=..:dst=.." for
  // the audit record.
  std::string detail;
};

// The connection's session, or the message why it cannot send (a latency
// its mode does not allow, or a packet size Opus cannot code).
std::variant<TransmitSessionPlan, std::string> buildTransmitSession(const ArdvexConnection& row,
                                                                    const TransmitSendMap& sendMap,
                                                                    const TransmitSessionInputs& inputs);

// "receiveBuffers=..", "receiveAuto=..", "receiveConservativeRelease=..":
// each map's audit entries sorted as texts and joined with ",".
std::vector<std::string> receiveBufferAuditDetails(const ReceiveBufferSettings& settings);

}  // namespace ardvex::app
