#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/tests/TransportTestSupport.h"
#include "ArdvexCore/wire/NativeSecureSession.h"

namespace ardvex::transport::testing {

// One transport of a two-transport test, with its own clock and recorder.
struct Peer {
  Peer() : transport(manualTicks(clock)), events(transport) {
    transport.start(loopbackListen());
    acceptTestStreams(transport);
    port = *transport.boundPort();
    key = "127.0.0.1:" + std::to_string(port);
  }
  FakeClock clock;
  NativeDirectTransport transport;
  TransportEvents events;
  uint16_t port = 0;
  std::string key;  // how the other side names this one
};

// The owner adds the loopback port as an endpoint, and the queue has done it.
inline void addEndpoint(Peer& peer, uint16_t port) {
  peer.transport.addRemoteCandidate("127.0.0.1", port);
  peer.transport.drainQueue();
}

// Each side adds the other, as the control plane does for a configured peer.
inline void introduce(Peer& a, Peer& b) {
  a.transport.addRemoteCandidate("127.0.0.1", b.port);
  b.transport.addRemoteCandidate("127.0.0.1", a.port);
  a.transport.drainQueue();
  b.transport.drainQueue();
}

// Both directions sealed: a seals with session 0xA1 what b opens from
// `aSeenByB`, and b seals with 0xB2 what a opens from `bSeenByA` (each side's
// port unless a relay stands between them).
inline void installSessions(Peer& a, Peer& b, uint16_t bSeenByA, uint16_t aSeenByB) {
  const wire::NativeSecureSession aToB(keyFilledWith(0xA1), 0xA1);
  const wire::NativeSecureSession bToA(keyFilledWith(0xB2), 0xB2);
  a.transport.setEndpointSessions("127.0.0.1", bSeenByA, aToB, {bToA});
  b.transport.setEndpointSessions("127.0.0.1", aSeenByB, bToA, {aToB});
  a.transport.drainQueue();
  b.transport.drainQueue();
}
inline void installSessions(Peer& a, Peer& b) { installSessions(a, b, b.port, a.port); }

// Both sides hear each other's control message and settle FEC with the
// profile it offers, as an owner does once it authenticated the message:
// FEC (8, 3) is in use and the transmitted channel count is known. Control
// messages are never sealed, so this works before or after sessions are
// installed.
inline void negotiateFEC(Peer& a, Peer& b, int transmitChannels = 2) {
  a.transport.sendControlMessage(controlMessage(1, transmitChannels), NativeDirectTransport::EndpointKeys{b.key});
  b.transport.sendControlMessage(controlMessage(2, transmitChannels), NativeDirectTransport::EndpointKeys{a.key});
  ASSERT_TRUE(a.events.waitFor([&] { return !a.events.controls.empty(); }));
  ASSERT_TRUE(b.events.waitFor([&] { return !b.events.controls.empty(); }));
  for (Peer* side : {&a, &b}) {
    side->transport.settleFECProfile(side->events.read([&] { return side->events.controls.back().first.fecProfile; }));
  }
  ASSERT_EQ(a.transport.negotiatedFECProfile(), NativeDirectTransport::kLocalFECProfile);
  ASSERT_EQ(b.transport.negotiatedFECProfile(), NativeDirectTransport::kLocalFECProfile);
}

// A relay between two transports that drops chosen datagrams (counted from
// 0 in arrival order); the far transport sees the relay as its peer.
class LossyRelay {
 public:
  LossyRelay(uint16_t toPort, std::set<size_t> dropped) : toPort_(toPort), dropped_(std::move(dropped)) {
    thread_ = std::thread([this] {
      for (size_t index = 0; !done_.load();) {
        const auto datagram = socket_.receive(std::chrono::milliseconds(20));
        if (!datagram) continue;
        if (!dropped_.contains(index++)) socket_.sendTo(toPort_, *datagram);
      }
    });
  }
  ~LossyRelay() {
    done_.store(true);
    thread_.join();
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t port() const { return socket_.port(); }
  std::string key() const { return socket_.key(); }

 private:
  UdpTestSocket socket_;
  uint16_t toPort_;
  std::set<size_t> dropped_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace ardvex::transport::testing
