#include "ArdvexCore/transport/SocketDescriptor.h"

#include <unistd.h>

#include <cassert>
#include <utility>

namespace ardvex::transport {

SocketDescriptor::Use::Use(SocketDescriptor& socket) : socket_(&socket), descriptor_(-1) {
  // Counted in before the read: a close() that withdraws the descriptor
  // after this read sees the count and waits (both sequentially consistent).
  socket.users_.fetch_add(1, std::memory_order_seq_cst);
  descriptor_ = socket.descriptor_.load(std::memory_order_seq_cst);
  if (descriptor_ < 0) {
    // Holds nothing, so keeps no close() waiting.
    socket.leave();
    socket_ = nullptr;
  }
}

SocketDescriptor::Use::Use(Use&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), descriptor_(std::exchange(other.descriptor_, -1)) {}

SocketDescriptor::Use::~Use() {
  if (socket_ != nullptr) socket_->leave();
}

void SocketDescriptor::leave() {
  // Only the last Use out wakes a waiting close(), and only while one waits:
  // an ordinary send takes no lock here. Waking under the lock means the
  // wake cannot fall between close()'s look at the count and its wait.
  if (users_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closing_.load(std::memory_order_seq_cst)) {
    std::lock_guard guard(closeLock_);
    lastUseEnded_.notify_all();
  }
}

SocketDescriptor::~SocketDescriptor() { close(); }

void SocketDescriptor::publish(int descriptor) {
  assert(descriptor >= 0 && current() < 0);
  descriptor_.store(descriptor, std::memory_order_seq_cst);
}

void SocketDescriptor::close() {
  const int descriptor = descriptor_.exchange(-1, std::memory_order_seq_cst);
  if (descriptor < 0) return;
  closing_.store(true, std::memory_order_seq_cst);
  {
    // A Use that read the descriptor counted itself in first, so it is in
    // this count; a Use counted in later reads -1 and leaves again. A Use
    // that left before closing_ was set is out of the count already.
    std::unique_lock lock(closeLock_);
    lastUseEnded_.wait(lock, [this] { return users_.load(std::memory_order_seq_cst) == 0; });
  }
  closing_.store(false, std::memory_order_seq_cst);
  ::close(descriptor);
}

}  // namespace ardvex::transport
