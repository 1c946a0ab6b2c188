#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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
  if (drainSocketReads(fd)) onReceiveDrained();
}

bool NativeDirectTransport::drainSocketReads(int fd) {
  bool readAny = false;
  const bool coalesced = receiveCoalesced_.load(std::memory_order_acquire);
  const bool stamped = receiveStamped_.load(std::memory_order_acquire);
  // Drains until the queue is empty (EAGAIN, or a read that filled fewer
  // places than it had), unless the thread is being stopped: what is left
  // then is the next socket's concern, or nobody's. One recvmmsg reads what
  // is queued into up to ReceiveBatch::kCapacity slots.
  while (!receiveStopRequested_.load(std::memory_order_acquire)) {
    const size_t places = receiveBatch_.fill(coalesced, stamped);
    const int received = ::recvmmsg(fd, receiveBatch_.messages(), static_cast<unsigned>(places), 0, nullptr);
    // Both clocks at one moment, to carry the batch's stamps into ours.
    timespec realtimeNow{};
    double readAt = 0;
    if (stamped && received > 0) {
      ::clock_gettime(CLOCK_REALTIME, &realtimeNow);
      readAt = now();
      batchReadAt_ = readAt;
    }
    if (received <= 0) {
      // Nothing more to read (EAGAIN), or an error.
      const int error = errno;
      receiveBatch_.releaseAll();
      batchReadAt_.reset();
      if (received < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        status("Native UDP receive failed: errno " + std::to_string(error));
      }
      return readAny;
    }
    readAny = true;
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
      if (receiveStopRequested_.load(std::memory_order_acquire)) break;
      // A zero-length datagram carries nothing; its slot stays for the next read.
      if (receiveBatch_.length(i) == 0) continue;
      receivedAt_.reset();
      if (stamped) {
        if (const std::optional<timespec> stamp = receiveBatch_.kernelStamp(i)) {
          receivedAt_ = receivedAtSeconds(*stamp, realtimeNow, readAt);
        }
      }
      receivePlace(i);
    }
    // Fewer than there were places: the queue was empty when the call
    // returned. What came since keeps the socket readable, and the
    // level-triggered wait returns at once for it, so the read that would
    // only answer EAGAIN (one system call every wake-up) is left out.
    if (static_cast<size_t>(received) < places) break;
  }
  receiveBatch_.releaseAll();
  receivedAt_.reset();
  batchReadAt_.reset();
  return readAny;
}

void NativeDirectTransport::receivePlace(size_t place) {
  EndpointKeyCacheEntry* entry =
      endpointKeyCache_.lookup(receiveBatch_.source(place), receiveBatch_.sourceLength(place));
  if (entry == nullptr) return;  // the slot stays in place

  const size_t length = receiveBatch_.length(place);
  const size_t segment = receiveBatch_.segmentSize(place);
  if (segment == 0) {
    // One datagram: the demultiplexer takes its slot as it is.
    receiveDatagram(*entry, *receiveBatch_.take(place), length);
    return;
  }
  // Several datagrams of one source in one read, all of `segment` bytes but
  // the last. Each goes on in a slot of its own, exactly as if it had been
  // read alone: a decoded packet may keep its slot, so datagrams cannot
  // share one. A sealed frame is opened from this read straight into its
  // slot; anything else is copied there. This read's slot stays in place
  // for the next read. A read the slot cut short keeps only its whole
  // datagrams.
  coalescedReads_.fetch_add(1, std::memory_order_relaxed);
  const uint8_t* bytes = receiveBatch_.bytes(place);
  const size_t usable = receiveBatch_.truncated(place) ? length - length % segment : length;
  if (usable == 0) return;
  // One source, so registered and counted once for the whole run (one lock
  // and one look-up of its record, not one per datagram), as its first
  // datagram that is no probe would have been.
  bool anyNonProbe = false;
  for (size_t offset = 0; offset < usable && !anyNonProbe; offset += segment) {
    anyNonProbe = !isProbe(std::span(bytes + offset, std::min(segment, usable - offset)));
  }
  registerReceived(*entry, usable, !anyNonProbe);
  for (size_t offset = 0; offset < usable; offset += segment) {
    if (receiveStopRequested_.load(std::memory_order_acquire)) return;
    const size_t size = std::min(segment, usable - offset);
    wire::DatagramStorage* storage = receivePool_.acquire();
    if (storage == nullptr) storage = receivePool_.makeTemporary();
    receivingSource_ = entry;
    demultiplexFrom(std::span(bytes + offset, size), *storage, entry->key);
    receivingSource_ = nullptr;
  }
}

bool NativeDirectTransport::isProbe(std::span<const uint8_t> datagram) {
  return datagram.size() >= kProbePrefix.size() &&
         std::memcmp(datagram.data(), kProbePrefix.data(), kProbePrefix.size()) == 0;
}

void NativeDirectTransport::receiveDatagram(EndpointKeyCacheEntry& source, wire::DatagramStorage& storage,
                                            size_t received) {
  // The demultiplexer takes the only reference: it may open a sealed frame
  // in place, and the slot returns to the pool when the last holder of
  // the bytes lets go.
  wire::DatagramBuffer datagram = wire::DatagramBuffer::adopt(storage, received);
  registerReceived(source, received, isProbe(datagram.bytes()));
  receivingSource_ = &source;
  demultiplex(std::move(datagram), &source.key);
  receivingSource_ = nullptr;
}

void NativeDirectTransport::registerReceived(EndpointKeyCacheEntry& source, size_t received, bool probe) {
  bool isNew = false;
  bool heardOnly = false;
  bool announce = false;
  std::optional<std::string> evicted;
  {
    std::lock_guard guard(receiveStateLock_);
    EndpointTableRefs& tables = source.tables;
    // The record found for an earlier datagram stands while nothing was
    // erased since; a source heard again after its record went (removed,
    // forgotten, torn down) is a new source again.
    bool inserted = false;
    if (tables.epoch != endpointTablesEpoch_) {
      const auto [found, added] = endpointStates_.try_emplace(source.key);
      tables.record = &found->second;
      tables.rxBytes = nullptr;
      tables.audioRxBytes = nullptr;
      tables.acceptSessions = nullptr;
      tables.decryptFailures = nullptr;
      inserted = added;
    }
    EndpointRecord& record = *tables.record;
    // A source is announced at its first datagram that is no probe.
    if (inserted || record.probesOnly) {
      record.probesOnly = probe;
      announce = !probe;
    }
    if (inserted) {
      isNew = true;
      record.serial = nextEndpointSerial_++;
      if (hasSecurityLocked(source.key)) {
        // Secured by the owner before it first spoke: the owner's own,
        // never a stranger that the limit below may forget.
        rebuildDefaultTargetsLocked();
      } else {
        // A stranger is remembered, but only the 64 newest of them: a
        // scanning or spoofing sender must not grow our tables without end.
        record.heardOnly = true;
        heardOnlySources_.push_back(source.key);
        if (heardOnlySources_.size() > kHeardOnlySourceLimit) {
          evicted = std::move(heardOnlySources_.front());
          heardOnlySources_.pop_front();
          forgetHeardOnlyLocked(*evicted);
        }
      }
    }
    heardOnly = record.heardOnly;
    // Forgetting the oldest stranger above erased another key's entries
    // only, but moved the epoch on: this source's are taken as of now.
    if (tables.rxBytes == nullptr) tables.rxBytes = &counters_.receivedEntry(source.key);
    tables.epoch = endpointTablesEpoch_;
    counters_.addReceived(*tables.rxBytes, static_cast<int64_t>(received));
  }
  if (evicted) {
    forgetPosixEndpoint(*evicted);
    evictedSources_.noteEvicted(*evicted, now());
  }
  if (isNew) posixEndpoint(source.key);
  // Nor is each port of a flood announced again each time it returns.
  if (announce && (!heardOnly || !evictedSources_.evictedWithin(source.key, now(), kEvictedSourceQuietSeconds))) {
    onConnectionEndpoint(source.host, source.port);
  }
  if (isNew) reportRouteIfChanged();
}

}  // namespace ardvex::transport
