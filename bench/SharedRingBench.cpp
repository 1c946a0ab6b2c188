// The shared ring's copy loops and the broker's hand-off round trip.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/mman.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/SharedAudioRingReader.h"
#include "ArdvexCore/devices/SharedAudioRingWriter.h"
#include "broker/Broker.h"
#include "broker/BrokerListener.h"
#include "platform/ipc/SealedMemory.h"
#include "platform/ipc/SeqPacketSocket.h"

namespace {

using namespace ardvex;
using native::SharedAudioRingLayout::kBytes;
using native::SharedRingDirection;

// One block of 128 channels x 256 frames written by the device and read by
// the application.
void BM_RingWriteRead128x256(benchmark::State& state) {
  // One process maps the ring and plays both ends, so the figure holds the copy loops with no IPC.
  void* address = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  native::SharedAudioRingView ring(static_cast<std::byte*>(address));
  ring.initialise();
  devices::SharedAudioRingReader reader;
  std::vector<float> in(256 * 128, 0.5f), out(256 * 128);
  // Runs before anything is written, so the first timed read is not the reader's first call.
  reader.read(ring, out.data(), 1, 128);  // primed
  for (auto _ : state) {
    devices::SharedAudioRingWriter::write(ring, SharedRingDirection::driverToApp, in.data(), 256, 128, 48000);
    reader.read(ring, out.data(), 256, 128);
    benchmark::DoNotOptimize(out.data());
  }
  // An item is a frame, not a sample: each iteration counts 256, though 256 x 128 = 32768 floats
  // go in and come out.
  state.SetItemsProcessed(state.iterations() * 256);
  ::munmap(address, kBytes);
}
BENCHMARK(BM_RingWriteRead128x256);

platform::SeqPacketSocket::Received waitFor(int fd) {
  pollfd wait{fd, POLLIN, 0};
  ::poll(&wait, 1, 5000);
  return platform::SeqPacketSocket::receive(fd);
}

// The application sends a ring; the time until both its acknowledgement and
// the device's pong have arrived. The broker runs on its own thread.
void BM_BrokerHandOffRoundTrip(benchmark::State& state) {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/ardvex-bench-XXXXXX";
  std::string temp = ::mkdtemp(pattern);
  broker::BrokerListener::Result listener = broker::BrokerListener::bindInDirectory(temp + "/ardvex");
  platform::EventLoop loop;
  broker::Broker::Options options;
  options.uid = ::getuid();
  // The ring created below is exactly kBytes long, so it just meets this minimum.
  options.minRingBytes = kBytes;
  auto brokerInstance = std::make_unique<broker::Broker>(loop, std::move(listener.fd), options);
  std::thread brokerThread([&loop] { loop.run(); });

  auto app = platform::SeqPacketSocket::connectTo(listener.path).fd;
  auto driver = platform::SeqPacketSocket::connectTo(listener.path).fd;
  platform::SeqPacketSocket::send(driver.get(), platform::IpcMessage().set("driverHello", 1));
  platform::UniqueFd ring = platform::SealedMemory::create("ardvex-ring", kBytes).fd;
  platform::IpcMessage hello;
  hello.set("appHello", 1).set("ring", 1);
  for (auto _ : state) {
    // ring.get() only lends the descriptor; the UniqueFd keeps it open, so every iteration sends
    // the same ring.
    platform::SeqPacketSocket::send(app.get(), hello, ring.get());
    // The order of the two waits does not matter: a pong that arrives first stays queued on the
    // driver's socket.
    waitFor(app.get());
    benchmark::DoNotOptimize(waitFor(driver.get()).descriptors.size());
  }
  // The loop must have ended and its thread joined before the broker is destroyed, since that
  // thread runs the broker's work.
  loop.stop();
  brokerThread.join();
  brokerInstance.reset();
  std::filesystem::remove_all(temp);
}
// Wall time, because this thread sleeps in poll while the broker's thread works, which its own CPU
// time would leave out.
BENCHMARK(BM_BrokerHandOffRoundTrip)->UseRealTime();

}  // namespace
