#pragma once

// Name matching's stand-ins: STUN servers on 127.0.0.1 (a thread each,
// answering Binding requests with the sender's address, or silent), and a
// state whose matching service is a scripted HTTPS fake and whose STUN
// servers are those stand-ins, its engine running on an ephemeral port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/http/FakeHttpClient.h"

namespace ardvex::app::test {

// A Binding success response to `request` (its transaction ID) mapping to
// host:port (IPv4), built byte by byte (RFC 5389 §15.2).
inline std::vector<uint8_t> stunSuccess(const std::vector<uint8_t>& request, const std::string& host, uint16_t port) {
  const std::array<uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
  in_addr address{};
  ::inet_pton(AF_INET, host.c_str(), &address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
  std::vector<uint8_t> out;
  out.reserve(32);
  for (uint8_t b : {0x01, 0x01, 0x00, 0x0C}) out.push_back(b);
  out.insert(out.end(), cookie.begin(), cookie.end());
  out.insert(out.end(), request.begin() + 8, request.begin() + 20);
  for (uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01}) out.push_back(b);
  out.push_back(uint8_t((port >> 8) ^ 0x21));
  out.push_back(uint8_t((port & 0xFF) ^ 0x12));
  for (size_t i = 0; i < 4; ++i) out.push_back(bytes[i] ^ cookie[i]);
  return out;
}

class STUNStandIn {
 public:
  explicit STUNStandIn(bool answers = true) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~STUNStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  STUNStandIn(const STUNStandIn&) = delete;
  STUNStandIn& operator=(const STUNStandIn&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      std::vector<uint8_t> request(2048);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      request.resize(size_t(n));
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
      }
      if (!answers_ || request.size() < 20 || from.sin_family != AF_INET) continue;
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      const auto answer = stunSuccess(request, host, ntohs(from.sin_port));
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  bool answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> received_;
  std::thread thread_;
};

inline constexpr const char* kMatchBase = "https://m.example";

// The platform a matching test's state gets: the fake HTTPS client, the
// service at kMatchBase, STUN names "stun-<i>.test" resolving to 127.0.0.1
// on the stand-ins' ports.
inline void useMatchingStandIns(BridgeAppStatePlatform& p, const std::shared_ptr<platform::FakeHttpClient>& http,
                                const std::vector<std::unique_ptr<STUNStandIn>>& stun) {
  p.http = http;
  p.udpMatchServerBaseURL = kMatchBase;
  std::vector<std::pair<std::string, uint16_t>> servers;
  for (size_t i = 0; i < stun.size(); ++i) servers.emplace_back("stun-" + std::to_string(i) + ".test", stun[i]->port());
  p.stunServers = servers;
  p.resolveHost = [](const std::string& host) -> std::set<std::string> {
    if (host.ends_with(".test")) return {"127.0.0.1"};
    return {};
  };
}

// One state "Studio A" with one encrypted row "Studio B" (password "pw")
// matched by name, the engine (once connected) on a free port of 127.0.0.2
// over fake devices; a test may resolve the STUN names itself.
struct MatchingHarness {
  explicit MatchingHarness(std::vector<bool> stunAnswers = {true, true, true},
                           std::vector<platform::InterfaceAddressRecord> interfaces = {
                               ipv4Record("lo", "127.0.0.2", "255.0.0.0")},
                           HostAddressResolver::Lookup resolveHost = {},
                           const std::function<void(BridgeAppStatePlatform&)>& adjustPlatform = {}) {
    for (bool answers : stunAnswers) stun.push_back(std::make_unique<STUNStandIn>(answers));
    m.interfaces->records = interfaces;
    m.scheduler->setWallClock(kWallClock);
    auto p = m.platform();
    useMatchingStandIns(p, http, stun);
    if (resolveHost) p.resolveHost = std::move(resolveHost);
    if (adjustPlatform) adjustPlatform(p);
    state = std::make_unique<BridgeAppState>(std::move(p));
    state->setLocalName("Studio A");
    // A fixed port: candidates carry the listen port, which must not be 0.
    state->setUdpListenPort(std::to_string(freeUDPPort()));
    state->setSelectedNetworkInterfaceID(interfaces.front().name);
    ArdvexConnection row;
    row.name = "Studio B";
    row.password = "pw";
    row.encryption = true;
    row.udpMatchEnabled = true;
    state->setConnections({row});
    id = row.id;
  }
  ~MatchingHarness() { state.reset(); }

  const ArdvexConnection& row() const { return state->connections().at(0); }
  // Delivers the transport's events until `done` holds, stepping the fake
  // clock `step` per round (a bounded number of rounds; no time asserted).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::milliseconds(0),
                int rounds = 5000) {
    for (int i = 0; i < rounds; ++i) {
      state->deliverThreadEvents();
      if (done()) return true;
      state->hostAddressResolver().waitIdle();
      if (step.count() > 0) m.scheduler->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The requests to the matching service whose URL holds `part`.
  size_t sentTo(const std::string& part) const {
    size_t n = 0;
    for (const auto& s : http->sent()) n += s.request.url.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  std::vector<std::unique_ptr<STUNStandIn>> stun;
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  TestMachine m;
  std::unique_ptr<BridgeAppState> state;
  Uuid id;
};

}  // namespace ardvex::app::test
