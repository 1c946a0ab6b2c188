#include "ArdvexCore/transport/SocketDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ardvex::transport {
namespace {

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// close() withdraws the descriptor at once but closes it only when the last
// Use taken before has ended; a Use taken after sees none. What a batched
// send relies on as much as a single one.
TEST(SocketDescriptorTest, CloseWaitsForEveryUseTakenBeforeIt) {
  SocketDescriptor socket;
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  socket.publish(fd);

  auto first = std::make_unique<SocketDescriptor::Use>(socket);
  auto second = std::make_unique<SocketDescriptor::Use>(socket);
  ASSERT_EQ(first->descriptor(), fd);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    socket.close();
    closed.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (socket.isOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(socket.isOpen());  // withdrawn: close() is waiting now

  const SocketDescriptor::Use late(socket);
  EXPECT_FALSE(late);
  EXPECT_EQ(late.descriptor(), -1);
  first.reset();
  EXPECT_TRUE(isOpenDescriptor(fd));  // the second Use still holds it
  EXPECT_FALSE(closed.load());
  SocketDescriptor::Use moved(std::move(*second));
  second.reset();  // a moved-from Use holds nothing
  EXPECT_TRUE(isOpenDescriptor(fd));
  EXPECT_EQ(moved.descriptor(), fd);
  { SocketDescriptor::Use last(std::move(moved)); }
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(isOpenDescriptor(fd));
  socket.close();  // nothing published: nothing happens
}

}  // namespace
}  // namespace ardvex::transport
