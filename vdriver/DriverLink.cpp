/*
 * Keeps one connection to the broker's socket and passes on the rings that arrive over it. connect
 * checks the directory, then the listener's uid, and only after both watches the descriptor and
 * sends the hello; a step that fails arms a timer that runs connect again. When the loop reports
 * the socket readable, handleReadable drains it, gives pongs to takeRing and a broken link to
 * linkFailed. State changes and log lines leave through the callbacks in Options.
 */
#include "vdriver/DriverLink.h"

#include <cstring>

#include "platform/ipc/RuntimeDirectory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace ardvex::vdriver {

namespace ipc = platform::SeqPacketSocket;
using Level = platform::SystemLog::Level;

DriverLink::Options DriverLink::defaultOptions() {
  Options options;
  options.directory = [] {
    return platform::RuntimeDirectory::directoryFor(platform::RuntimeDirectory::current());
  };
  return options;
}

DriverLink::DriverLink(platform::EventLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

// The timer and the watch both call back through this, so they must be gone before the members
// are.
DriverLink::~DriverLink() {
  if (retry_) loop_.cancel(*retry_);
  if (connection_) loop_.unwatch(connection_.get());
}

void DriverLink::start() {
  // A second call does nothing: connect ends in another state on all its paths, and nothing sets
  // stopped again.
  if (state_ == State::stopped) connect();
}

void DriverLink::connect() {
  // A retry gets here from its own timer, which is spent by now; its id must not be left for the
  // destructor to cancel.
  retry_.reset();
  const std::string directory = options_.directory();
  const platform::RuntimeDirectory::Check pin = platform::RuntimeDirectory::check(directory, options_.uid);
  if (pin.status == platform::RuntimeDirectory::Status::missing) {
    logFailure("ARDVEX_VDRIVER: broker connection NULL");
    scheduleRetry();
    return;
  }
  if (!pin.ok()) {
    logFailure("ARDVEX_VDRIVER: broker socket directory not trusted (" + pin.reason + ")");
    scheduleRetry();
    return;
  }
  ipc::SocketResult socket = ipc::connectTo(platform::RuntimeDirectory::socketPathIn(directory));
  if (!socket.fd) {
    logFailure("ARDVEX_VDRIVER: broker connection NULL");
    scheduleRetry();
    return;
  }
  // An unreadable uid is an empty optional, which compares unequal to any uid, so that listener is
  // refused too.
  if (std::optional<uid_t> listener = ipc::peerUid(socket.fd.get()); listener != options_.uid) {
    logFailure("ARDVEX_VDRIVER: broker not trusted (listener runs as " +
               (listener ? "uid " + std::to_string(*listener) : std::string("an unknown uid")) + ")");
    scheduleRetry();
    return;
  }
  connection_ = std::move(socket.fd);
  loop_.watch(connection_.get(), [this](uint32_t) { handleReadable(); });
  // Wraps rather than overflows; the number only pairs a pong with its hello.
  hello_ = hello_ == INT64_MAX ? 1 : hello_ + 1;
  // Sent after the watch is in place, because linkFailed unwatches the connection before it closes
  // it.
  if (int error = ipc::send(connection_.get(), platform::IpcMessage().set("driverHello", hello_)); error != 0) {
    linkFailed(std::strerror(error));
    return;
  }
  // Forgotten once a hello is out, so that the next outage is logged even if its text is the same
  // as the last one's.
  lastFailure_.clear();
  log(Level::debug, "ARDVEX_VDRIVER: driverHello " + std::to_string(hello_) + " sent");
  setState(State::helloSent);
}

void DriverLink::handleReadable() {
  // Several messages may wait behind one wake-up, so this reads until the socket would block. A
  // break below leaves only the switch and goes on to the next message.
  while (connection_) {
    ipc::Received received = ipc::receive(connection_.get());
    switch (received.status) {
      case ipc::Received::Status::wouldBlock:
        return;
      case ipc::Received::Status::message: {
        std::optional<int64_t> pong = received.message.integer("pong");
        if (!pong) break;  // nothing else is meant for us
        std::optional<platform::UniqueFd> descriptor;
        // With two descriptors, or none, the optional stays empty; takeRing then logs the pong and
        // changes nothing.
        if (received.message.integer("ring") == 1 && received.descriptors.size() == 1) {
          descriptor = std::move(received.descriptors.front());
        }
        takeRing(*pong, std::move(descriptor));
        break;
      }
      case ipc::Received::Status::malformed:
        break;
      case ipc::Received::Status::truncated:
        linkFailed("message too long");
        return;
      case ipc::Received::Status::closed:
        linkFailed("connection closed");
        return;
      case ipc::Received::Status::failed:
        linkFailed(std::strerror(received.error));
        return;
    }
  }
}

// A refused ring leaves the one in use in place: the broker only sends what
// an application gave it, and a later hand-off may be sound.
void DriverLink::takeRing(int64_t pong, std::optional<platform::UniqueFd> descriptor) {
  if (!descriptor) {
    log(Level::error, "ARDVEX_VDRIVER: pong " + std::to_string(pong) + " without exactly one ring");
    return;
  }
  std::string why;
  std::unique_ptr<MappedRing> ring = MappedRing::map(descriptor->get(), &why);
  if (!ring) {
    log(Level::error, "ARDVEX_VDRIVER: ring refused: " + why);
    return;
  }
  // Hello 7 should be answered by pong 8. Another number is only logged, and the ring is used all
  // the same.
  if (pong != hello_ + 1) {
    log(Level::debug, "ARDVEX_VDRIVER: pong " + std::to_string(pong) + " after hello " + std::to_string(hello_));
  }
  log(Level::debug, "ARDVEX_VDRIVER: ring received (pong=" + std::to_string(pong) + ")");
  // Handed over before the state changes, so that a listener told of ringReceived finds the ring
  // already delivered.
  if (options_.onRing) options_.onRing(std::move(ring));
  setState(State::ringReceived);
}

// The broker went away or broke the protocol. The ring in use stays: the
// application may still be writing it, and the next hand-off replaces it.
void DriverLink::linkFailed(const std::string& why) {
  logFailure("ARDVEX_VDRIVER: broker error " + why);
  // The loop knows the connection by its descriptor number, so it must drop it while that number
  // is still ours.
  loop_.unwatch(connection_.get());
  connection_.reset();
  scheduleRetry();
}

void DriverLink::scheduleRetry() {
  // No second timer can be pending: connect clears retry_ before it gets here, and none is armed
  // while a connection exists.
  retry_ = loop_.after(options_.retryDelay, [this] { connect(); });
  setState(State::waitingToRetry);
}

void DriverLink::setState(State state) {
  state_ = state;
  if (options_.onStateChanged) options_.onStateChanged(state);
}

void DriverLink::logFailure(const std::string& text) {
  // Only the last text is kept: failures A, A, B, A give three lines.
  if (text == lastFailure_) return;
  lastFailure_ = text;
  log(Level::error, text);
}

void DriverLink::log(Level level, const std::string& text) const {
  if (options_.log) options_.log(level, text);
}

}  // namespace ardvex::vdriver
