/*
 * Gives transport tests a clock stepped by hand, a recorder for the transport's callbacks, a UDP
 * socket to play the remote side, and builders for the datagrams it sends. A test makes a
 * transport from manualTicks, attaches TransportEvents before starting it, sends datagrams from a
 * UdpTestSocket, and blocks in waitFor until the recorded vectors show the effect. The callbacks
 * fill those vectors under one mutex, which the test must hold too when it looks at them. The
 * recorder and the clock function keep a reference or pointer to their target, so the clock must
 * outlive the transport and the transport the recorder.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeControlMessage.h"

namespace ardvex::transport::testing {

// A session key of 32 equal bytes: distinct fills give distinct keys.
inline platform::SymmetricKey keyFilledWith(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return platform::SymmetricKey(bytes);
}

using namespace std::chrono_literals;

// Only a hung transport reaches it; conditions are waited for, never slept on.
inline constexpr auto kWaitLimit = 20s;

// A clock the test steps by hand; it counts the reads made through
// function().
class FakeClock {
 public:
  // Not counted in reads(), so a test can look at the time without disturbing the count.
  double now() const { return seconds_.load(); }
  void set(double seconds) { seconds_.store(seconds); }
  // The returned function holds a pointer to this clock, which therefore has to outlive every
  // holder of the function.
  std::function<double()> function() {
    return [this] {
      reads_.fetch_add(1);
      return now();
    };
  }
  uint64_t reads() const { return reads_.load(); }

 private:
  // Atomic because the test may step the clock while a transport thread reads it.
  std::atomic<double> seconds_{1000.0};
  std::atomic<uint64_t> reads_{0};
};

// Options whose timers never fire by themselves: the test runs each tick.
inline NativeDirectTransportOptions manualTicks(FakeClock& clock) {
  NativeDirectTransportOptions options;
  options.clock = clock.function();
  options.metricsInterval = std::chrono::nanoseconds::zero();
  options.handshakeRetryInterval = std::chrono::nanoseconds::zero();
  return options;
}

// The bind address can be replaced, for example by "::1", while the interface stays the Linux
// loopback.
inline ListenConfiguration loopbackListen(std::string bindHost = "127.0.0.1") {
  ListenConfiguration configuration;
  configuration.bindHost = std::move(bindHost);
  configuration.interfaceName = "lo";
  return configuration;
}

// Audio, level and parity datagrams are delivered only when addressed to an
// accepted stream: the tests' datagrams use stream IDs 1 to 16.
inline void acceptTestStreams(NativeDirectTransport& transport) {
  std::set<uint32_t> streams;
  for (uint32_t id = 1; id <= 16; ++id) streams.insert(id);
  transport.setAcceptedDestinationStreamIDs(streams);
  // Waits for the queued change, so the streams are accepted before the test sends its first
  // datagram.
  transport.drainQueue();
}

// The endpoint is an owned string because the callback delivers only a view, which must not be
// kept after the call. An absent endpoint stays distinct from an empty one.
struct ReceivedPacket {
  wire::NativeAudioPacket packet;
  std::optional<std::string> endpoint;
};

// Everything a transport tells its owner, recorded under one lock, with
// condition waits.
class TransportEvents {
 public:
  // The callbacks are assigned without the lock, so attach the recorder before the transport
  // starts and can call them. Each captures this recorder and goes through record(), which locks,
  // appends and wakes the waiters.
  explicit TransportEvents(NativeDirectTransport& transport) : transport_(transport) {
    transport.onStatus = [this](const std::string& text) { record([&] { statuses.push_back(text); }); };
    transport.onRouteChanged = [this](BridgeRoute route) { record([&] { routes.push_back(route); }); };
    transport.onLocalCandidate = [this](const DirectCandidate& c) { record([&] { candidates.push_back(c); }); };
    // The bar keeps host and port apart even when the host is full of colons, as in "::1|5000".
    transport.onConnectionEndpoint = [this](const std::string& host, uint16_t port) {
      record([&] { connectionEndpoints.push_back(host + "|" + std::to_string(port)); });
    };
    transport.onHandshakeRetryNeeded = [this](const std::string& key) { record([&] { retries.push_back(key); }); };
    transport.onMetrics = [this](const NativeTransportMetrics& m) { record([&] { metrics.push_back(m); }); };
    transport.onPacketWithEndpoint = [this](const wire::NativeAudioPacket& packet,
                                            std::optional<std::string_view> endpoint) {
      record([&] { packets.push_back({packet, endpoint ? std::optional<std::string>(*endpoint) : std::nullopt}); });
    };
    // How many packets had arrived when each drain ended.
    transport.onReceiveDrained = [this] { record([&] { drainEnds.push_back(packets.size()); }); };
    transport.onSTUNResponse = [this](std::span<const uint8_t> bytes) {
      record([&] { stun.emplace_back(bytes.begin(), bytes.end()); });
    };
    // Unlike packets, control and NACK messages store a missing endpoint as an empty string.
    transport.onControlMessageWithEndpoint = [this](const wire::NativeControlMessage& message,
                                                    std::optional<std::string_view> endpoint) {
      record([&] { controls.push_back({message, std::string(endpoint.value_or(""))}); });
    };
    transport.onLevelMessage = [this](const wire::NativeLevelMessage& message) {
      record([&] { levels.push_back(message); });
    };
    transport.onNACKMessage = [this](const wire::NativeNACKMessage& message, std::optional<std::string_view> endpoint) {
      record([&] { nacks.push_back({message, std::string(endpoint.value_or(""))}); });
    };
    // Both vectors grow inside one record() call, so a waiter never sees them at different lengths
    // and equal indexes belong to the same response.
    transport.onLatencyProbeResponse = [this](uint32_t source, double sent, double departed) {
      record([&] {
        probeResponses.emplace_back(source, sent);
        probeDepartures.push_back(departed);
      });
    };
    transport.onDecryptFailure = [this](const std::string& key) { record([&] { decryptFailures.push_back(key); }); };
    transport.onProbeAnswered = [this](const std::string& key) { record([&] { probeAnswers.push_back(key); }); };
    transport.onAudioEndpointChangedForStream = [this](uint32_t stream, const std::string& key) {
      record([&] { audioEndpointChanges.push_back(std::to_string(stream) + "@" + key); });
    };
  }

  // Declared after its transport, the recorder goes first: stopping joins
  // the transport's threads, so none of them calls into it afterwards.
  ~TransportEvents() { transport_.stop(); }

  // The callbacks point at this very object; a copy would receive no events, yet would stop the
  // transport when destroyed.
  TransportEvents(const TransportEvents&) = delete;
  TransportEvents& operator=(const TransportEvents&) = delete;

  // Returns true as soon as the predicate holds, including for events recorded before the call,
  // and false if it still fails at the wait limit. The predicate runs with the mutex held, so it
  // may read the vectors directly but must not call read(), waitFor() or hasStatusContaining():
  // the mutex is not recursive and would deadlock.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitLimit, [&] { return predicate(); });
  }

  // Runs the body under the lock and returns its result by value, since plain auto drops
  // references. The copy stays usable while the transport goes on recording. As in waitFor(), the
  // body must not lock again.
  template <class Body>
  auto read(Body body) {
    std::lock_guard guard(mutex);
    return body();
  }

  bool hasStatusContaining(const std::string& text) {
    std::lock_guard guard(mutex);
    for (const std::string& line : statuses) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Guards every vector below; a test that touches one outside read() or waitFor() has to lock it
  // itself.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::vector<BridgeRoute> routes;
  std::vector<DirectCandidate> candidates;
  std::vector<std::string> connectionEndpoints;
  std::vector<std::string> retries;
  std::vector<NativeTransportMetrics> metrics;
  std::vector<ReceivedPacket> packets;
  // Running totals, not packets per drain: drains that deliver 3 and then 2 packets leave 3, 5.
  std::vector<size_t> drainEnds;
  std::vector<std::vector<uint8_t>> stun;
  std::vector<std::pair<wire::NativeControlMessage, std::string>> controls;
  std::vector<wire::NativeLevelMessage> levels;
  std::vector<std::pair<wire::NativeNACKMessage, std::string>> nacks;
  std::vector<std::pair<uint32_t, double>> probeResponses;
  std::vector<double> probeDepartures;  // beside each response
  std::vector<std::string> decryptFailures;
  std::vector<std::string> probeAnswers;
  std::vector<std::string> audioEndpointChanges;

 private:
  NativeDirectTransport& transport_;

  // Called on whichever thread the transport makes its callback from. The lock is released before
  // the notification, so a woken waiter can take it at once, and all waiters are woken because
  // each may wait for a different condition.
  template <class Body>
  void record(Body body) {
    {
      std::lock_guard guard(mutex);
      body();
    }
    changed.notify_all();
  }
};

// A plain UDP socket for the far side of a test, on loopback.
class UdpTestSocket {
 public:
  explicit UdpTestSocket(const char* host = "127.0.0.1") {
    // A colon occurs only in IPv6 literals, so it picks the family. make() and length() read
    // family_, which is why it is set before they are used.
    const bool v6 = std::string(host).find(':') != std::string::npos;
    family_ = v6 ? AF_INET6 : AF_INET;
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Has to come before bind(), as Linux refuses to change this option on a bound socket.
    if (v6) {
      const int v6only = 0;  // "::" then hears 127.0.0.1 as well
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // Port 0 lets the kernel choose a free port, so parallel tests do not collide; getsockname()
    // below then finds out which one it chose.
    sockaddr_storage address = make(host, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length());
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    host_ = host;
  }
  ~UdpTestSocket() { ::close(fd_); }
  UdpTestSocket(const UdpTestSocket&) = delete;
  UdpTestSocket& operator=(const UdpTestSocket&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  std::string key() const { return family_ == AF_INET6 ? "[" + host_ + "]:" + std::to_string(port_) : host_ + ":" + std::to_string(port_); }

  // Sends to a port on the same host this socket was given, and returns true only when the kernel
  // took the whole datagram.
  bool sendTo(uint16_t port, std::span<const uint8_t> bytes) const {
    sockaddr_storage address = make(host_.c_str(), port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length()) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Sends `datagrams` (all of the first one's size but the last, which may
  // be shorter) as one segmented message (UDP_SEGMENT): they leave as
  // separate datagrams, but a receiving socket with UDP_GRO takes them in
  // one read, as it does a peer's grouped sends.
  bool sendSegmented(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) const {
    // The kernel cuts this buffer every `segment` bytes: datagrams of 100, 100 and 40 bytes join
    // into 240 and leave as 100, 100 and 40 again. A shorter one in the middle would shift every
    // later boundary.
    std::vector<uint8_t> joined;
    for (const auto& datagram : datagrams) joined.insert(joined.end(), datagram.begin(), datagram.end());
    sockaddr_storage address = make(host_.c_str(), port);
    iovec vector{joined.data(), joined.size()};
    // Aligned because the CMSG macros access it as a cmsghdr. CMSG_SPACE includes the trailing
    // padding and sizes the buffer, while CMSG_LEN below covers just the header and the two-byte
    // value.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = length();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // Needs at least one datagram, as front() of an empty vector is undefined, and a size that
    // fits in 16 bits.
    const auto segment = static_cast<uint16_t>(datagrams.front().size());
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(joined.size());
  }

  // The next datagram, or nothing within the wait limit.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait = kWaitLimit) const {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as no datagram.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so nothing is cut off. An empty datagram comes back as
    // an empty vector, not as nullopt.
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }

 private:
  // The host must be a numeric address of the socket's family, since inet_pton() looks up no
  // names. Zeroing the storage first leaves the remaining fields, such as the IPv6 scope, at 0.
  sockaddr_storage make(const char* host, uint16_t port) const {
    sockaddr_storage address{};
    if (family_ == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
    }
    return address;
  }
  // The size of the family's own address structure, not of the larger sockaddr_storage that holds
  // it.
  socklen_t length() const { return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  int family_ = AF_INET;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string host_;
};

// A STUN-shaped datagram of `size` bytes (at least 20), which the
// demultiplexer hands to onSTUNResponse: a marker a test can wait for.
inline std::vector<uint8_t> stunShaped(size_t size) {
  // Bytes 0 and 1 hold the STUN message type and bytes 4 to 7 the magic cookie 0x2112A442 in
  // network order. The rest stays filler, so different sizes can tell several markers apart.
  std::vector<uint8_t> bytes(size, 0xAB);
  bytes[0] = 0x01;
  bytes[1] = 0x01;
  bytes[4] = 0x21;
  bytes[5] = 0x12;
  bytes[6] = 0xA4;
  bytes[7] = 0x42;
  return bytes;
}

// A plain audio datagram: header and a PCM16 payload of `channels` x
// `frames` samples, stream `streamID`, addressed to `destination`.
inline std::vector<uint8_t> plainAudioDatagram(uint32_t streamID, uint32_t sequence, uint32_t destination,
                                               int channels = 2, int frames = 48, Codec codec = Codec::pcm16,
                                               uint32_t headerSampleRate = 48000) {
  std::vector<float> samples(static_cast<size_t>(channels * frames));
  // Values run from 0 to 0.495 and shift with the sequence number, so neighbouring packets differ:
  // sequence 7 starts at 7 / 200 = 0.035.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i + sequence) % 100) / 200.0f;
  wire::NativeAudioPacket::Fields fields;
  fields.streamID = streamID;
  fields.sequenceNumber = sequence;
  fields.timestamp = 1.5;
  fields.codec = codec;
  // Stays at 48000 whatever `headerSampleRate` is: that parameter reaches only the outer header,
  // so a test can make the two disagree.
  fields.sampleRate = 48000;
  fields.frameCount = static_cast<uint16_t>(frames);
  fields.payloadChannelCount = channels;
  fields.samples = samples;
  const wire::NativeAudioPacket packet(fields);
  wire::ArdvexPacket datagram;
  datagram.packetType = wire::PacketType::audio;
  // Stream ID and sequence number go into both the audio header and the outer one, and agree in
  // both.
  datagram.sourceIndex = streamID;
  datagram.destinationIndex = destination;
  datagram.sampleRate = headerSampleRate;
  datagram.sequenceNumber = sequence;
  datagram.payload = packet.encode();
  return datagram.encode();
}

// A plain Opus audio datagram: one channel carrying the five-byte blob
// 1 2 3 4 5, stream `streamID`, addressed to `destination`.
inline std::vector<uint8_t> opusAudioDatagram(uint32_t streamID, uint32_t sequence, uint32_t destination) {
  const std::vector<uint8_t> blob = {1, 2, 3, 4, 5};
  std::vector<uint8_t> payload;
  wire::NativeAudioPacket::HeaderFields header;
  header.streamID = streamID;
  header.sequenceNumber = sequence;
  header.codec = Codec::opus;
  header.sampleRate = 48000;
  // 480 frames at 48000 Hz are 10 ms of audio.
  header.frameCount = 480;
  header.payloadFrameCount = 480;
  header.payloadChannelCount = 1;
  // The header's room must exist before writeHeader() fills it at offset 0; the length and blob
  // are then appended behind it. The blob goes in as it is, without passing through an encoder.
  wire::NativeAudioPacket::reserveHeader(payload);
  wire::NativeAudioPacket::writeHeader(header, payload, 0);
  payload.push_back(static_cast<uint8_t>(blob.size()));  // 16-bit length, little-endian
  payload.push_back(0);
  payload.insert(payload.end(), blob.begin(), blob.end());
  wire::ArdvexPacket datagram;
  datagram.packetType = wire::PacketType::audio;
  datagram.sourceIndex = streamID;
  datagram.destinationIndex = destination;
  datagram.sequenceNumber = sequence;
  datagram.payload = payload;
  return datagram.encode();
}

// A header-framed datagram of any type.
inline std::vector<uint8_t> framedDatagram(wire::PacketType type, uint32_t source, uint32_t destination,
                                           std::span<const uint8_t> payload, uint8_t status = 0) {
  // Sequence number and sample rate keep their defaults. The payload is copied, so the caller's
  // bytes need to last only for this call.
  wire::ArdvexPacket datagram;
  datagram.packetType = type;
  datagram.status = wire::PacketStatus(status);
  datagram.sourceIndex = source;
  datagram.destinationIndex = destination;
  datagram.payload.assign(payload.begin(), payload.end());
  return datagram.encode();
}

// A control message as the handshake code would build one.
inline wire::NativeControlMessage controlMessage(uint32_t streamID, int transmitChannels = 2) {
  wire::NativeControlMessage::Fields fields;
  fields.streamName = "test";
  fields.streamID = streamID;
  fields.sampleRate = 48000;
  fields.transmitChannelCount = transmitChannels;
  // Dereferenced without a check, so the fields must be ones make() accepts; keep that in mind
  // when passing an unusual channel count.
  return *wire::NativeControlMessage::make(fields);
}

}  // namespace ardvex::transport::testing
