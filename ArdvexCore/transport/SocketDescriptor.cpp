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
}

SocketDescriptor::Use::Use(Use&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), descriptor_(std::exchange(other.descriptor_, -1)) {}

SocketDescriptor::Use::~Use() {
  if (socket_ != nullptr) socket_->leave();
}

void SocketDescriptor::leave() {
  // Only the last Use out wakes a waiting close(), and only while one waits:
  // a send costs no system call here.
  if (users_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closing_.load(std::memory_order_seq_cst)) {
    users_.notify_all();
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
  // A Use that read the descriptor counted itself in first, so it is in
  // this count; a Use counted in later reads -1 and leaves again.
  for (uint32_t users = users_.load(std::memory_order_seq_cst); users != 0;
       users = users_.load(std::memory_order_seq_cst)) {
    users_.wait(users, std::memory_order_seq_cst);
  }
  closing_.store(false, std::memory_order_seq_cst);
  ::close(descriptor);
}

}  // namespace ardvex::transport
