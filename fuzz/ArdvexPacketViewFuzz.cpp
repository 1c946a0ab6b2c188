// Hostile datagrams against the header parser. Whatever parses must re-encode
// to the same bytes: the header has a single canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

using namespace ardvex::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto view = ArdvexPacketView::parse(bytes);
  const auto packet = ArdvexPacket::parse(bytes);
  if (view.has_value() != packet.has_value()) std::abort();
  if (!view) return 0;
  if (view->payloadRange.lower != 36 || view->payloadRange.upper != size) std::abort();
  if (!ArdvexPacketView::hasHeaderMagic(bytes)) std::abort();
  const auto again = packet->encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
