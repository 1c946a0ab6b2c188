// Hostile audio payloads, decoded both from a shared datagram buffer (the
// receive path) and from plain bytes. A decoded packet re-encodes to a packet
// that decodes to itself (encoding is canonical after one normalisation), and
// to the very input bytes whenever the input was already canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "ArdvexCore/wire/DatagramBuffer.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"

using namespace ardvex::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const DatagramBuffer shared = DatagramBuffer::copyOf(bytes);
  // Also decode a range that is not at offset 0, as behind a datagram header.
  const size_t lower = size > 0 ? data[0] % 8 : 0;
  (void)NativeAudioPacket::decode(shared, lower, size);

  const auto packet = NativeAudioPacket::decode(shared);
  const auto plain = NativeAudioPacket::decode(bytes);
  if (packet.has_value() != plain.has_value()) std::abort();
  if (!packet) return 0;
  if (!(*packet == *plain)) {
    // Only a NaN timestamp or sample may compare unequal to itself.
    bool hasNaN = packet->timestamp() != packet->timestamp();
    for (float s : packet->audioSamples().samples()) hasNaN |= s != s;
    if (!hasNaN) std::abort();
  }
  (void)packet->activityMask();
  (void)packet->headerStatus();
  for (int64_t i = -1; i <= packet->payloadChannelCount(); ++i) {
    const auto blob = packet->opusBlob(i);
    if (blob && static_cast<int64_t>(blob->size()) != packet->opusBlobLength(i)) std::abort();
  }

  const auto encoded = packet->encode();
  if (static_cast<int64_t>(encoded.size()) != packet->encodedByteCount()) std::abort();
  const auto again = NativeAudioPacket::decode(DatagramBuffer::copyOf(encoded));
  if (!again) std::abort();
  if (again->encode() != encoded) std::abort();

  // The wire form is canonical except where normalisation or the integer
  // formats fold values: a zero sample rate (sent as 1), a channel offset of
  // 128 or a frame offset in a block shorter than two frames (both clamped),
  // PCM16 -32768 (read as -1.0, sent as -32767) and PCM24 -8388607 (read as
  // -1.0, sent as -8388608).
  if (std::equal(encoded.begin(), encoded.end(), data, data + size)) return 0;
  const auto u16 = [&](size_t at) { return static_cast<unsigned>(data[at] | data[at + 1] << 8); };
  bool folds = (data[24] | data[25] | data[26] | data[27]) == 0 || u16(2) != packet->channelOffset() ||
               u16(28) != packet->frameOffset();
  const std::span<const uint8_t> payload = bytes.subspan(NativeAudioPacket::headerSize);
  if (packet->codec() == ardvex::Codec::pcm16) {
    for (size_t i = 0; i + 1 < payload.size(); i += 2) folds |= payload[i] == 0x00 && payload[i + 1] == 0x80;
  }
  if (packet->codec() == ardvex::Codec::pcm24) {
    for (size_t i = 0; i + 2 < payload.size(); i += 3) {
      folds |= payload[i] == 0x01 && payload[i + 1] == 0x00 && payload[i + 2] == 0x80;
    }
  }
  if (!folds) std::abort();
  return 0;
}
