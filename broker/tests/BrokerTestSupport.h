#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ipc/SealedMemory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace ardvex::broker::test {

// A private directory under /tmp, removed with everything in it.
struct TempDirectory {
  TempDirectory() {
    char pattern[] = "/tmp/ardvex-broker-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

// One end of a connection to the broker, as the application or the device
// would hold it.
struct Peer {
  explicit Peer(const std::string& socketPath) : fd(platform::SeqPacketSocket::connectTo(socketPath).fd) {}
  int send(const platform::IpcMessage& message, int descriptor = -1) const {
    return platform::SeqPacketSocket::send(fd.get(), message, descriptor);
  }
  // What has arrived, without waiting: the broker has run already.
  platform::SeqPacketSocket::Received take() const { return platform::SeqPacketSocket::receive(fd.get()); }
  // Waits for the next datagram or the end of the connection.
  platform::SeqPacketSocket::Received next(int timeoutMillis = 30000) const {
    pollfd wait{fd.get(), POLLIN, 0};
    ::poll(&wait, 1, timeoutMillis);
    return take();
  }
  platform::UniqueFd fd;
};

inline platform::IpcMessage message(std::initializer_list<std::pair<const char*, int64_t>> values) {
  platform::IpcMessage out;
  for (const auto& [key, value] : values) out.set(key, value);
  return out;
}

inline platform::UniqueFd sealedRing(size_t bytes = 33554432) {
  return std::move(platform::SealedMemory::create("ardvex-ring", bytes).fd);
}

inline ino_t inodeOf(int fd) {
  struct stat info{};
  ::fstat(fd, &info);
  return info.st_ino;
}

}  // namespace ardvex::broker::test
