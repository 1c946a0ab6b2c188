#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ArdvexCore/policies/BridgeRoute.h"
#include "ArdvexCore/transport/AudioStreamSources.h"
#include "ArdvexCore/transport/DirectCandidate.h"
#include "ArdvexCore/transport/EndpointKeyCache.h"
#include "ArdvexCore/transport/EndpointRecord.h"
#include "ArdvexCore/transport/EvictedSourceLog.h"
#include "ArdvexCore/transport/NativeTransportMetrics.h"
#include "ArdvexCore/transport/LatencyProbeDepartures.h"
#include "ArdvexCore/transport/PathProbes.h"
#include "ArdvexCore/transport/PosixUDPEndpoint.h"
#include "ArdvexCore/transport/PreparedAudioDatagram.h"
#include "ArdvexCore/transport/PreparedLevelMessage.h"
#include "ArdvexCore/transport/ReceiveBatch.h"
#include "ArdvexCore/transport/ReceiveFECSources.h"
#include "ArdvexCore/transport/RecvBufferPool.h"
#include "ArdvexCore/transport/ReplyBudget.h"
#include "ArdvexCore/transport/RouteChangeReporter.h"
#include "ArdvexCore/transport/RouteReadiness.h"
#include "ArdvexCore/transport/SendBatch.h"
#include "ArdvexCore/transport/SocketDescriptor.h"
#include "ArdvexCore/transport/TransportCallback.h"
#include "ArdvexCore/wire/ArdvexFECMemberID.h"
#include "ArdvexCore/wire/ArdvexFECProfile.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/ArdvexReceiveFEC.h"
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"
#include "ArdvexCore/wire/DatagramBuffer.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeControlMessage.h"
#include "ArdvexCore/wire/NativeLatencyProbeMessage.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"
#include "ArdvexCore/wire/NativeNACKMessage.h"
#include "ArdvexCore/wire/NativeReplayWindow.h"
#include "ArdvexCore/wire/NativeSecureSession.h"
#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/SymmetricKey.h"

namespace ardvex::native {
class RealtimeWorkerThread;
}
namespace ardvex::platform {
class DispatchQueue;
class DispatchTimer;
}  // namespace ardvex::platform

namespace ardvex::transport {

// The failure of opening the transport's socket: what() is the status text
// ("Socket failed: errno 24", "Socket cannot bind to specified port ..."),
// code() the errno behind it.
class NativeTransportSocketError : public std::runtime_error {
 public:
  NativeTransportSocketError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// What a transport is built with. The defaults are the production values;
// tests shorten the ticks or drive them by hand, and step the clock.
struct NativeDirectTransportOptions {
  // Monotonic seconds for the retry schedule, throttled reports, route-probe
  // ages and FEC recovery holds. Empty: wire::NativeClock::monotonicSeconds.
  // Must be callable on every transport thread. (Datagram header timestamps
  // always use the real monotonic clock: they go to the peer.)
  std::function<double()> clock;
  // Period of the metrics and handshake-retry timers. Zero or less starts no
  // timer; the owner then drives the ticks with runMetricsTick and
  // runHandshakeRetryTick.
  std::chrono::nanoseconds metricsInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds handshakeRetryInterval = std::chrono::milliseconds(500);
  // Whether audio carries the kernel's receive stamps, placed on `clock` by
  // their age on the host's clocks. A clock that is not the host's own
  // time (a road stepping simulated time) has no place for a real age:
  // such a transport asks for none.
  bool receiveStamps = true;
  // Whether the pinned interface reaches a destination (see RouteReadiness.h).
  // Empty: the system probe, probeRoute.
  std::function<RouteReadiness(const PosixUDPEndpoint& destination, unsigned interfaceIndex)> routeProbe;
  // For tests: called on a sending thread when a send holds the socket
  // descriptor and is about to make its system call, with the descriptor.
  // A test parks a send here to show that the teardown cannot close the
  // descriptor under it. Empty in production.
  std::function<void(int descriptor)> sendDescriptorHeld;
};

// What start binds to and announces.
struct ListenConfiguration {
  std::optional<std::string> advertisedHost;
  std::vector<std::string> advertisedHosts;
  std::optional<uint16_t> listenPort;  // none: an ephemeral port
  std::optional<std::string> bindHost;  // a numeric IPv6 or IPv4 address; none or empty: the IPv6 wildcard
  std::string interfaceName = "Any";    // for the status line
  // The interface that outgoing traffic is pinned to (IPV6_UNICAST_IF and
  // IP_UNICAST_IF); none or empty: the system's routing decides.
  std::optional<std::string> boundInterfaceBSDName;
};

// The process's one UDP transport: a dual-stack UDP socket, the realtime
// thread that reads it, the per-endpoint state (route state, handshake
// retries, sessions, stream filters, resolved addresses), the traffic
// counters and two timers.
//
// Threads (see README.md):
//   - the owner's thread calls start, stop, the destructor and the setters;
//   - the transport queue "Ardvex.NativeDirectTransport" runs the
//     asynchronous operations, the timers and the teardown;
//   - the receive thread "Ardvex.NativeDirectTransport.Recv.RT" reads the
//     socket and runs every receive callback, one datagram at a time;
//   - the engine's sending threads call the synchronous send operations.
// receiveStateLock guards everything those threads share; it is held only
// for map reads and writes and counter updates, never across a callback, a
// system call or a seal.
//
// Lifetime: the owner may hold the transport however it likes. No closure
// owns it: queue and timer closures carry a plain pointer and do nothing
// once the destructor has closed the queue, and the receive thread is joined
// before the socket closes. The destructor tears everything down (as stop
// does, without the report) and joins the queue and the receive thread, so
// no transport thread outlives the object, and none ever runs its
// destructor. A shared_ptr with weak closures would be the usual form, but a
// closure that locks it can end up as its last owner and run the destructor
// on the queue or the receive thread, which cannot join themselves. Hence:
// never destroy the transport, nor call start, stop or drainQueue, from a
// transport callback.
class NativeDirectTransport final {
 public:
  using EndpointState = transport::EndpointState;
  using RouteReadiness = transport::RouteReadiness;
  using EndpointKeys = std::set<std::string>;

  // The receive thread's cache from source address to endpoint key
  // (EndpointKeyCache.h).
  using EndpointKeyCacheEntry = transport::EndpointKeyCacheEntry;
  using NumericHostAndPort = transport::NumericHostAndPort;

  // The link-security tables of one endpoint, as the owner installed them.
  struct EndpointSecurity {
    std::optional<uint64_t> sendSessionID;
    std::vector<uint64_t> acceptSessionIDs;
    bool hasLegacySendKey = false;
    size_t legacyAcceptKeyCount = 0;
    int64_t decryptFailures = 0;
    std::optional<uint32_t> destinationStreamID;
  };

  static constexpr std::string_view kQueueLabel = "Ardvex.NativeDirectTransport";
  static constexpr std::string_view kReceiveThreadName = "Ardvex.NativeDirectTransport.Recv.RT";
  static constexpr uint32_t kReceiveFrameCount = 48;  // a 1 ms realtime period
  static constexpr uint64_t kReceiveBackstopPeriodNs = 1000000;
  static constexpr int kReceiveSlotCount = 64;
  static constexpr size_t kReceiveSlotBytes = 65535;
  static constexpr size_t kEndpointKeyCacheCapacity = EndpointKeyCache::kCapacity;
  // Sources heard from that the owner never added, confirmed or secured;
  // the oldest is forgotten when a new one would exceed this. A key the
  // owner gave any security (or the mark) is never one of them.
  static constexpr size_t kHeardOnlySourceLimit = 64;
  // A heard-only source forgotten to make room is announced again through
  // onConnectionEndpoint only once it has stayed away this long, so that a
  // flood from more ports than the limit announces each port once.
  static constexpr double kEvictedSourceQuietSeconds = 10.0;
  static constexpr int kSocketBufferBytes = 4194304;
  // The FEC shape this side offers in every control message.
  static constexpr wire::ArdvexFECProfile kLocalFECProfile{8, 3};
  static constexpr int kReceiveFECWireCapacity = 512;
  static constexpr int kReceiveFECGroupLimit = 64;
  static constexpr int kDecryptFailureReportCount = 5;
  // Frames from an endpoint that fail to open count towards that report
  // only while none from it opened, and none of its sessions or keys were
  // installed, in this many seconds, and only once this side accepts
  // sessions or keys from it: a stranger's forged frames must not turn a
  // working link into a "mismatch", nor must a peer's frames sealed under
  // a session this side installs a moment later, or under the one an
  // installation here just replaced.
  static constexpr double kDecryptFailureGraceSeconds = 5.0;
  // Replies to a datagram's source, so that the port cannot be used to
  // reflect traffic at a third party: probe echoes (tokens of 8 to 64
  // hexadecimal digits) at most kProbeEchoesPerSecond per source per second;
  // for heard-only sources latency-probe responses too, and all of these
  // together at most kProbeRepliesPerAddressPerSecond per address, whatever
  // the port. Endpoints' latency probes are answered without limit.
  static constexpr size_t kProbeTokenMaxDigits = 64;
  static constexpr int kProbeEchoesPerSecond = 4;
  static constexpr int kProbeRepliesPerAddressPerSecond = 8;
  static constexpr std::string_view kProbePrefix = "ARDVEX-PROBE-";
  static constexpr std::string_view kEchoPrefix = "ARDVEX-ECHO-";

  // ---- Callbacks. Each fires on the thread where its event happens, with no
  // lock of the transport held; the owner hops to its own thread. They may be
  // set, replaced or cleared at any time from any thread. An endpoint key
  // handed as a string_view is valid during the call only (a view, so that
  // the receive path does not copy the key for every packet).

  // Once per local candidate host when the socket opens.
  TransportCallback<void(const DirectCandidate&)> onLocalCandidate;
  // A received audio packet (receive thread). onPacket only fires when
  // onPacketWithEndpoint is not set.
  TransportCallback<void(const wire::NativeAudioPacket&)> onPacket;
  TransportCallback<void(const wire::NativeAudioPacket&, std::optional<std::string_view>)> onPacketWithEndpoint;
  // A stream's audio arrives from another endpoint than before (receive
  // thread).
  TransportCallback<void(uint32_t, const std::string&)> onAudioEndpointChangedForStream;
  // A received control message (receive thread). onControlMessage only
  // fires when onControlMessageWithEndpoint is not set.
  TransportCallback<void(const wire::NativeControlMessage&)> onControlMessage;
  TransportCallback<void(const wire::NativeControlMessage&, std::optional<std::string_view>)>
      onControlMessageWithEndpoint;
  // The receive thread has read all the socket held and handed every
  // datagram of that drain on (receive thread, once per drain that read
  // any): a receiver whose own periodic work only serves what such a burst
  // left behind can sleep while nothing is left.
  TransportCallback<void()> onReceiveDrained;
  // A received level message (receive thread). onLevelMessage only fires
  // when onLevelMessageWithEndpoint is not set.
  TransportCallback<void(const wire::NativeLevelMessage&)> onLevelMessage;
  TransportCallback<void(const wire::NativeLevelMessage&, std::optional<std::string_view>)> onLevelMessageWithEndpoint;
  // A received loss report (receive thread).
  TransportCallback<void(const wire::NativeNACKMessage&, std::optional<std::string_view>)> onNACKMessage;
  // A latency probe response: the responder's source index, the echoed
  // send time in seconds, and when that request left this side on the real
  // monotonic clock (the echoed time when no longer known) (receive
  // thread).
  TransportCallback<void(uint32_t, double, double)> onLatencyProbeResponse;
  // A STUN datagram (receive thread).
  TransportCallback<void(std::span<const uint8_t>)> onSTUNResponse;
  // The overall route changed; checking at start, disconnected at stop.
  TransportCallback<void(BridgeRoute)> onRouteChanged;
  // One-line status or diagnostic texts.
  TransportCallback<void(const std::string&)> onStatus;
  // Once per metrics interval while started (transport queue).
  TransportCallback<void(const NativeTransportMetrics&)> onMetrics;
  // A datagram other than a probe ("ARDVEX-PROBE-…") arrived from a source
  // not announced before: its numeric host as the system gives it
  // ("::ffff:10.0.0.2") and port (receive thread). Once per endpoint state.
  TransportCallback<void(const std::string&, uint16_t)> onConnectionEndpoint;
  // Sealed datagrams from the endpoint failed to open five times in a row
  // (receive thread).
  TransportCallback<void(const std::string&)> onDecryptFailure;
  // The endpoint echoed a path probe sent to it (sendPathProbe) in time
  // (receive thread).
  TransportCallback<void(const std::string&)> onProbeAnswered;
  // A handshake retry for the endpoint key is due (transport queue).
  TransportCallback<void(const std::string&)> onHandshakeRetryNeeded;

  // Builds the queue, the receive pool and the locks; opens no socket and
  // starts no timer or thread.
  NativeDirectTransport();
  explicit NativeDirectTransport(NativeDirectTransportOptions options);
  // Tears down what start left running (socket, receive thread, timers) and
  // joins the queue. Called on the owner's thread, never on a transport
  // thread.
  ~NativeDirectTransport();

  NativeDirectTransport(const NativeDirectTransport&) = delete;
  NativeDirectTransport& operator=(const NativeDirectTransport&) = delete;

  // ---- Lifecycle. Called on the owner's thread, never on the queue.

  // Stores the configuration, tears down what an earlier start left (without
  // a report), opens the socket on listenPort (or an ephemeral port), which
  // starts the receive thread and announces the candidates, starts both
  // timers and reports checking. Throws NativeTransportSocketError, leaving
  // the transport stopped with the configuration stored.
  void start(ListenConfiguration configuration);
  // Cancels the timers, stops the receive thread, closes the socket, forgets
  // every endpoint, key, session, stream filter and pending retry, and
  // reports disconnected. Stopping a stopped transport reports again.
  void stop();
  // Waits until every operation queued so far has run. Never on the queue.
  void drainQueue();

  // ---- Endpoints. These return at once and work on the queue.

  // Adds a candidate of type exactly "udp" (any other is ignored): the
  // endpoint becomes checking with a retry due now unless it already has a
  // state other than failed; the address is resolved and cached, the route
  // reported, and "Native UDP route candidate: host:port" reported.
  void addRemoteCandidate(const DirectCandidate& candidate);
  void addRemoteCandidate(std::string_view host, uint16_t port);
  // Forgets every per-endpoint entry of the key (the traffic counters, the
  // route-probe cache and stream sources aside) and reports the route.
  void removeEndpoint(std::string_view host, uint16_t port);
  // A known endpoint becomes handshakeConfirmed and its retries end.
  void markHandshakeConfirmed(std::string_view host, uint16_t port);
  // A known endpoint becomes checking with a retry due now.
  void restartEndpointHandshake(std::string endpointKey);
  // Every endpoint with retry entries is due again at the next tick, its
  // back-off starting over.
  void retryHandshakesNow();
  // A path probe to the endpoint: "ARDVEX-PROBE-" and a fresh token of 32
  // hexadecimal digits, unsealed and without a header, which any peer's
  // transport echoes. The echo of that token from that endpoint, within
  // PathProbes::kLifetimeSeconds, fires onProbeAnswered once; every other
  // echo is dropped. Nothing goes out when the secure random generator
  // fails. Works on the queue.
  void sendPathProbe(std::string endpointKey);

  // The overall route: checking with no endpoints while the socket is open
  // (disconnected when closed), else direct if any endpoint confirmed its
  // handshake, checking if any is checking or ready, disconnected if every
  // one failed. Any thread.
  BridgeRoute computeRoute() const;
  BridgeRoute lastReportedRoute() const { return routeReporter_.lastReported(); }

  // The cached destination of an endpoint key, resolving (numerically) and
  // caching it on first use; caches nothing when the key does not resolve,
  // and reports "POSIX UDP audio endpoint parse failed for <key>" the first
  // time only (every send tries again). Any thread.
  std::optional<PosixUDPEndpoint> posixEndpoint(const std::string& endpointKey);

  // Seconds to wait before attempt number `attempt` (the schedule of 1, 2,
  // 4, 8, 16 s, then 30, 60 and 120 s).
  static double handshakeRetryDelay(int attempt);

  // ---- Sessions, legacy keys and stream filters. These return at once and
  // work on the queue.

  // The session that seals what is sent to the endpoint and the sessions
  // whose frames are accepted from it; replaces its legacy keys. Refused
  // (everything removed, "AES-256-GCM encryption unavailable: AES hardware
  // support not detected" reported) when a send session is given and the
  // processor has no AES instructions. A session's send sequence continues
  // from the highest number it ever sealed with, and a frame once accepted
  // under a session is refused again, for the life of this object, whatever
  // was removed, replaced or restarted in between.
  void setEndpointSessions(std::string_view host, uint16_t port, std::optional<wire::NativeSecureSession> sendSession,
                           std::vector<wire::NativeSecureSession> acceptSessions);
  // The legacy regime: a static send key and accepted keys; replaces the
  // endpoint's sessions. Refused like sessions.
  void setEndpointKeys(std::string_view host, uint16_t port, std::optional<platform::SymmetricKey> sendKey,
                       std::vector<platform::SymmetricKey> acceptKeys);
  void setEndpointEncryptionKey(std::string_view host, uint16_t port, std::optional<platform::SymmetricKey> key);
  // The destination index written into datagrams addressed to this endpoint
  // alone; none or 0 removes it.
  void setDestinationStreamID(std::string_view host, uint16_t port, std::optional<uint32_t> streamID);
  // The destination indices that received audio, level and parity datagrams
  // must carry (0 is dropped from the set).
  void setAcceptedDestinationStreamIDs(std::set<uint32_t> streamIDs);
  // The source stream IDs whose audio and levels are taken sealed only,
  // from any sender: those of links that require encryption. Until their
  // peer's first audio no sender holds such a stream, and a stranger's
  // plain audio for it would otherwise be played (and its plain levels keep
  // the link looking alive).
  void setSealedOnlyStreamIDs(std::set<uint32_t> streamIDs);

  // Whether FEC is used, settled by a peer's offer (the FEC profile its
  // control message carried, none when it carried none): the local profile
  // when the two agree, else none; the last call decides for every link.
  // A received control message settles nothing by itself, as any host can
  // send a plain one from a peer's address: the owner calls this for a
  // message it authenticated. Takes effect before it returns. Any thread.
  void settleFECProfile(std::optional<wire::ArdvexFECProfile> peerProfile);

  // The endpoint's send session and the sequence number to seal the next
  // frame with, advancing the counter; nothing without a session or once
  // its counter is exhausted (2^64 − 1 frames). A number handed out is never
  // handed out again, even when the frame then fails to seal or send.
  // Called on the sending threads, the queue and the receive thread.
  std::optional<std::pair<wire::NativeSecureSession, uint64_t>> nextSendSession(const std::string& endpointKey);

  // Marks an endpoint as one that must never exchange anything but sealed
  // datagrams (and the plain control messages that carry handshakes), even
  // before its sessions exist. Installing sessions or keys marks it too. The
  // mark lasts until cleared here or the endpoint is removed, through stop
  // and start (a restart must not send the audio that keeps flowing in the
  // clear); an endpoint with the mark or any security is never a heard-only
  // source. Setting the mark takes effect before this returns (and again in
  // queue order, after a removal queued earlier), so a send the caller
  // allows next never finds the endpoint unmarked; clearing it works on the
  // queue.
  void setEndpointEncryptionRequired(std::string endpointKey, bool required);

  // Whether plain datagrams other than control messages from the endpoint
  // are refused (and nothing goes to it unsealed). Any thread.
  bool requiresEncryption(const std::string& endpointKey) const;

  // ---- Sends.

  // A finished plain audio datagram (header and payload): sealed for each
  // target with its session (or legacy key) and sent at once, on the
  // caller's thread; then it joins its stream's FEC group, whose parity
  // follows its k-th member. Targets: the given keys, or every endpoint the
  // owner added or confirmed (never a source that was only heard from).
  // Called on the engine's sending thread, one thread at a time.
  void sendPreparedAudio(std::span<const uint8_t> datagram, const std::optional<EndpointKeys>& endpointKeys = {});
  // Several prepared datagrams at once, each handled as sendPreparedAudio
  // would (sealed per target, then its FEC step), and put on the wire in the
  // same order (datagram by datagram, each to its targets in ascending key
  // order, parity right after the member that completes its group), with as
  // few system calls as the send arrays allow. Same thread rule.
  void sendPreparedAudioBatch(std::span<const PreparedAudioDatagram> batch);
  // The same, then level messages, framed and sealed as sendLevelMessageNow
  // frames and seals them, after the audio (and its parity) in the same
  // system calls: the levels of a packet time then reach the peer in the
  // burst of its audio instead of waking its receive thread once more.
  // Same thread rule.
  void sendPreparedAudioBatch(std::span<const PreparedAudioDatagram> batch,
                              std::span<const PreparedLevelMessage> levels);
  // A level message framed and sealed on the caller's thread, in the sending
  // thread's kept buffers, and sent at once to `endpointKey` (or every
  // endpoint the owner added or confirmed): no queued closure and, once
  // warm, no allocation, for an engine that sends levels every packet time.
  // Counted as sent bytes, not as audio, like sendLevelMessage. Same thread
  // rule as sendPreparedAudio.
  void sendLevelMessageNow(const wire::NativeLevelMessage& message, const std::optional<std::string>& endpointKey);
  // An audio packet, framed on the queue and sent without FEC.
  void sendAudioPacket(wire::NativeAudioPacket packet, std::optional<EndpointKeys> endpointKeys = {});
  // Messages, framed and sent on the queue. Control messages are never
  // sealed: they carry the handshakes that create the sessions.
  void sendControlMessage(wire::NativeControlMessage message, std::optional<EndpointKeys> endpointKeys = {});
  void sendLevelMessage(wire::NativeLevelMessage message, std::optional<EndpointKeys> endpointKeys = {});
  void sendNACKMessage(wire::NativeNACKMessage message, std::optional<EndpointKeys> endpointKeys = {});
  void sendLatencyProbe(uint32_t streamID, std::optional<EndpointKeys> endpointKeys, double sentTimestamp);
  // Bytes as they are (no header, never sealed), such as a STUN request; a
  // host name is looked up off the queue.
  void sendRawDatagram(std::vector<uint8_t> bytes, std::string host, uint16_t port);

  // ---- Route readiness. Any thread.

  // The local address the system would use towards a numeric host and port
  // ("::ffff:" removed); nothing for a host name or on failure.
  static std::optional<std::string> localAddressForPeer(const std::string& host, uint16_t port);

  // ---- Observers, for the owner's diagnostics and for tests. Any thread.

  std::optional<EndpointState> endpointState(const std::string& endpointKey) const;
  std::vector<std::string> endpointKeys() const;  // ascending
  std::vector<std::string> heardOnlySources() const;  // oldest first
  EndpointSecurity endpointSecurity(const std::string& endpointKey) const;
  // The next sequence of a live send session.
  std::optional<uint64_t> sendSequence(uint64_t sessionID) const;
  std::set<uint32_t> acceptedDestinationStreamIDs() const;
  std::optional<wire::ArdvexFECProfile> negotiatedFECProfile() const;
  // Streams whose audio source is kept (at most AudioStreamSources::kCapacity).
  size_t audioStreamSourceCount() const;
  bool isSocketOpen() const { return socket_.isOpen(); }
  // The port the open socket is bound to.
  std::optional<uint16_t> boundPort() const;
  ListenConfiguration configuration() const;
  // Receive buffers not held by the receive thread or by a packet.
  size_t availableReceiveSlots() const { return receivePool_.availableCount(); }
  // Whether the open socket took UDP_GRO: the kernel may then hand over a
  // source's datagrams of one size in one read, which the receive thread
  // cuts back into datagrams.
  bool receivesCoalesced() const { return receiveCoalesced_.load(std::memory_order_acquire); }
  // Whether the open socket took SO_TIMESTAMPNS: audio packets then carry
  // when the kernel received their datagram (receivedAtSeconds).
  bool receivesStamped() const { return receiveStamped_.load(std::memory_order_acquire); }
  // Reads that brought more than one datagram, since the transport was made.
  uint64_t coalescedReadCount() const { return coalescedReads_.load(std::memory_order_relaxed); }

  // ---- Ticks, for owners that run their own clock (and tests). Each runs
  // one tick on the queue and waits for it. Never on the queue.
  void runHandshakeRetryTick();
  void runMetricsTick();

  // ---- Helpers with no transport state.

  // Trimmed of white space and line breaks, empty entries and repeats
  // dropped, first occurrences kept in order.
  static std::vector<std::string> normalizedHosts(const std::vector<std::string>& hosts);
  // The first IPv4 address of an interface that is up and not loopback;
  // "127.0.0.1" when there is none.
  static std::string primaryIPv4Address();
  // Binds `fd` (an AF_INET6 socket) to a numeric host, IPv4 hosts in their
  // mapped form; none or empty binds the IPv6 wildcard. False when the host
  // is no literal address or bind fails.
  static bool bindSocket(int fd, const std::optional<std::string>& host, uint16_t port);
  // The hexadecimal token of a probe datagram ("ARDVEX-PROBE-" and 8 to 64
  // hexadecimal digits), or nothing.
  static std::optional<std::string_view> probeToken(std::span<const uint8_t> datagram);
  // The same for an echo ("ARDVEX-ECHO-" and the token).
  static std::optional<std::string_view> echoToken(std::span<const uint8_t> datagram);
  // A header-framed control message in format 2 or 3.
  static bool isPlainControlDatagram(std::span<const uint8_t> datagram);
  // getnameinfo with numeric host and service; nothing on failure.
  static std::optional<NumericHostAndPort> numericHostAndPort(const sockaddr* address, socklen_t length) {
    return EndpointKeyCache::numericHostAndPort(address, length);
  }

 private:
  // Tests reach the send counters through it (a counter near exhaustion
  // cannot be reached by sending).
  friend class NativeDirectTransportTestPeer;
  struct Announcements;
  using Clock = std::function<double()>;

  // Maps keyed by text that a string_view finds without building a string
  // (which would allocate on the receive thread for keys past 15 bytes).
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  using EndpointRecord = transport::EndpointRecord;
  using DecryptFailures = transport::DecryptFailures;

  // Where a datagram being dispatched comes from.
  struct DatagramSource {
    const std::string* key = nullptr;  // null: unknown (no datagram from the socket is)
    bool sealed = false;               // opened from a sealed frame, or rebuilt from sealed pieces
    // A rebuilt datagram: the receive FEC source it was rebuilt from (its
    // key then lives in fecSources_). 0 for a datagram that arrived.
    uint64_t rebuiltFrom = 0;
    // The sender's sequence of the session frame it came in, when it came
    // in one.
    std::optional<uint64_t> sealSequence;
    // Settled under the lock that took its session frame's sequence, so
    // that dispatch need not take it again: whether the header's
    // destination is an accepted stream, and the receive thread's clock
    // (monotonic seconds) as it did.
    std::optional<bool> destinationAccepted;
    std::optional<double> atSeconds;
  };
  // The source's atSeconds, or the clock read now when it has none.
  double arrivalSeconds(const DatagramSource& source) const;

  // ---- Lifecycle (NativeDirectTransport.cpp).
  void teardown(bool notify);
  // The queue half of the teardown. Called on the queue.
  void teardownOnQueue();
  // Runs `work` on the queue unless the transport is being destroyed.
  void enqueue(std::function<void()> work);
  void status(const std::string& text) { onStatus(text); }
  void reportRouteIfChanged();
  double now() const { return clock_(); }
  std::shared_ptr<const ListenConfiguration> configurationSnapshot() const;

  // ---- Socket (NativeDirectTransportSocket.cpp).
  // Opens the socket unless it is open; throws NativeTransportSocketError.
  // Called on the owner's thread (start) or a sending thread (reopening).
  void openSocket(uint16_t port);
  // Binds and publishes the socket; the caller announces it, then starts its
  // receive thread. -1 when a socket was already open.
  int openSocketLocked(uint16_t port, const ListenConfiguration& configuration, Announcements& announcements);
  void closeSocketLocked();
  void announce(const Announcements& announcements);
  std::vector<std::string> localCandidateHosts(const ListenConfiguration& configuration) const;

  // ---- Endpoints (NativeDirectTransportEndpoints.cpp).
  void startHandshakeRetryTimer();
  // Called on the queue.
  void handshakeRetryTick();
  void scheduleHandshakeRetryNow(const std::string& key);
  // With receiveStateLock held.
  BridgeRoute computeRouteLocked() const;
  void promoteToFullEndpointLocked(const std::string& key);
  void forgetEndpointLocked(const std::string& key);
  // Forgets a heard-only source to make room: only what its datagrams
  // created (its state, failure count and traffic figures), never anything
  // the owner installed.
  void forgetHeardOnlyLocked(const std::string& key);
  void forgetPosixEndpoint(const std::string& key);
  // An endpoint the owner added, confirmed, restarted or secured.
  bool isEndpointLocked(std::string_view key) const;
  // Sessions, keys or the mark: what makes a key never heard-only.
  bool hasSecurityLocked(std::string_view key) const;

  // ---- Sessions (NativeDirectTransportSessions.cpp). Called on the queue.
  void applyEndpointSessions(const std::string& key, std::optional<wire::NativeSecureSession> sendSession,
                             std::vector<wire::NativeSecureSession> acceptSessions);
  void applyEndpointKeys(const std::string& key, std::optional<platform::SymmetricKey> sendKey,
                         std::vector<platform::SymmetricKey> acceptKeys);
  // With receiveStateLock held.
  void pruneSessionStateLocked();
  void retireCipherContextsLocked();
  void markSecuredLocked(const std::string& key, bool securityGiven);
  void retireSendSequenceLocked(uint64_t sessionID, uint64_t next);
  uint64_t firstSendSequenceLocked(uint64_t sessionID);

  // ---- Metrics (NativeDirectTransportMetrics.cpp).
  void startMetricsTimer();
  // Called on the queue.
  void metricsTick();

  // ---- Receive (NativeDirectTransportReceive.cpp).
  // Called with socketLock_ held, right after the socket opened.
  void startReceiveWorker(int fd);
  void stopReceiveWorker();
  // Called on the receive thread.
  void drainSocket();
  // The reads of one drain; true when one returned a datagram.
  bool drainSocketReads(int fd);
  // Registers, counts and demultiplexes the datagrams of place `place` of
  // receiveBatch_: its one datagram in its slot, or each datagram of a
  // coalesced read in a slot of its own.
  void receivePlace(size_t place);
  // One datagram from a known source: registered and counted, then handed
  // to the demultiplexer, which takes `storage` (holding `size` bytes).
  void receiveDatagram(EndpointKeyCacheEntry& source, wire::DatagramStorage& storage, size_t size);
  // Registers a source (new ones start checking, strangers are remembered
  // within their limit, the first datagram that is no probe announces it)
  // and counts `bytes` received from it: one datagram, or all of a
  // coalesced run (`probe`: every one of them a probe).
  void registerReceived(EndpointKeyCacheEntry& source, size_t bytes, bool probe);
  static bool isProbe(std::span<const uint8_t> datagram);

  // ---- Demultiplexing (NativeDirectTransportDemultiplex.cpp). Called on the
  // receive thread; `datagram` is this thread's only reference to the bytes.
  void demultiplex(wire::DatagramBuffer datagram, const std::string* endpointKey);
  // As demultiplex, for a datagram of a coalesced read (`bytes`, in the
  // read's slot) that goes on in `storage`, a slot of its own: a v2 frame
  // is opened from the read straight into it, anything else copied there
  // first.
  void demultiplexFrom(std::span<const uint8_t> bytes, wire::DatagramStorage& storage,
                       const std::string& endpointKey);
  void echoProbe(const std::string& endpointKey, std::string_view token);
  void answerPathProbe(const std::string& endpointKey, std::string_view token);
  // Whether a reply the datagram asks for may go to its source now
  // (ReplyBudget): endpoints draw on their own budget, heard-only sources
  // also on their address's. `alwaysForEndpoints`: latency probes of
  // endpoints are answered without limit.
  bool claimReply(const std::string& endpointKey, bool alwaysForEndpoints);
  // A plain datagram from an endpoint that requires encryption passes only
  // as a plain control message.
  bool admitsPlain(const std::string& endpointKey, std::span<const uint8_t> datagram) const;
  // Opens the v2 frame `frame` into `datagram`, which ends up holding the
  // frame's header, plaintext and tag: `frame` is either its own bytes
  // (opened in place) or a coalesced read's.
  void openSessionFrame(std::span<const uint8_t> frame, wire::DatagramBuffer& datagram,
                        const std::string& endpointKey);
  void openLegacyFrame(const wire::DatagramBuffer& datagram, const std::string& endpointKey);
  // An opened frame's sequence against its session's replay window; a frame
  // it takes also clears the endpoint's decrypt failures and has its
  // header's destination (0 when it has no header) checked against the
  // stream filter, under the same lock (two locks per datagram fewer on the
  // receive thread).
  struct OpenedFrameAdmission {
    bool taken = false;
    bool destinationAccepted = false;
    double atSeconds = 0;
  };
  OpenedFrameAdmission acceptOpenedFrame(const std::string& endpointKey, uint64_t sessionID, uint64_t sequence,
                                         uint32_t destinationIndex);
  int64_t recordDecryptFailure(const std::string& endpointKey);
  void countDecryptFailure(const std::string& endpointKey);
  void resetDecryptFailures(const std::string& endpointKey);
  void resetDecryptFailuresLocked(const std::string& endpointKey, double at);
  bool requiresEncryptionLocked(std::string_view endpointKey) const;
  // Sessions or legacy keys this side accepts frames from the endpoint under.
  bool acceptsSealedLocked(std::string_view endpointKey) const;

  // ---- Dispatch (NativeDirectTransportDispatch.cpp). Called on the receive
  // thread. The datagram is buffer[offset ..< offset + length]; `view`,
  // when given, is its header as the caller parsed it already.
  void dispatchPacket(const wire::DatagramBuffer& buffer, size_t offset, size_t length, DatagramSource source,
                      size_t wireSize);
  void dispatchPacket(const wire::DatagramBuffer& buffer, size_t offset, size_t length, DatagramSource source,
                      size_t wireSize, const wire::ArdvexPacketView& view);
  void dispatchRecovered(const wire::ArdvexReceiveFEC::Result& recovered);
  bool checkReservedStatus(const wire::ArdvexPacketView& view);
  bool isAcceptedDestination(uint32_t destinationIndex) const;
  // isAcceptedDestination, or what the frame's acceptance settled.
  bool isAcceptedDestination(const wire::ArdvexPacketView& view, const DatagramSource& source) const;
  bool isAcceptedDestinationLocked(uint32_t destinationIndex) const;
  // What one locked look decides for an audio datagram that passed the
  // filters of its own: whether it is delivered, whether its stream changed
  // source, and the receive FEC source to file it under, if any. Counts it
  // as received audio when it is delivered.
  struct AudioAdmission {
    bool delivered = false;
    bool sourceChanged = false;
    std::optional<uint64_t> fecSource;
  };
  AudioAdmission admitAudio(uint32_t streamID, DatagramSource source, size_t wireSize);
  // The source's record (none for an unknown key), and its audio bytes
  // counted: through the refs its datagram's registration found when the
  // source is the datagram being demultiplexed and nothing was erased
  // since, by its key text otherwise.
  const EndpointRecord* sourceRecordLocked(const DatagramSource& source) const;
  void countAudioReceivedLocked(const DatagramSource& source, int64_t bytes);
  EndpointTableRefs* receivingTablesLocked(const DatagramSource& source) const;
  // The same refs for a key given by address: those of the datagram being
  // demultiplexed when the key is its own, else none.
  EndpointTableRefs* receivingTablesLocked(const std::string* endpointKey) const;
  // The key's accepted sessions and failure record (null: none), through
  // those refs where they hold them.
  const std::vector<wire::NativeSecureSession>* acceptSessionsLocked(const std::string& endpointKey) const;
  DecryptFailures* decryptFailuresLocked(const std::string& endpointKey);
  // The receive FEC source of a datagram from `source` whose record is
  // `record` (null: none), when FEC is in use and the source is an endpoint
  // (heard-only sources rebuild nothing); for a rebuilt datagram only its
  // own source, should the endpoint still be the one it was rebuilt for.
  std::optional<uint64_t> fecSourceLocked(DatagramSource source, const EndpointRecord* record) const;
  // Files the key of a datagram that arrived under its FEC source. Rebuilt
  // datagrams file nothing: their source is there already, and making room
  // could move a key that an outer dispatch still points at.
  void rememberFECSource(DatagramSource source, uint64_t fecSource);
  void handleLatencyProbe(const wire::NativeLatencyProbeMessage& probe, const wire::ArdvexPacketView& view,
                          const std::string* endpointKey);

  // ---- Sending (NativeDirectTransportSend.cpp, NativeDirectTransportMessages.cpp).
  // How one datagram goes to one target, decided in one locked section.
  // A session is carried by its id and the calling thread's context keyed
  // for it: its key is copied out of the locked section only the first time
  // a thread seals under it, not for every datagram.
  struct SendPlan {
    enum class Kind { plain, session, legacy, unsealable, exhausted } kind = Kind::plain;
    uint64_t sessionID = 0;
    uint64_t sequence = 0;
    platform::Aes256Gcm* cipher = nullptr;             // session: null only if no context could be made
    std::optional<wire::NativeSecureSession> session;  // session, when copySession was asked
    std::optional<platform::SymmetricKey> legacyKey;
  };
  // `refs`: the sending thread's batch, which remembers where it found the
  // key's session (null elsewhere).
  SendPlan planSend(const std::string& endpointKey, bool copySession = false, SendBatch::SessionRefs* refs = nullptr);
  SendPlan planSendLocked(const std::string& endpointKey, bool copySession,
                          std::optional<platform::SymmetricKey>& keyToInstall, uint64_t& serial,
                          SendBatch::SessionRefs* refs);
  // The given keys (ascending), or the default targets.
  template <class Body>
  void forEachTarget(const std::optional<EndpointKeys>& endpointKeys, Body&& body);
  void rebuildDefaultTargetsLocked();
  // The targets of a prepared datagram: a key set (none: the default
  // targets), or a single key. Views, valid during the send.
  struct SendTargets {
    const std::optional<EndpointKeys>* keys = nullptr;
    const std::string* single = nullptr;
  };
  // forEachTarget for the sending thread's batch: a default target list is
  // held by sendBatch_ until it is sent, as its entries point into it.
  template <class Body>
  void forEachBatchTarget(SendTargets targets, Body&& body);
  // The negotiated FEC profile and the parity cap's channel count, read
  // together under receiveStateLock_ once per send call.
  struct TransmitFECSettings {
    std::optional<wire::ArdvexFECProfile> profile;
    int channelCount = 0;
  };
  TransmitFECSettings transmitFECSettings() const;
  // Both halves of sendPreparedAudio for one datagram, queued on sendBatch_.
  void queuePreparedAudio(std::span<const uint8_t> datagram, SendTargets targets, const TransmitFECSettings& fec);
  // Seals the datagram for each target and queues it on sendBatch_.
  // `stable`: the bytes outlive the batch (else plain ones are copied);
  // `audio`: counted in the audio byte counters too.
  void queuePreparedAudioNow(std::span<const uint8_t> datagram, SendTargets targets, bool stable, bool audio = true);
  // Frames a level message in levelDatagram_ and queues it, sealed per
  // target, in the send batch (not sent yet). Sending thread.
  void queueLevelMessage(const wire::NativeLevelMessage& message, const std::string* endpointKey);
  void feedTransmitFEC(std::span<const uint8_t> datagram, SendTargets targets, wire::ArdvexFECProfile profile,
                       int channelCount);
  // Sends what sendBatch_ holds with sendmmsg; a datagram the kernel
  // refuses gets its second offer through sendDatagramToEndpoint, then the
  // rest follow. Empties the batch.
  void flushSendBatch();
  // The throttled "Native UDP send failed" report.
  void reportSendFailure(const std::string& endpointKey, int error);
  void resetTransmitFECIfTornDown();
  void sendToEndpoints(std::span<const uint8_t> datagram, const std::optional<EndpointKeys>& endpointKeys,
                       bool countAsAudio);
  bool sendDatagramToEndpoint(std::span<const uint8_t> datagram, const std::string& endpointKey);
  bool sendToAddress(std::span<const uint8_t> datagram, const PosixUDPEndpoint& address, int& error);
  // The socket descriptor for the system calls of one send (or one batch):
  // the teardown waits for the returned Use to end before it closes the
  // descriptor. Never held across anything but those calls.
  SocketDescriptor::Use holdSocketForSend();
  bool ensureSocket();
  void countSent(size_t bytes, const std::string& endpointKey);
  void countAudioSend(size_t bytes, const std::string& endpointKey);
  uint32_t peerIndex(const std::optional<EndpointKeys>& endpointKeys, uint32_t streamID) const;
  void sendRawNow(std::span<const uint8_t> bytes, const std::string& endpointKey,
                  const std::optional<PosixUDPEndpoint>& address);
  // Once per metrics tick: the realtime send path's drops since the last.
  void reportSendDrops();

  // ---- Reports and route readiness (NativeDirectTransportRouteReadiness.cpp).
  void reportThrottled(const std::string& text, const std::string& reportKey, double intervalSeconds);
  // The throttling rule alone: true (and the time stored) when a report under
  // the key may go out now. The caller builds the text only then, so that a
  // trouble repeating on a realtime thread allocates nothing.
  bool claimThrottledReport(std::string_view reportKey, double intervalSeconds);
  bool scopedRouteBlocked(const std::string& endpointKey, const PosixUDPEndpoint& endpoint);
  void reportScopedNoRoute(const std::string& peerKey, const std::string& interfaceName);

  const Clock clock_;
  const NativeDirectTransportOptions options_;

  // ---- Queue-confined state.
  bool closed_ = false;  // set by the destructor, on the queue
  std::unordered_map<std::string, int> handshakeAttemptCount_;
  std::unordered_map<std::string, double> handshakeNextAttemptAt_;

  // ---- Owner-thread state: the timers (created and cancelled by start, stop
  // and the destructor only).
  std::unique_ptr<platform::DispatchTimer> metricsTimer_;
  std::unique_ptr<platform::DispatchTimer> handshakeRetryTimer_;

  // ---- Configuration, written by start, read by the reopening send path.
  mutable std::mutex configLock_;
  std::shared_ptr<const ListenConfiguration> configuration_;

  // ---- Socket. socketLock_ orders opening and closing (start, a reopening
  // send, the teardown); sends take the descriptor lock-free, through a
  // SocketDescriptor::Use that keeps it open until their call returns.
  std::mutex socketLock_;
  SocketDescriptor socket_;
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<bool> destroying_{false};
  std::unique_ptr<native::RealtimeWorkerThread> receiveWorker_;
  // Raised before the receive thread is stopped: a drain ends at its next
  // datagram instead of at EAGAIN, which a peer sending without pause would
  // never let it reach.
  std::atomic<bool> receiveStopRequested_{false};
  RecvBufferPool receivePool_{kReceiveSlotCount, kReceiveSlotBytes};
  // Receive-thread-confined: the recvmmsg places, holding slots only
  // while a drain runs.
  ReceiveBatch receiveBatch_{receivePool_};
  // Whether the open socket took UDP_GRO; written when the socket opens,
  // before its receive thread starts.
  std::atomic<bool> receiveCoalesced_{false};
  // Whether the open socket took SO_TIMESTAMPNS; written as above.
  std::atomic<bool> receiveStamped_{false};
  std::atomic<uint64_t> coalescedReads_{0};
  // Receive-thread-confined: when the kernel received the datagram being
  // demultiplexed, in our clock's seconds (nothing without a plausible
  // stamp). Set around each demultiplex; what is rebuilt from parity
  // never reads it.
  std::optional<double> receivedAt_;
  // Receive-thread-confined: the key cache entry of the datagram being
  // demultiplexed (null between datagrams), so that dispatch reaches its
  // EndpointTableRefs. A datagram rebuilt from parity names its source by
  // another key's address and never uses them.
  EndpointKeyCacheEntry* receivingSource_ = nullptr;
  // Receive-thread-confined: the clock read that carried the batch's stamps
  // into our seconds, which the frames the batch opens take as their own
  // moment instead of reading the clock again each (nothing outside a
  // stamped batch).
  std::optional<double> batchReadAt_;
  // Receive-thread-confined; emptied only while no receive thread runs.
  EndpointKeyCache endpointKeyCache_;

  // ---- Resolved destinations, shared by the queue, the receive thread and
  // the sending threads under their own short lock.
  mutable std::mutex posixEndpointsLock_;
  std::unordered_map<std::string, PosixUDPEndpoint> posixAudioEndpoints_;
  // Keys that did not resolve, each reported once; past the limit, new
  // ones are not reported at all.
  static constexpr size_t kUnparsableEndpointKeyLimit = 256;
  std::unordered_set<std::string> unparsableEndpointKeys_;

  // ---- State shared with the receive thread and the send paths.
  mutable std::mutex receiveStateLock_;
  TextMap<EndpointRecord> endpointStates_;
  std::deque<std::string> heardOnlySources_;  // oldest first; each also marked in its record
  uint64_t nextEndpointSerial_ = 1;
  TextMap<platform::SymmetricKey> endpointEncryptionKeys_;
  TextMap<std::vector<platform::SymmetricKey>> endpointAcceptKeys_;
  TextMap<wire::NativeSecureSession> endpointSendSessions_;
  TextMap<std::vector<wire::NativeSecureSession>> endpointAcceptSessions_;
  std::unordered_map<uint64_t, uint64_t> sendSequenceBySessionID_;
  // The next unused sequence of every send session that was ever pruned or
  // torn down, kept for the life of the object so that a session installed
  // again never seals two frames with one nonce.
  std::unordered_map<uint64_t, uint64_t> retiredSendSequences_;
  // The window of every session ever accepted, kept for the life of the
  // object (neither pruning nor the teardown drops one), so that a frame
  // captured on the wire is refused however often the owner reinstalls its
  // session. Made when the session is installed, so the receive thread
  // only updates them.
  std::unordered_map<uint64_t, wire::SessionReplayWindow> replayWindowBySessionID_;
  // The cipher serials of every session installed now, to retire the
  // contexts of those that leave (retireCipherContextsLocked).
  std::unordered_set<uint64_t> liveCipherSerials_;
  TextMap<DecryptFailures> decryptFailures_;
  PathProbes pathProbes_;
  LatencyProbeDepartures probeDepartures_;
  std::unordered_map<std::string, uint32_t> endpointDestinationStreamIDs_;
  std::set<uint32_t> acceptedDestinationStreamIDs_;
  std::set<uint32_t> sealedOnlyStreamIDs_;
  AudioStreamSources currentAudioEndpointByStream_;
  TextSet encryptionRequired_;
  // Every endpoint that is no heard-only source, ascending: the targets of a
  // send without keys. Replaced whole when that set changes, so a sending
  // thread takes it with one reference increment.
  std::shared_ptr<const std::vector<std::string>> defaultTargets_;
  std::optional<wire::ArdvexFECProfile> negotiatedFECProfile_;
  int fecTxChannelCount_ = 0;
  NativeTrafficCounters counters_;
  // Moves on whenever an entry of endpointStates_, endpointAcceptSessions_,
  // decryptFailures_ or the counters' maps may have been erased, or one of
  // endpointSendSessions_ or sendSequenceBySessionID_ erased or replaced, so
  // that the receive thread's EndpointTableRefs and the sending thread's
  // SendBatch::SessionRefs of an earlier epoch are found again rather than
  // followed.
  uint64_t endpointTablesEpoch_ = 1;
  NativeTrafficCounters drainedCounters_;  // queue-only scratch for the metrics tick

  // ---- Receive-thread-confined (emptied by the teardown once it is joined).
  wire::ArdvexReceiveFEC receiveFEC_{kReceiveFECWireCapacity, kReceiveFECGroupLimit};
  // The endpoint keys behind receiveFEC_'s sources. Left by the teardown,
  // like receiveFEC_ (serials are never reused).
  ReceiveFECSources fecSources_{kReceiveFECGroupLimit, 96};
  std::unordered_set<uint64_t> reportedPolicyDrops_;  // source index << 8 | packet type
  ReplyBudget replyBudget_{kProbeEchoesPerSecond, kProbeRepliesPerAddressPerSecond, 4 * kHeardOnlySourceLimit,
                           kHeardOnlySourceLimit};
  // Heard-only sources forgotten lately, so that one coming straight back
  // is not announced as new again.
  EvictedSourceLog evictedSources_{1024};
  // The loss report being delivered, decoded in place: its list has room
  // for the longest one, so a report costs the receive thread no allocation.
  wire::NativeNACKMessage receivedNACK_ = [] {
    wire::NativeNACKMessage message;
    message.missingSequences.reserve(wire::NativeNACKMessage::maxSequences);
    return message;
  }();

  // ---- Confined to the thread that calls sendPreparedAudio (one at a time).
  struct TransmitFECMember {
    wire::ArdvexFECMemberID id;
    std::vector<uint8_t> bytes;  // capacity kept from group to group
  };
  struct TransmitFECStream {
    std::vector<TransmitFECMember> members;
    size_t count = 0;
    uint32_t destinationIndex = 0;
    uint32_t sampleRate = 0;
    wire::PacketStatus status;
  };
  std::unordered_map<uint32_t, TransmitFECStream> fecTxStreams_;
  std::unordered_map<uint32_t, uint32_t> fecTxGroupID_;  // kept across restarts
  wire::ArdvexTransmitFEC transmitFEC_;
  std::vector<wire::ArdvexTransmitFEC::Member> fecMemberScratch_;
  std::vector<uint8_t> parityScratch_;
  SendBatch sendBatch_;
  // Whether runs of equal datagrams leave as one segmented message; off for
  // good once the kernel or the path turns segmentation down.
  bool segmentSends_ = true;
  std::array<uint8_t, wire::ArdvexPacket::headerSize + wire::NativeLevelMessage::byteCount> levelDatagram_{};
  // The teardown bumps it; the sending thread empties its groups when it
  // sees a new value, so they are never touched from two threads.
  std::atomic<uint64_t> fecTxGeneration_{0};
  uint64_t fecTxSeenGeneration_ = 0;
  // Drops on the realtime send path, reported by the metrics tick.
  std::atomic<uint64_t> audioDropsUnsealable_{0};
  std::atomic<uint64_t> audioDropsExhausted_{0};
  std::atomic<uint64_t> audioDropsSessionSealFailed_{0};
  std::atomic<uint64_t> audioDropsLegacySealFailed_{0};

  // ---- Shared by every sending thread under their own short locks.
  std::mutex throttleLock_;
  // Looked up by string_view (a key composed on the stack), so that a check
  // that finds the key throttled allocates nothing.
  TextMap<double> throttledStatusReports_;
  std::mutex routeProbeLock_;
  struct RouteProbe {
    RouteReadiness readiness = RouteReadiness::unknown;
    double at = 0;
  };
  std::unordered_map<std::string, RouteProbe> routeProbeCache_;

  RouteChangeReporter routeReporter_{onRouteChanged};

  // Host-name lookups for raw datagrams, so that a slow name service never
  // holds up the transport queue and its timers; results hop back there.
  std::unique_ptr<platform::DispatchQueue> resolverQueue_;
  // Declared last: destroyed first, after the destructor has already closed
  // and drained it.
  std::unique_ptr<platform::DispatchQueue> queue_;
};

}  // namespace ardvex::transport
