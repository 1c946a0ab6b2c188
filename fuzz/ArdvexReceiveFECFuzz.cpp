// Arbitrary wires and parity packets into one recovery instance with small
// limits (so ring and group eviction happen), rebuilt datagrams fed straight
// back in as the transport's dispatch does. Input, as a stream of commands:
//   0x00-0x7F  wire:   stream (1 byte, low 2 bits), member (8 bytes),
//                      length n (1 byte), n bytes
//   0x80-0xBF  parity: length n (2 bytes BE), n bytes of parity payload
//   0xC0-0xFF  time:   the clock moves on by (command & 0x3F) * 0.5 ms
// A rebuilt datagram is checked to fit the block of some group, i.e. never
// longer than 65533 bytes, and its bytes must stay readable while the
// nested ingest runs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECMemberID.h"
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"
#include "ArdvexCore/wire/ArdvexReceiveFEC.h"
#include "ArdvexCore/wire/ByteReader.h"

using namespace ardvex::wire;

namespace {

void feedBack(ArdvexReceiveFEC& fec, const ArdvexReceiveFEC::Result& result, double now, int depth) {
  for (const auto& r : result) {
    if (r.bytes.size() > 65533) __builtin_trap();
    uint32_t sum = 0;
    for (uint8_t b : r.bytes) sum += b;  // touches every byte under ASan
    (void)sum;
    if (depth < 4) {
      auto nested = fec.ingestWire(r.streamID, r.id, r.bytes, now);
      feedBack(fec, nested, now, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArdvexReceiveFEC fec(16, 4);
  ByteReader in(std::span<const uint8_t>(data, size));
  double now = 100.0;
  while (in.remaining() > 0) {
    const uint8_t command = in.u8();
    if (command < 0x80) {
      const uint32_t stream = in.u8() & 3;
      auto member = ArdvexFECMemberID::read(in.bytes(ArdvexFECMemberID::wireSize), 0);
      auto bytes = in.bytes(in.u8());
      if (!in.ok() || !member) break;
      auto result = fec.ingestWire(stream, *member, bytes, now);
      feedBack(fec, result, now, 0);
    } else if (command < 0xC0) {
      auto bytes = in.bytes(in.u16be());
      if (!in.ok()) break;
      auto packet = ArdvexFECParityPacketView::parse(bytes);
      if (!packet) continue;
      auto result = fec.ingestParity(*packet, now);
      feedBack(fec, result, now, 0);
    } else {
      now += (command & 0x3F) * 0.0005;
    }
    if (fec.groupCount() > 4 || fec.wireCount() > 16) __builtin_trap();
  }
  return 0;
}
