/*
 * Creates the shared audio ring, publishes its address to the pump thread through base_ and hands
 * its descriptor to the broker over a local socket. start maps the memory on the control thread
 * and posts connect; from there the link is a state machine on the loop's thread, where connect,
 * handleReadable, linkFailed and scheduleRetry lead to one another. Audio does not wait for the
 * link: write and read work as soon as base_ is set. stop has teardown clear base_ on the link
 * thread and waits for that before it unmaps, so the pump must be idle by then.
 */
#include "ArdvexCore/devices/SharedAudioRingClient.h"

#include <sys/mman.h>

#include <cstring>
#include <future>

#include "ArdvexCore/devices/SharedAudioRingWriter.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/ipc/RuntimeDirectory.h"
#include "platform/ipc/SealedMemory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace ardvex::devices {

namespace ipc = platform::SeqPacketSocket;
using native::SharedAudioRingView;
using native::SharedRingDirection;
using native::SharedAudioRingLayout::kBytes;
using Level = platform::SystemLog::Level;

namespace {
constexpr const char* kLinkThreadLabel = "local.ardvex.virtualaudio.ipc.app";
}  // namespace

SharedAudioRingClient::Options SharedAudioRingClient::defaultOptions() {
  Options options;
  // Evaluated again on each connection attempt, not once at construction. The uid, retry delay and
  // log sink keep the defaults of Options.
  options.directory = [] {
    return platform::RuntimeDirectory::directoryFor(platform::RuntimeDirectory::current());
  };
  return options;
}

SharedAudioRingClient::SharedAudioRingClient(Options options) : options_(std::move(options)) {}

SharedAudioRingClient::~SharedAudioRingClient() {
  // stop comes first because its teardown runs on the loop and needs the link thread alive. The
  // join must precede the destruction of loop_, since the thread works on a raw pointer to it.
  stop();
  if (loop_) {
    loop_->stop();
    linkThread_.join();
  }
}

// A result of 0 means the ring is usable in this process; whether the broker was reached shows in
// linkState. A failed mmap leaves mapping_ null, so start can be called again.
int SharedAudioRingClient::start() {
  if (mapping_ != nullptr) return 0;
  // A sealed memfd can be handed on; when none can be made the ring still
  // works locally (anonymous shared memory) and the hello goes without it.
  platform::SealedMemory::Created memory = platform::SealedMemory::create("ardvex-ring", kBytes);
  void* address = memory.fd ? ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.fd.get(), 0)
                            : ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    log(Level::error, "ARDVEX_TRANSPORT: mmap failed");
    return -1;
  }
  mapping_ = static_cast<std::byte*>(address);
  memory_ = std::move(memory.fd);
  // Ring and reader are set up before the address is published: the release store of base_ pairs
  // with the acquire loads in write and read, so the pump cannot see a ring that is not
  // initialised yet.
  SharedAudioRingView(mapping_).initialise();
  reader_.resetAll();
  base_.store(mapping_, std::memory_order_release);

  // Loop and thread outlive stop; a later start only posts another connect to them.
  if (!loop_) {
    loop_ = std::make_unique<platform::EventLoop>();
    linkThread_ = std::thread([loop = loop_.get()] {
      platform::setCurrentThreadName(kLinkThreadLabel);
      loop->run();
    });
  }
  loop_->post([this] { connect(); });
  return 0;
}

// The underrun count stays readable after a stop, until the next start clears it. A second stop,
// such as the destructor's, finds mapping_ null and unmaps nothing.
void SharedAudioRingClient::stop() {
  reader_.resetPosition();
  if (loop_) {
    std::promise<void> done;
    loop_->post([this, &done] {
      teardown();
      done.set_value();
    });
    // Once this returns, base_ is null and the pending retry is cancelled, which has to hold
    // before munmap.
    done.get_future().wait();
  } else {
    connected_.store(false, std::memory_order_release);
    base_.store(nullptr, std::memory_order_release);
  }
  if (mapping_ != nullptr) {
    ::munmap(mapping_, kBytes);
    mapping_ = nullptr;
  }
  memory_.reset();
}

// Link thread. A retry that fires after a stop finds no mapping and ends here.
void SharedAudioRingClient::connect() {
  retry_.reset();
  if (base_.load(std::memory_order_acquire) == nullptr || connection_) return;

  std::string directory = options_.directory();
  platform::RuntimeDirectory::Check pin = platform::RuntimeDirectory::check(directory, options_.uid);
  if (pin.status == platform::RuntimeDirectory::Status::missing) {
    reportLinkFailure("ARDVEX_TRANSPORT: broker connection NULL");
    scheduleRetry();
    return;
  }
  // A directory that exists but fails the check sets no timer, and start returns early while the
  // ring is mapped, so only a stop followed by a start tries again.
  if (!pin.ok()) {
    reportLinkFailure("ARDVEX_TRANSPORT: failed to pin broker socket directory (" + pin.reason + ") — aborting");
    setLinkState(LinkState::givenUp);
    return;
  }
  ipc::SocketResult socket = ipc::connectTo(platform::RuntimeDirectory::socketPathIn(directory));
  if (!socket.fd) {
    reportLinkFailure("ARDVEX_TRANSPORT: broker connection NULL");
    scheduleRetry();
    return;
  }
  std::optional<uid_t> listenerUid = ipc::peerUid(socket.fd.get());
  // When the peer's uid cannot be read the optional is empty and compares unequal to any uid, so
  // the listener is refused like one with a foreign uid.
  if (listenerUid != options_.uid) {
    std::string who = listenerUid ? "uid " + std::to_string(*listenerUid) : std::string("an unknown uid");
    reportLinkFailure("ARDVEX_TRANSPORT: failed to pin broker (listener runs as " + who + ") — aborting");
    setLinkState(LinkState::givenUp);
    return;
  }
  connection_ = std::move(socket.fd);
  // Watched before the hello is sent, because a failed send goes to linkFailed, which unwatches
  // this descriptor.
  loop_->watch(connection_.get(), [this](uint32_t) { handleReadable(); });

  platform::IpcMessage hello;
  hello.set("appHello", 1);
  if (memory_) {
    hello.set("ring", 1);
  } else {
    log(Level::error, "ARDVEX_TRANSPORT: shared memory object NULL");
  }
  if (int error = ipc::send(connection_.get(), hello, memory_ ? memory_.get() : -1); error != 0) {
    linkFailed(std::strerror(error));
    return;
  }
  // Connected means that the hello went out; the broker's answer shows only as
  // LinkState::acknowledged.
  connected_.store(true, std::memory_order_release);
  lastLinkFailure_.clear();
  log(Level::debug, "ARDVEX_TRANSPORT: started (shm sent to broker)");
  setLinkState(LinkState::helloSent);
}

// Link thread.
void SharedAudioRingClient::handleReadable() {
  // Drains the socket until it would block, so messages that queued up are handled in one wake-up.
  while (connection_) {
    ipc::Received received = ipc::receive(connection_.get());
    switch (received.status) {
      case ipc::Received::Status::wouldBlock:
        return;
      case ipc::Received::Status::message: {
        connected_.store(true, std::memory_order_release);
        int64_t ack = received.message.integer("appAck").value_or(0);
        log(Level::debug, "ARDVEX_TRANSPORT: broker appAck=" + std::to_string(ack));
        setLinkState(LinkState::acknowledged);
        break;
      }
      case ipc::Received::Status::malformed:
        break;  // not a message: ignored, as anything that is neither one nor an error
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

// Link thread: the broker went away or broke the protocol. The next
// connection sends a fresh hello with the same ring.
void SharedAudioRingClient::linkFailed(const std::string& description) {
  reportLinkFailure("ARDVEX_TRANSPORT: broker error " + (description.empty() ? std::string("?") : description));
  connected_.store(false, std::memory_order_release);
  // Unwatch while connection_ still holds the descriptor: after the reset there is no number left
  // to give the loop.
  loop_->unwatch(connection_.get());
  connection_.reset();
  scheduleRetry();
}

void SharedAudioRingClient::scheduleRetry() {
  // The id is kept so that teardown can cancel the timer; connect drops it once it has fired.
  retry_ = loop_->after(options_.retryDelay, [this] { connect(); });
  setLinkState(LinkState::waitingToRetry);
}

// Link thread.
void SharedAudioRingClient::teardown() {
  connected_.store(false, std::memory_order_release);
  base_.store(nullptr, std::memory_order_release);
  if (retry_) {
    loop_->cancel(*retry_);
    retry_.reset();
  }
  if (connection_) {
    loop_->unwatch(connection_.get());
    connection_.reset();
  }
  // Forgetting the last failure lets the next start log it again, even if the text is the same.
  lastLinkFailure_.clear();
  setLinkState(LinkState::stopped);
}

// The state is stored first, so a callback that asks linkState sees the new value. The callback
// runs on the link thread and must not call stop, which waits for that thread.
void SharedAudioRingClient::setLinkState(LinkState state) {
  linkState_.store(state, std::memory_order_release);
  if (options_.onLinkStateChanged) options_.onLinkStateChanged(state);
}

// A failed mmap is logged from the control thread and link events from the link thread, so the
// sink has to accept calls from both.
void SharedAudioRingClient::log(Level level, const std::string& text) const {
  if (options_.log) options_.log(level, text);
}

// The text itself is the key. A missing directory and a failed connect both report "broker
// connection NULL", so five such retries in a row, in any mix, log one line; after a hello has
// been sent the same text is logged again.
void SharedAudioRingClient::reportLinkFailure(const std::string& text) {
  if (text == lastLinkFailure_) return;
  lastLinkFailure_ = text;
  log(Level::error, text);
}

uint32_t SharedAudioRingClient::write(const float* frames, uint32_t frameCount, uint32_t channelCount,
                                      uint32_t sampleRate) noexcept {
  // base_ is loaded once and used for the whole call. The null check covers a stopped client, but
  // not a stop during the copy: that is why the pump has to be idle first.
  std::byte* base = base_.load(std::memory_order_acquire);
  if (base == nullptr) return 0;
  return SharedAudioRingWriter::write(SharedAudioRingView(base), SharedRingDirection::appToDriver, frames,
                                      frameCount, channelCount, sampleRate);
}

uint32_t SharedAudioRingClient::read(float* frames, uint32_t frameCount, uint32_t channelCount) noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  if (base == nullptr) return 0;
  return reader_.read(SharedAudioRingView(base), frames, frameCount, channelCount);
}

// The acquire load pairs with the writer's release store: a caller that sees index N also sees the
// frames before N.
uint64_t SharedAudioRingClient::driverWriteIndex() const noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  return base ? SharedAudioRingView(base).writeIndex(SharedRingDirection::driverToApp).load(std::memory_order_acquire)
              : 0;
}

uint32_t SharedAudioRingClient::driverBufferFrames() const noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  return base ? SharedAudioRingView(base).driverBufferFrames().load(std::memory_order_relaxed) : 0;
}

// With 0 in the driver's word and 44100 stored by write, the result is 44100; once the driver
// reports 48000, that wins.
uint32_t SharedAudioRingClient::sampleRate() const noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  if (base == nullptr) return 0;
  SharedAudioRingView ring(base);
  uint32_t driverRate = ring.sampleRate(SharedRingDirection::driverToApp).load(std::memory_order_relaxed);
  return driverRate != 0 ? driverRate
                         : ring.sampleRate(SharedRingDirection::appToDriver).load(std::memory_order_relaxed);
}

uint64_t SharedAudioRingClient::driverReadIndex() const noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  return base ? SharedAudioRingView(base).readIndex(SharedRingDirection::appToDriver).load(std::memory_order_acquire)
              : 0;
}

uint64_t SharedAudioRingClient::appWriteIndex() const noexcept {
  std::byte* base = base_.load(std::memory_order_acquire);
  return base ? SharedAudioRingView(base).writeIndex(SharedRingDirection::appToDriver).load(std::memory_order_acquire)
              : 0;
}

}  // namespace ardvex::devices
