// Parity packet decoding: never reads past the input, the owning decode and
// the view agree, and what decodes re-encodes to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECParityPacket.h"

using ardvex::wire::ArdvexFECParityPacket;
using ardvex::wire::ArdvexFECParityPacketView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto packet = ArdvexFECParityPacket::decode(bytes);
  auto view = ArdvexFECParityPacketView::parse(bytes);
  if (packet.has_value() != view.has_value()) __builtin_trap();
  if (!packet) return 0;
  if (packet->k == 0 || packet->parityIndex >= packet->m) __builtin_trap();
  if (packet->manifest.size() != packet->k || packet->parityBlock.size() != packet->blockBytes) __builtin_trap();
  if (!(view->toPacket() == *packet)) __builtin_trap();
  const std::vector<uint8_t> encoded = packet->encode();
  if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  std::vector<uint8_t> again(view->encodedSize());
  if (view->encodeTo(again) != encoded.size() || again != encoded) __builtin_trap();
  return 0;
}
