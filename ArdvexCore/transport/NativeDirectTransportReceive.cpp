#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ArdvexCore/native/RealtimeWorkerThread.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

namespace ardvex::transport {

void NativeDirectTransport::startReceiveWorker(int fd) {
  stopReceiveWorker();
  // The work routine holds a plain pointer: the worker is stopped and joined
  // (teardown, destructor) before anything it reads goes away.
  auto worker = std::make_unique<native::RealtimeWorkerThread>(
      std::string(kReceiveThreadName), kReceiveBackstopPeriodNs, kReceiveFrameCount, fd, [this] { drainSocket(); });
  receiveStopRequested_.store(false, std::memory_order_release);
  worker->start();
  receiveWorker_ = std::move(worker);
}

void NativeDirectTransport::stopReceiveWorker() {
  if (receiveWorker_) {
    receiveStopRequested_.store(true, std::memory_order_release);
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
  // The teardown joins this thread before it closes the descriptor.
  const int fd = socket_.current();
  if (fd < 0) return;
  // Drains until the queue is empty (EAGAIN, or a read that filled fewer
  // places than it had), unless the thread is being stopped: what is left
  // then is the next socket's concern, or nobody's. One recvmmsg reads what
  // is queued into up to ReceiveBatch::kCapacity slots.
  while (!receiveStopRequested_.load(std::memory_order_acquire)) {
    const size_t places = receiveBatch_.fill();
    const int received = ::recvmmsg(fd, receiveBatch_.messages(), static_cast<unsigned>(places), 0, nullptr);
    if (received <= 0) {
      // Nothing more to read (EAGAIN), or an error.
      const int error = errno;
      receiveBatch_.releaseAll();
      if (received < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        status("Native UDP receive failed: errno " + std::to_string(error));
      }
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
      if (receiveStopRequested_.load(std::memory_order_acquire)) break;
      // A zero-length datagram carries nothing; its slot stays for the next read.
      if (receiveBatch_.length(i) == 0) continue;
      receiveDatagram(i);
    }
    // Fewer than there were places: the queue was empty when the call
    // returned. What came since keeps the socket readable, and the
    // level-triggered wait returns at once for it, so the read that would
    // only answer EAGAIN (one system call every wake-up) is left out.
    if (static_cast<size_t>(received) < places) break;
  }
  receiveBatch_.releaseAll();
}

void NativeDirectTransport::receiveDatagram(size_t place) {
  const size_t received = receiveBatch_.length(place);
  const EndpointKeyCacheEntry* entry =
      endpointKeyCache_.lookup(receiveBatch_.source(place), receiveBatch_.sourceLength(place));
  if (entry == nullptr) return;  // the slot stays in place

  bool isNew = false;
  bool heardOnly = false;
  bool announce = false;
  std::optional<std::string> evicted;
  // The demultiplexer takes the only reference: it may open a sealed frame
  // in place, and the slot returns to the pool when the last holder of
  // the bytes lets go.
  wire::DatagramBuffer datagram = wire::DatagramBuffer::adopt(*receiveBatch_.take(place), received);
  const bool probe = datagram.size() >= kProbePrefix.size() &&
                     std::memcmp(datagram.data(), kProbePrefix.data(), kProbePrefix.size()) == 0;
  {
    std::lock_guard guard(receiveStateLock_);
    const auto [record, inserted] = endpointStates_.try_emplace(entry->key);
    // A source is announced at its first datagram that is no probe.
    if (inserted || record->second.probesOnly) {
      record->second.probesOnly = probe;
      announce = !probe;
    }
    if (inserted) {
      isNew = true;
      record->second.serial = nextEndpointSerial_++;
      if (hasSecurityLocked(entry->key)) {
        // Secured by the owner before it first spoke: the owner's own,
        // never a stranger that the limit below may forget.
        rebuildDefaultTargetsLocked();
      } else {
        // A stranger is remembered, but only the 64 newest of them: a
        // scanning or spoofing sender must not grow our tables without end.
        record->second.heardOnly = true;
        heardOnlySources_.push_back(entry->key);
        if (heardOnlySources_.size() > kHeardOnlySourceLimit) {
          evicted = std::move(heardOnlySources_.front());
          heardOnlySources_.pop_front();
          forgetHeardOnlyLocked(*evicted);
        }
      }
    }
    heardOnly = record->second.heardOnly;
    counters_.addReceived(entry->key, static_cast<int64_t>(received));
  }
  if (evicted) {
    forgetPosixEndpoint(*evicted);
    evictedSources_.noteEvicted(*evicted, now());
  }
  if (isNew) posixEndpoint(entry->key);
  // Nor is each port of a flood announced again each time it returns.
  if (announce && (!heardOnly || !evictedSources_.evictedWithin(entry->key, now(), kEvictedSourceQuietSeconds))) {
    onConnectionEndpoint(entry->host, entry->port);
  }
  if (isNew) reportRouteIfChanged();

  demultiplex(std::move(datagram), &entry->key);
}

}  // namespace ardvex::transport
