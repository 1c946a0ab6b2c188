#include "ArdvexCore/transport/NativeDirectTransport.h"

#include <cassert>

#include "ArdvexCore/native/RealtimeWorkerThread.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

namespace ardvex::transport {

NativeDirectTransport::NativeDirectTransport() : NativeDirectTransport(NativeDirectTransportOptions{}) {}

NativeDirectTransport::NativeDirectTransport(NativeDirectTransportOptions options)
    : clock_(options.clock ? options.clock : Clock(&wire::NativeClock::monotonicSeconds)),
      options_(std::move(options)),
      configuration_(std::make_shared<const ListenConfiguration>()),
      defaultTargets_(std::make_shared<const std::vector<std::string>>()),
      resolverQueue_(std::make_unique<platform::DispatchQueue>(std::string(kQueueLabel) + ".Resolve")),
      queue_(std::make_unique<platform::DispatchQueue>(std::string(kQueueLabel))) {
  // Room for the largest datagram sealed, so that the sending thread never
  // grows these on its way.
  parityScratch_.reserve(kReceiveSlotBytes);
}

NativeDirectTransport::~NativeDirectTransport() {
  assert(!queue_->isCurrent() && "the transport is never destroyed on its own queue");
  destroying_.store(true, std::memory_order_release);
  metricsTimer_.reset();
  handshakeRetryTimer_.reset();
  queue_->sync([this] {
    closed_ = true;
    teardownOnQueue();
  });
  // Lookups still pending finish (their sends find the queue closed), then
  // anything queued after the teardown finds the queue closed and returns;
  // both threads are joined while every member is still alive.
  resolverQueue_.reset();
  queue_.reset();
  // A send racing with this destructor (an owner mistake) may have reopened
  // the socket: never leave it or its thread behind.
  std::lock_guard guard(socketLock_);
  stopReceiveWorker();
  closeSocketLocked();
}

void NativeDirectTransport::start(ListenConfiguration configuration) {
  assert(!queue_->isCurrent() && "start is never called on the transport queue");
  configuration.advertisedHosts = normalizedHosts(configuration.advertisedHosts);
  const uint16_t port = configuration.listenPort.value_or(0);
  {
    std::lock_guard guard(configLock_);
    configuration_ = std::make_shared<const ListenConfiguration>(std::move(configuration));
  }
  teardown(false);
  openSocket(port);
  startMetricsTimer();
  startHandshakeRetryTimer();
  routeReporter_.reportUnconditionally(BridgeRoute::checking);
}

void NativeDirectTransport::stop() {
  assert(!queue_->isCurrent() && "stop is never called on the transport queue");
  teardown(true);
}

void NativeDirectTransport::drainQueue() {
  assert(!queue_->isCurrent());
  queue_->sync([] {});
}

void NativeDirectTransport::teardown(bool notify) {
  // DispatchTimer::cancel from this thread lets a running tick finish; the
  // synchronous hop below waits for it.
  metricsTimer_.reset();
  handshakeRetryTimer_.reset();
  queue_->sync([this] { teardownOnQueue(); });
  if (notify) routeReporter_.reportUnconditionally(BridgeRoute::disconnected);
}

void NativeDirectTransport::teardownOnQueue() {
  handshakeAttemptCount_.clear();
  handshakeNextAttemptAt_.clear();
  {
    std::lock_guard guard(socketLock_);
    stopReceiveWorker();
    // The receive thread's own state is emptied while the socket lock still
    // keeps a send from reopening the socket: once it is released, a new
    // receive thread may be using these already.
    reportedPolicyDrops_.clear();
    replyBudget_.clear();
    evictedSources_.clear();
    // Waits for sends that hold the descriptor, so that its number is not
    // handed to another descriptor under them.
    closeSocketLocked();
  }
  {
    std::lock_guard guard(posixEndpointsLock_);
    posixAudioEndpoints_.clear();
  }
  {
    std::lock_guard guard(throttleLock_);
    throttledStatusReports_.clear();
  }
  // The sending thread empties its FEC groups itself when it sees this.
  fecTxGeneration_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard guard(receiveStateLock_);
  ++endpointTablesEpoch_;
  endpointStates_.clear();
  heardOnlySources_.clear();
  endpointEncryptionKeys_.clear();
  endpointAcceptKeys_.clear();
  endpointSendSessions_.clear();
  endpointAcceptSessions_.clear();
  retireCipherContextsLocked();
  for (const auto& [sessionID, next] : sendSequenceBySessionID_) retireSendSequenceLocked(sessionID, next);
  sendSequenceBySessionID_.clear();
  // replayWindowBySessionID_ stays: the windows outlive their sessions.
  decryptFailures_.clear();
  pathProbes_.clear();
  probeDepartures_.clear();
  counters_.rxBytesByEndpoint.clear();
  currentAudioEndpointByStream_.clear();
  endpointDestinationStreamIDs_.clear();
  acceptedDestinationStreamIDs_.clear();
  sealedOnlyStreamIDs_.clear();
  // encryptionRequired_ stays: an owner that restarts the transport while
  // its engine keeps sending must not have that audio leave in the clear
  // before the handshake installs new sessions.
  rebuildDefaultTargetsLocked();
}

void NativeDirectTransport::enqueue(std::function<void()> work) {
  queue_->async([this, work = std::move(work)] {
    if (!closed_) work();
  });
}

void NativeDirectTransport::reportRouteIfChanged() {
  routeReporter_.reportIfChanged([this] { return computeRoute(); });
}

std::shared_ptr<const ListenConfiguration> NativeDirectTransport::configurationSnapshot() const {
  std::lock_guard guard(configLock_);
  return configuration_;
}

ListenConfiguration NativeDirectTransport::configuration() const { return *configurationSnapshot(); }

std::optional<uint16_t> NativeDirectTransport::boundPort() const {
  if (!isSocketOpen()) return std::nullopt;
  return boundPort_.load(std::memory_order_acquire);
}

void NativeDirectTransport::runHandshakeRetryTick() {
  assert(!queue_->isCurrent());
  queue_->sync([this] { handshakeRetryTick(); });
}

void NativeDirectTransport::runMetricsTick() {
  assert(!queue_->isCurrent());
  queue_->sync([this] { metricsTick(); });
}

}  // namespace ardvex::transport
