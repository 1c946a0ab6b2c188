#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/ipc/EventLoop.h"
#include "platform/ipc/SeqPacketSocket.h"
#include "platform/ipc/UniqueFd.h"
#include "platform/systemlog/SystemLog.h"

namespace ardvex::broker {

// Introduces the application's shared ring to the virtual device. It holds
// four values: the latest ring (a sealed memfd) and the connection that
// sent it, the device's connection and the number from its latest
// {"driverHello": n}. Whenever it holds both a ring and a device, right
// after either arrives, it sends the device {"pong": n + 1, "ring": 1} with
// the ring attached. It never maps the memory.
//
// Trust: a peer whose uid is not the broker's is refused before anything is
// read from it. A connection's first accepted message fixes its role: an
// application connection may then only send rings, a device connection only
// hellos; anything else drops it. Connections that have not said who they
// are yet are kept only up to a bound, the newest ones, and so are those
// whose role a newer connection took over.
//
// Resources: a failed accept (out of descriptors) rests the listener for a
// while instead of retrying at once; the pending peer stays in the
// backlog until a descriptor is free.
//
// Everything runs on the event loop's thread.
class Broker {
 public:
  struct Options {
    uid_t uid = 0;  // the only uid served
    platform::SystemLog::Sink log;
    size_t minRingBytes = 0;  // the smallest ring accepted
    // Connections that have not yet said who they are (no accepted message)
    // kept at most; a newer one closes the oldest.
    size_t maxUnidentified = 16;
    // Connections that said who they are but are held no more (a newer
    // ring or hello replaced them) kept at most; a newer one closes the
    // oldest. The current application and device are never counted.
    size_t maxReplaced = 16;
    // After a failed accept (out of descriptors, of memory) the listener
    // rests this long, doubling up to acceptBackoffMax, before it is tried
    // again; a successful accept starts over from the first.
    std::chrono::milliseconds acceptBackoff{50};
    std::chrono::milliseconds acceptBackoffMax{2000};
  };

  // Watches `listener` (a listening SOCK_SEQPACKET socket) on `loop`.
  Broker(platform::EventLoop& loop, platform::UniqueFd listener, Options options);
  // Stops watching and closes every connection (peers see the broker gone).
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // State, for tests and diagnostics.
  bool holdsRing() const { return storedRing_.valid(); }
  bool hasApp() const { return appConnection_.has_value(); }
  bool hasDriver() const { return driverConnection_.has_value(); }
  size_t connectionCount() const { return connections_.size(); }
  // Whether the listener rests after a failed accept.
  bool acceptsPaused() const { return acceptRetry_.has_value(); }

 private:
  enum class Role { unknown, app, driver };
  struct Connection {
    platform::UniqueFd fd;
    Role role = Role::unknown;
  };
  using ConnectionId = uint64_t;

  void acceptPeers();
  // A failed accept: rests the listener, saying so once per failing spell.
  void pauseAccepts(int error);
  // Closes the oldest unidentified connections until a new one fits.
  void makeRoomForUnidentified();
  size_t unidentifiedCount() const;
  // Closes the oldest replaced connections until no more than the bound
  // are left, saying so once per spell.
  void closeReplacedOverBound();
  bool isReplaced(ConnectionId id, const Connection& connection) const;
  void handlePeerEvent(ConnectionId id);
  // False when the connection was dropped.
  bool handleMessage(ConnectionId id, platform::SeqPacketSocket::Received& received);
  std::optional<platform::UniqueFd> takeRing(platform::SeqPacketSocket::Received& received);
  void peerGone(ConnectionId id);
  void drop(ConnectionId id, const std::string& why);
  void handOffRing();
  void log(platform::SystemLog::Level level, const std::string& text) const;

  platform::EventLoop& loop_;
  platform::UniqueFd listener_;
  Options options_;
  ConnectionId nextId_ = 1;
  std::map<ConnectionId, Connection> connections_;

  platform::UniqueFd storedRing_;
  std::optional<ConnectionId> appConnection_;
  std::optional<ConnectionId> driverConnection_;
  int64_t helloValue_ = 0;  // meaningful once a device has said hello

  std::optional<platform::EventLoop::TimerId> acceptRetry_;
  std::chrono::milliseconds nextBackoff_{0};
  bool acceptFailureLogged_ = false;
  bool unidentifiedLimitLogged_ = false;
  bool replacedLimitLogged_ = false;
};

}  // namespace ardvex::broker
