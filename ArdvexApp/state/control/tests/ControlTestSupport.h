#pragma once

// A state object whose control plane runs for real (its transport on an
// ephemeral loopback port, its session material from a connect cycle) and
// the far side of one of its rows: the peer's key, nonce and the control
// messages it would send, round-tripped through the wire form so that they
// carry their transcript and proof as a received message does.

#include <net/if.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/crypto/X25519.h"

namespace ardvex::app::test {

inline constexpr std::time_t kWallClock = 1'700'000'000;

// An up interface record that the scan lists (not flagged loopback).
inline platform::InterfaceAddressRecord ipv4Record(const std::string& name, const std::string& address,
                                                   const std::string& netmask = "255.255.255.0") {
  platform::InterfaceAddressRecord record;
  record.name = name;
  record.flags = IFF_UP;
  record.family = AF_INET;
  record.address = address;
  record.netmask = netmask;
  return record;
}

// The peer of a row: what it announces and how it signs.
struct PeerSide {
  std::string name = "Studio B";
  uint32_t streamID = 0x0B0B0B0B;
  std::string password = "pw";
  bool encryption = true;
  std::string expects = "Studio A";
  platform::X25519PrivateKey key = *platform::X25519PrivateKey::generate();
  wire::NativeHandshakeV2::Nonce nonce = *wire::NativeHandshakeV2::makeNonce();
  uint64_t nextSequence = 0;

  // The fields of the peer's next message, issued at `wallMillis`.
  wire::NativeControlMessage::Fields fields(int64_t wallMillis) {
    wire::NativeControlMessage::Fields f;
    f.streamName = name;
    f.streamID = streamID;
    f.password = password;
    f.encryptionEnabled = encryption;
    f.handshakeNonce = std::vector<uint8_t>(nonce.begin(), nonce.end());
    f.handshakeIssuedAtMilliseconds = uint64_t(wallMillis);
    f.handshakeSequence = nextSequence++;
    f.sampleRate = 48000;
    f.packetLatencyMs = 10;
    if (encryption) f.ephemeralPublicKey = std::vector<uint8_t>(key.publicKey().begin(), key.publicKey().end());
    f.controlTimestamp = 100.0 + double(f.handshakeSequence);
    f.expectedPeerName = expects;
    return f;
  }
  // As received: encoded and decoded again.
  static wire::NativeControlMessage received(const wire::NativeControlMessage::Fields& f) {
    return received(wire::NativeControlMessage::make(f)->encode());
  }
  static wire::NativeControlMessage received(const std::vector<uint8_t>& payload) {
    return *wire::NativeControlMessage::decode(payload);
  }
};

// One state named "Studio A" with one row "Studio B" at 127.0.0.3:40000
// (encrypted, password "pw"), after a connect cycle on an ephemeral port.
struct ControlHarness {
  explicit ControlHarness(bool encryption = true) {
    m.scheduler->setWallClock(kWallClock);
    state = std::make_unique<BridgeAppState>(m.platform());
    state->setLocalName("Studio A");
    state->setUdpListenPort("0");  // the lenient form: an ephemeral port
    ArdvexConnection row;
    row.name = "Studio B";
    row.host = "127.0.0.3";
    row.port = "40000";
    row.password = "pw";
    row.encryption = encryption;
    state->setConnections({row});
    id = row.id;
    state->beginConnect(false);
    peer.encryption = encryption;
    m.newLines("Bridge");
    m.systemLines.clear();
  }
  ~ControlHarness() { state.reset(); }

  const ArdvexConnection& row() const { return state->connections().at(0); }
  int64_t wallMillis() const { return m.scheduler->wallClockMilliseconds(); }
  wire::NativeControlMessage next() { return PeerSide::received(peer.fields(wallMillis())); }
  void deliver(const wire::NativeControlMessage& message,
               const std::optional<std::string>& endpoint = std::string("127.0.0.3:40000")) {
    state->handleControlMessage(message, endpoint);
  }
  bool hasSession() const { return state->runtimeTables().secureSessionByConnectionID.contains(id); }
  bool systemLogged(const std::string& line) {
    std::lock_guard lock(m.mutex);
    for (const auto& l : m.systemLines) {
      if (l == line) return true;
    }
    return false;
  }

  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
  Uuid id = Uuid::random();
  PeerSide peer;
};

}  // namespace ardvex::app::test

namespace ardvex::app::test {

// A UDP port free on the dual-stack wildcard, as the transport binds it
// (free when asked; a test that needs it held keeps a socket on it).
inline uint16_t freeUDPPort() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int v6only = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin6_port);
}

// A state with its own machine and nothing started, its probe recording the
// stand-ins called.
struct IdleHarness {
  IdleHarness() {
    m.scheduler->setWallClock(kWallClock);
    state = std::make_unique<BridgeAppState>(m.platform());
    state->setPendingOperationProbeForTesting([this](const std::string& op) { calls.push_back(op); });
    state->setLocalName("Studio A");
    m.newLines("Bridge");
  }
  ~IdleHarness() { state.reset(); }
  ArdvexConnection direct(const std::string& name, const std::string& host, const std::string& port) {
    ArdvexConnection row;
    row.name = name;
    row.host = host;
    row.port = port;
    return row;
  }
  bool called(const std::string& op) const { return std::find(calls.begin(), calls.end(), op) != calls.end(); }

  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
  std::vector<std::string> calls;
};

// Fake devices in the process-wide registry for one test, removed (and the
// system default output cleared) at its end. Stepped clocks: nothing runs
// unless a test steps it.
struct FakeDeviceRack {
  FakeDeviceRack() = default;
  FakeDeviceRack(const FakeDeviceRack&) = delete;
  FakeDeviceRack& operator=(const FakeDeviceRack&) = delete;
  ~FakeDeviceRack() {
    audio::AudioDeviceRegistry::shared().setDefaultDevice(audio::AudioHardwareProperty::kDefaultOutputDevice, 0);
    for (const auto& [id, device] : devices) audio::AudioDeviceRegistry::shared().remove(id);
  }
  // A device named `uid` + " device" with that UID; `dataSource` gives its
  // output a destination that can change.
  uint32_t add(const std::string& uid, uint32_t inputs, uint32_t outputs, double rate = 48000,
               std::optional<uint32_t> dataSource = std::nullopt) {
    audio::FakeAudioDeviceConfig config;
    config.uid = uid;
    config.name = uid + " device";
    config.sampleRate = rate;
    config.availableSampleRates = {{44100, 48000}, {96000, 96000}};
    if (inputs > 0) config.inputLayout = audio::AudioBufferLayout::interleaved(inputs);
    if (outputs > 0) config.outputLayout = audio::AudioBufferLayout::interleaved(outputs);
    config.outputDataSource = dataSource;
    auto device = std::make_shared<audio::FakeAudioDevice>(config);
    const uint32_t id = audio::AudioDeviceRegistry::shared().add(device);
    devices[id] = device;
    return id;
  }
  void remove(uint32_t id) {
    audio::AudioDeviceRegistry::shared().remove(id);
    devices.erase(id);
  }
  audio::FakeAudioDevice& operator[](uint32_t id) { return *devices.at(id); }
  // Another program (or the system's sound settings) sets the device's rate.
  void setRate(uint32_t id, double rate) {
    devices.at(id)->setPropertyData(audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate), sizeof rate,
                                    &rate);
  }
  static void setDefaultOutput(uint32_t id) {
    audio::AudioDeviceRegistry::shared().setDefaultDevice(audio::AudioHardwareProperty::kDefaultOutputDevice, id);
  }

  std::map<uint32_t, std::shared_ptr<audio::FakeAudioDevice>> devices;
};

// Delivers the state's hopped events until `done` holds; false when it does
// not within a generous bound (listener blocks run on their own queue).
template <class Done>
bool deliverUntil(BridgeAppState& state, Done done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    state.deliverThreadEvents();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
}

// Waits for what another thread does until `done` holds; false when it
// does not within a generous bound (slow machines under sanitizers run the
// receive thread far behind the test thread).
template <class Done>
bool waitUntil(Done done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace ardvex::app::test
