// Hostile loss reports. The format is canonical: a decoded report re-encodes
// to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "ArdvexCore/wire/NativeNACKMessage.h"

using namespace ardvex::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = NativeNACKMessage::decode(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  if (message->missingSequences.size() > NativeNACKMessage::maxSequences) std::abort();
  const auto encoded = message->encode();
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
