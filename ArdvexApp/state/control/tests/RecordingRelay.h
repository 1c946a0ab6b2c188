#pragma once

// A relay between two states that records every datagram it forwards and
// can send anything from either of its sockets: "near" faces one state
// (which talks to it as its peer), "far" faces the other. Its thread polls
// both sockets; recordings and sends are safe from the test's thread.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"

namespace ardvex::app::test {

class Ipv4Socket {
 public:
  Ipv4Socket(const std::string& host, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = make(host, port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Ipv4Socket() { ::close(fd_); }
  Ipv4Socket(const Ipv4Socket&) = delete;
  Ipv4Socket& operator=(const Ipv4Socket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  void sendTo(const std::string& host, uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in address = make(host, port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::optional<std::vector<uint8_t>> receiveNow() const {
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    bytes.resize(size_t(n));
    return bytes;
  }

 private:
  static sockaddr_in make(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

class RecordingRelay {
 public:
  struct Side {
    std::string stateHost;  // where the state behind this socket listens
    uint16_t statePort = 0;
  };
  // `nearHost` faces state N (at `nearState`), `farHost` faces state F.
  RecordingRelay(const std::string& nearHost, Side nearState, const std::string& farHost, Side farState)
      : near_(nearHost, 0), far_(farHost, 0), nearState_(std::move(nearState)), farState_(std::move(farState)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
  }

  uint16_t nearPort() const { return near_.port(); }
  uint16_t farPort() const { return far_.port(); }
  // What F sent towards N (the datagrams N received through the relay).
  std::vector<std::vector<uint8_t>> towardNear() {
    std::lock_guard lock(mutex_);
    return towardNear_;
  }
  // Sends as F would appear to N.
  void sendToNear(const std::vector<uint8_t>& bytes) { near_.sendTo(nearState_.stateHost, nearState_.statePort, bytes); }

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{near_.fd(), POLLIN, 0}, {far_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      while (auto bytes = near_.receiveNow()) far_.sendTo(farState_.stateHost, farState_.statePort, *bytes);
      while (auto bytes = far_.receiveNow()) {
        // Recorded once sent: a datagram the test sees here is on its way.
        near_.sendTo(nearState_.stateHost, nearState_.statePort, *bytes);
        std::lock_guard lock(mutex_);
        towardNear_.push_back(std::move(*bytes));
      }
    }
  }

  Ipv4Socket near_;
  Ipv4Socket far_;
  Side nearState_;
  Side farState_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> towardNear_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One socket standing between two states whose rows both aim at it: what
// comes from B's host goes to where A was last heard, anything else (A, from
// whatever address it moved to) to where B was last heard; each is seeded
// with the state's own address. It can fall silent, dropping everything,
// and come back. moveTowardA() opens a second socket on the same host that
// carries B's traffic to A from then on, as a NAT that remapped would: A's
// traffic is taken on either socket and always reaches B from the first.
class AnsweringRelay {
 public:
  explicit AnsweringRelay(const std::string& host) : host_(host), socket_(host, 0) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_.port(); }
  void seed(const std::string& hostA, const std::string& hostB, uint16_t port) {
    std::lock_guard lock(mutex_);
    hostB_ = hostB;
    heard_[0] = {hostA, port};
    heard_[1] = {hostB, port};
  }
  void setSilent(bool silent) { silent_ = silent; }
  // The port B's traffic reaches A from after this call.
  uint16_t moveTowardA() {
    auto moved = std::make_shared<Ipv4Socket>(host_, 0);
    std::lock_guard lock(mutex_);
    towardA_ = moved;
    controlOnMoved_ = 0;
    return moved->port();
  }
  // A's control messages (its own greetings, not answers to what it
  // heard) that arrived on the socket of the last move.
  int controlFromAOnMovedPort() {
    std::lock_guard lock(mutex_);
    return controlOnMoved_;
  }

 private:
  void run() {
    while (!stop_) {
      std::shared_ptr<Ipv4Socket> moved;
      {
        std::lock_guard lock(mutex_);
        moved = towardA_;
      }
      pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {moved ? moved->fd() : -1, POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      forwardFrom(socket_, false, moved);
      if (moved) forwardFrom(*moved, true, moved);
    }
  }
  void forwardFrom(const Ipv4Socket& socket, bool onMoved, const std::shared_ptr<Ipv4Socket>& moved) {
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      std::vector<uint8_t> bytes(65536);
      const ssize_t n =
          ::recvfrom(socket.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return;
      if (silent_) continue;
      bytes.resize(size_t(n));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::pair<std::string, uint16_t> to;
      bool fromB = false;
      {
        std::lock_guard lock(mutex_);
        fromB = text == hostB_;
        const int side = fromB ? 1 : 0;
        heard_[side] = {text, ntohs(from.sin_port)};
        to = heard_[1 - side];
        if (onMoved && !fromB && transport::NativeDirectTransport::isPlainControlDatagram(bytes)) ++controlOnMoved_;
      }
      (fromB && moved ? *moved : socket_).sendTo(to.first, to.second, bytes);
    }
  }

  std::string host_;
  Ipv4Socket socket_;
  std::mutex mutex_;
  std::string hostB_;
  std::pair<std::string, uint16_t> heard_[2];
  std::shared_ptr<Ipv4Socket> towardA_;
  int controlOnMoved_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ardvex::app::test
