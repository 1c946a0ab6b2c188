#include "broker/Broker.h"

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
  loop_.unwatch(listener_.get());
  for (auto& [id, connection] : connections_) loop_.unwatch(connection.fd.get());
}

void Broker::acceptPeers() {
  for (;;) {
    ipc::SocketResult accepted = ipc::acceptFrom(listener_.get());
    if (!accepted.fd) {
      if (accepted.error != EAGAIN && accepted.error != EWOULDBLOCK && accepted.error != ECONNABORTED) {
        log(Level::error, std::string("ARDVEX_BROKER: accept failed: ") + std::strerror(accepted.error));
      }
      return;
    }
    // The uid the kernel recorded at connect time: neither a reused pid nor
    // anything the peer says can change it. Refused before a byte is read.
    std::optional<uid_t> uid = ipc::peerUid(accepted.fd.get());
    if (uid != options_.uid) {
      log(Level::error, "ARDVEX_BROKER: peer uid " + (uid ? std::to_string(*uid) : std::string("?")) + " refused");
      continue;  // closing the descriptor rejects the peer
    }
    ConnectionId id = nextId_++;
    int fd = accepted.fd.get();
    connections_.emplace(id, Connection{std::move(accepted.fd), Role::unknown});
    loop_.watch(fd, [this, id](uint32_t) { handlePeerEvent(id); });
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
