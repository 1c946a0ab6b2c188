// Hostile level payloads. A decoded message re-encodes to the input, except
// that a received sample rate of 0 is sent as 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "ArdvexCore/wire/NativeLevelMessage.h"

using namespace ardvex::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto message = NativeLevelMessage::decode(bytes);
  if (!message) return 0;
  if (size != NativeLevelMessage::byteCount) std::abort();
  auto encoded = message->encode();
  if (message->sampleRate == 0) {
    if (encoded[9] != 1 || encoded[10] || encoded[11] || encoded[12]) std::abort();
    encoded[9] = 0;
  }
  if (!std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
