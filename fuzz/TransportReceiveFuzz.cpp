// Hostile datagrams through a running transport's whole receive path (the
// receive thread, demultiplexing, frame opening, dispatch, FEC), on
// loopback. The first input byte picks the sender and the form:
//   0: the rest as it is, from a source with no security;
//   1: the rest as it is, from a source whose sessions are installed;
//   2: the rest sealed as a v2 frame from that source, so that arbitrary
//      plaintext reaches the dispatcher.
// After each input a marker datagram follows and is waited for, so every
// input has been handled before the next one is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/wire/NativeSecureFrame.h"

using namespace ardvex;
using namespace ardvex::transport;

namespace {

// STUN-shaped, so it reaches onSTUNResponse whatever the source's security.
constexpr std::array<uint8_t, 24> kMarker = {0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 'm', 'a', 'r', 'k',
                                             'e',  'r',  '!',  '!',  '!',  '!',  '!',  '!',  9,    9,    9,    9};

struct Sender {
  int fd = -1;
  uint16_t port = 0;
  Sender() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  void send(uint16_t to, std::span<const uint8_t> bytes) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
};

struct Harness {
  NativeDirectTransport transport;
  Sender plain;
  Sender secured;
  wire::NativeSecureSession session{platform::SymmetricKey(std::array<uint8_t, 32>{7}), 0x5EC};
  uint64_t sequence = 0;
  std::mutex mutex;
  std::condition_variable markerSeen;
  uint64_t markers = 0;

  Harness() {
    transport.onSTUNResponse = [this](std::span<const uint8_t> bytes) {
      if (!std::equal(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end())) return;
      {
        std::lock_guard guard(mutex);
        ++markers;
      }
      markerSeen.notify_all();
    };
    // Every callback set, so that every delivery path runs.
    transport.onPacket = [](const wire::NativeAudioPacket&) {};
    transport.onControlMessage = [](const wire::NativeControlMessage&) {};
    transport.onLevelMessage = [](const wire::NativeLevelMessage&) {};
    transport.onNACKMessage = [](const wire::NativeNACKMessage&, std::optional<std::string_view>) {};
    transport.onLatencyProbeResponse = [](uint32_t, double, double) {};
    ListenConfiguration listen;
    listen.bindHost = "127.0.0.1";
    transport.start(listen);
    transport.addRemoteCandidate("127.0.0.1", plain.port);
    transport.setEndpointSessions("127.0.0.1", secured.port, std::nullopt, {session});
    std::set<uint32_t> streams;
    for (uint32_t id = 1; id <= 8; ++id) streams.insert(id);
    transport.setAcceptedDestinationStreamIDs(streams);
    transport.drainQueue();
  }

  void deliver(const Sender& from, std::span<const uint8_t> bytes) {
    uint64_t target = 0;
    {
      std::lock_guard guard(mutex);
      target = markers + 1;
    }
    from.send(*transport.boundPort(), bytes);
    from.send(*transport.boundPort(), kMarker);
    std::unique_lock lock(mutex);
    if (!markerSeen.wait_for(lock, std::chrono::seconds(10), [&] { return markers >= target; })) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();  // lives for the process: its threads run until exit
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: harness->deliver(harness->plain, rest); break;
    case 1: harness->deliver(harness->secured, rest); break;
    default: {
      const auto frame = wire::NativeSecureFrame::sealSessionFrame(rest, harness->session, harness->sequence++);
      if (frame) harness->deliver(harness->secured, *frame);
      break;
    }
  }
  return 0;
}
