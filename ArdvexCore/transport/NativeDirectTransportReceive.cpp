#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "ArdvexCore/native/RealtimeWorkerThread.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"
#include "ArdvexCore/wire/Utf8Repair.h"

namespace ardvex::transport {

void NativeDirectTransport::startReceiveWorker(int fd) {
  stopReceiveWorker();
  // The work routine holds a plain pointer: the worker is stopped and joined
  // (teardown, destructor) before anything it reads goes away.
  auto worker = std::make_unique<native::RealtimeWorkerThread>(
      std::string(kReceiveThreadName), kReceiveBackstopPeriodNs, kReceiveFrameCount, fd, [this] { drainSocket(); });
  worker->start();
  receiveWorker_ = std::move(worker);
}

void NativeDirectTransport::stopReceiveWorker() {
  if (receiveWorker_) {
    receiveWorker_->stop();
    receiveWorker_.reset();
  }
  // No receive thread runs now: the cache is ours to empty.
  endpointKeyCache_.clear();
}

void NativeDirectTransport::drainSocket() {
  // This thread's cipher contexts, made once, before the first frame needs them.
  static thread_local const bool cipherContextsReady = wire::NativeSecureFrame::warmUpThread();
  static_cast<void>(cipherContextsReady);
  const int fd = socketFD_.load(std::memory_order_acquire);
  if (fd < 0) return;
  for (;;) {
    wire::DatagramStorage* storage = receivePool_.acquire();
    if (storage == nullptr) storage = receivePool_.makeTemporary();

    sockaddr_storage source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t received = ::recvfrom(fd, storage->data(), storage->capacity(), 0,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received <= 0) {
      // Nothing more to read (EAGAIN), a zero-length datagram (the level-
      // triggered wait calls again at once for what follows it), or an error.
      const int error = errno;
      RecvBufferPool::release(storage);
      if (received < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        status("Native UDP receive failed: errno " + std::to_string(error));
      }
      return;
    }

    const EndpointKeyCacheEntry* entry = endpointKeyForSource(source, sourceLength);
    if (entry == nullptr) {
      RecvBufferPool::release(storage);
      continue;
    }

    bool isNew = false;
    std::optional<std::string> evicted;
    {
      std::lock_guard guard(receiveStateLock_);
      if (endpointStates_.try_emplace(entry->key, EndpointState::checking).second) {
        isNew = true;
        // A stranger is remembered, but only the 64 newest of them: a
        // scanning or spoofing sender must not grow our tables without end.
        heardOnlySources_.push_back(entry->key);
        if (heardOnlySources_.size() > kHeardOnlySourceLimit) {
          evicted = std::move(heardOnlySources_.front());
          heardOnlySources_.pop_front();
          forgetEndpointLocked(*evicted);
        }
      }
      counters_.addReceived(entry->key, received);
    }
    if (evicted) forgetPosixEndpoint(*evicted);
    if (isNew) {
      posixEndpoint(entry->key);
      onConnectionEndpoint(entry->host, entry->port);
      reportRouteIfChanged();
    }

    // The demultiplexer takes the only reference: it may open a sealed frame
    // in place, and the slot returns to the pool when the last holder of
    // the bytes lets go.
    demultiplex(wire::DatagramBuffer::adopt(*storage, static_cast<size_t>(received)), &entry->key);
  }
}

const NativeDirectTransport::EndpointKeyCacheEntry* NativeDirectTransport::endpointKeyForSource(
    const sockaddr_storage& address, socklen_t length) {
  for (const EndpointKeyCacheEntry& entry : endpointKeyCache_) {
    if (entry.addrLen == length && std::memcmp(&entry.addr, &address, length) == 0) return &entry;
  }
  auto numeric = numericHostAndPort(reinterpret_cast<const sockaddr*>(&address), length);
  if (!numeric) return nullptr;
  if (endpointKeyCache_.size() >= kEndpointKeyCacheCapacity) endpointKeyCache_.erase(endpointKeyCache_.begin());
  EndpointKeyCacheEntry entry;
  std::memcpy(&entry.addr, &address, std::min<size_t>(length, sizeof entry.addr));
  entry.addrLen = length;
  entry.key = wire::EndpointKeyFormat::endpointKey(numeric->host, numeric->port);
  entry.host = std::move(numeric->host);
  entry.port = numeric->port;
  endpointKeyCache_.push_back(std::move(entry));
  return &endpointKeyCache_.back();
}

std::optional<NativeDirectTransport::NumericHostAndPort> NativeDirectTransport::numericHostAndPort(
    const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[32] = {};
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return std::nullopt;
  }
  const size_t serviceLength = ::strnlen(service, sizeof service);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(service, service + serviceLength, port);
  if (serviceLength == 0 || error != std::errc() || end != service + serviceLength || port > 0xFFFF) {
    return std::nullopt;
  }
  const auto* hostBytes = reinterpret_cast<const uint8_t*>(host);
  return NumericHostAndPort{wire::utf8Repaired({hostBytes, ::strnlen(host, sizeof host)}),
                            static_cast<uint16_t>(port)};
}

}  // namespace ardvex::transport
