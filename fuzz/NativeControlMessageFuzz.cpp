// Control message decoding of arbitrary payloads, format 3 and format 2,
// whole and as a range of a larger buffer. Whatever decodes must encode
// again into a format-3 message that decodes, and a format-3 transcript
// must be the start of the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ArdvexCore/wire/NativeControlMessage.h"

using ardvex::wire::NativeControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto message = NativeControlMessage::decode(bytes);
  if (size > 2) {
    // The same bytes inside a buffer, one byte in from each side.
    auto inner = NativeControlMessage::decode(bytes, 1, static_cast<int64_t>(size) - 1);
    (void)inner;
  }
  if (!message) return 0;
  if (const auto& transcript = message->authenticationTranscript()) {
    if (data[0] != 3 || transcript->size() > size || !std::equal(transcript->begin(), transcript->end(), data)) {
      __builtin_trap();
    }
  }
  (void)message->verifyPassword("");
  (void)message->verifyPassword("pw");
  auto again = NativeControlMessage::decode(message->encode());
  if (!again) __builtin_trap();
  if (again->streamID != message->streamID || again->isDisconnect != message->isDisconnect ||
      again->fecProfile != message->fecProfile || again->backupPort != message->backupPort) {
    __builtin_trap();
  }
  return 0;
}
