#include "broker/Broker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/SealedMemory.h"

namespace ardvex::broker {

namespace ipc = platform::SeqPacketSocket;
using Level = platform::SystemLog::Level;
using Status = ipc::Received::Status;

Broker::Broker(platform::EventLoop& loop, platform::UniqueFd listener, Options options)
    : loop_(loop), listener_(std::move(listener)), options_(std::move(options)) {
  loop_.watch(listener_.get(), [this](uint32_t) { acceptPeers(); });
}

Broker::~Broker() {
  if (acceptRetry_) loop_.cancel(*acceptRetry_);
  loop_.unwatch(listener_.get());
  for (auto& [id, connection] : connections_) loop_.unwatch(connection.fd.get());
}

void Broker::acceptPeers() {
  for (;;) {
    ipc::SocketResult accepted = ipc::acceptFrom(listener_.get());
    if (!accepted.fd) {
      if (accepted.error == EINTR || accepted.error == ECONNABORTED) continue;
      if (accepted.error != EAGAIN && accepted.error != EWOULDBLOCK) pauseAccepts(accepted.error);
      return;
    }
    nextBackoff_ = std::chrono::milliseconds(0);
    acceptFailureLogged_ = false;
    // The uid the kernel recorded at connect time: neither a reused pid nor
    // anything the peer says can change it. Refused before a byte is read.
    std::optional<uid_t> uid = ipc::peerUid(accepted.fd.get());
    if (uid != options_.uid) {
      log(Level::error, "ARDVEX_BROKER: peer uid " + (uid ? std::to_string(*uid) : std::string("?")) + " refused");
      continue;  // closing the descriptor rejects the peer
    }
    makeRoomForUnidentified();
    ConnectionId id = nextId_++;
    int fd = accepted.fd.get();
    connections_.emplace(id, Connection{std::move(accepted.fd), Role::unknown});
    loop_.watch(fd, [this, id](uint32_t) { handlePeerEvent(id); });
  }
}

// The listener stays readable while a peer waits that cannot be accepted:
// retried at once, the loop spun and logged tens of thousands of times in a
// fraction of a second. It rests instead, and only the first failure of a
// spell is logged.
void Broker::pauseAccepts(int error) {
  if (!acceptFailureLogged_) {
    log(Level::error, std::string("ARDVEX_BROKER: accept failed: ") + std::strerror(error) + "; retrying with backoff");
    acceptFailureLogged_ = true;
  }
  nextBackoff_ = nextBackoff_.count() == 0 ? options_.acceptBackoff
                                           : std::min(nextBackoff_ * 2, options_.acceptBackoffMax);
  loop_.unwatch(listener_.get());
  acceptRetry_ = loop_.after(nextBackoff_, [this] {
    acceptRetry_.reset();
    loop_.watch(listener_.get(), [this](uint32_t) { acceptPeers(); });
  });
}

size_t Broker::unidentifiedCount() const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& entry) { return entry.second.role == Role::unknown; }));
}

// A peer of our own uid that connects and never speaks would otherwise hold
// a descriptor for good, and enough of them would starve the application
// and the device. The oldest silent one goes: a real peer speaks at once.
void Broker::makeRoomForUnidentified() {
  size_t silent = unidentifiedCount();
  if (silent < options_.maxUnidentified) {
    unidentifiedLimitLogged_ = false;
    return;
  }
  if (!unidentifiedLimitLogged_) {
    log(Level::error, "ARDVEX_BROKER: more than " + std::to_string(options_.maxUnidentified) +
                          " connections have not identified themselves; closing the oldest");
    unidentifiedLimitLogged_ = true;
  }
  for (auto it = connections_.begin(); it != connections_.end() && silent >= options_.maxUnidentified;) {
    if (it->second.role != Role::unknown) {
      ++it;
      continue;
    }
    loop_.unwatch(it->second.fd.get());
    it = connections_.erase(it);
    --silent;
  }
}

bool Broker::isReplaced(ConnectionId id, const Connection& connection) const {
  return connection.role != Role::unknown && id != appConnection_ && id != driverConnection_;
}

// A peer of our own uid that says hello on connection after connection
// would otherwise have the broker hold every one of them: each newer one
// takes the role over, and the one it replaced only waits for its peer to
// close it. The oldest of them go past a bound.
void Broker::closeReplacedOverBound() {
  size_t replaced = static_cast<size_t>(std::count_if(
      connections_.begin(), connections_.end(), [this](const auto& entry) { return isReplaced(entry.first, entry.second); }));
  if (replaced <= options_.maxReplaced) {
    replacedLimitLogged_ = false;
    return;
  }
  if (!replacedLimitLogged_) {
    log(Level::error, "ARDVEX_BROKER: more than " + std::to_string(options_.maxReplaced) +
                          " connections were replaced by newer ones; closing the oldest");
    replacedLimitLogged_ = true;
  }
  for (auto it = connections_.begin(); it != connections_.end() && replaced > options_.maxReplaced;) {
    if (!isReplaced(it->first, it->second)) {
      ++it;
      continue;
    }
    loop_.unwatch(it->second.fd.get());
    it = connections_.erase(it);
    --replaced;
  }
}

void Broker::handlePeerEvent(ConnectionId id) {
  for (;;) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    ipc::Received received = ipc::receive(it->second.fd.get());
    switch (received.status) {
      case Status::wouldBlock:
        return;
      case Status::message:
        if (!handleMessage(id, received)) return;
        break;
      case Status::malformed:
        if (it->second.role != Role::unknown) {
          drop(id, "not a message");
          return;
        }
        break;  // not a dictionary from a peer without a role: ignored
      case Status::truncated:
        drop(id, "message over 4096 bytes");
        return;
      case Status::closed:
      case Status::failed:
        peerGone(id);
        return;
    }
  }
}

bool Broker::handleMessage(ConnectionId id, ipc::Received& received) {
  Connection& connection = connections_.at(id);
  std::optional<platform::UniqueFd> ring = takeRing(received);
  if (ring) {
    if (connection.role == Role::driver) {
      drop(id, "a device connection sent a ring");
      return false;
    }
    connection.role = Role::app;
    storedRing_ = std::move(*ring);
    appConnection_ = id;
    log(Level::debug, "ARDVEX_BROKER: stored app ring");
    platform::IpcMessage ack;
    ack.set("appAck", 1);
    if (int error = ipc::send(connection.fd.get(), ack); error != 0) {
      // A peer whose buffer is full or gone must not stall the loop.
      drop(id, std::string("cannot send to the application: ") + std::strerror(error));
      return false;
    }
  } else if (received.message.has("driverHello")) {
    if (connection.role == Role::app) {
      drop(id, "an application connection sent a device hello");
      return false;
    }
    connection.role = Role::driver;
    helloValue_ = received.message.integer("driverHello").value_or(0);
    driverConnection_ = id;
    log(Level::debug, "ARDVEX_BROKER: driver connected (hello=" + std::to_string(helloValue_) + ")");
  } else {
    if (connection.role != Role::unknown) {
      drop(id, "unexpected message");
      return false;
    }
    return true;  // neither: ignored, and no hand-off
  }
  closeReplacedOverBound();
  handOffRing();
  return connections_.count(id) != 0;
}

// The message's ring, when it is one: the key "ring" = 1 and exactly one
// usable memfd beside it. Every other descriptor closes with `received`.
std::optional<platform::UniqueFd> Broker::takeRing(ipc::Received& received) {
  if (received.message.integer("ring") != 1) return std::nullopt;
  if (received.descriptors.empty()) return std::nullopt;
  platform::UniqueFd& candidate = received.descriptors.front();
  if (std::optional<std::string> why = platform::SealedMemory::check(candidate.get(), options_.minRingBytes)) {
    log(Level::error, "ARDVEX_BROKER: ring refused: " + *why);
    return std::nullopt;
  }
  return std::move(candidate);
}

// The peer closed or its socket failed. Only our own reference goes; the
// other side is not told.
void Broker::peerGone(ConnectionId id) {
  if (id == driverConnection_) {
    driverConnection_.reset();
    log(Level::debug, "ARDVEX_BROKER: driver disconnected");
  } else if (id == appConnection_) {
    appConnection_.reset();
    storedRing_.reset();
    log(Level::debug, "ARDVEX_BROKER: app disconnected — ring dropped");
  }
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  loop_.unwatch(it->second.fd.get());
  connections_.erase(it);
}

void Broker::drop(ConnectionId id, const std::string& why) {
  log(Level::error, "ARDVEX_BROKER: dropping connection: " + why);
  peerGone(id);
}

void Broker::handOffRing() {
  if (!storedRing_ || !driverConnection_) return;
  // One more than the device's number, wrapping at the end of the range
  // rather than overflowing.
  auto pongValue = static_cast<int64_t>(static_cast<uint64_t>(helloValue_) + 1);
  platform::IpcMessage pong;
  pong.set("pong", pongValue).set("ring", 1);
  ConnectionId driver = *driverConnection_;
  if (int error = ipc::send(connections_.at(driver).fd.get(), pong, storedRing_.get()); error != 0) {
    drop(driver, std::string("cannot send to the device: ") + std::strerror(error));
    return;
  }
  log(Level::debug, "ARDVEX_BROKER: handed ring to driver");
}

void Broker::log(Level level, const std::string& text) const {
  if (options_.log) options_.log(level, text);
}

}  // namespace ardvex::broker
