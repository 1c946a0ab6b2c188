// Hostile latency probes. The format is canonical: a decoded probe re-encodes
// to exactly the input, timestamps bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "ArdvexCore/wire/NativeLatencyProbeMessage.h"

using namespace ardvex::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = NativeLatencyProbeMessage::decode(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  const auto encoded = message->encode();
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
