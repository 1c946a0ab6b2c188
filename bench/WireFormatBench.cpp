// Per-datagram cost of the wire formats on the receive and send paths. The
// budget is 1 us for every encode or decode of a full-size datagram. The
// counter "per_datagram" is the time for one datagram (a block benchmark
// divides by the datagrams of the block).
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/DatagramBuffer.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "ArdvexCore/wire/NativeLatencyProbeMessage.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"
#include "ArdvexCore/wire/NativeNACKMessage.h"

namespace {

using namespace ardvex;
using namespace ardvex::wire;

// A block is 128 * 480 = 61,440 samples. Both values feed chunkedBlock, so changing either changes
// how many datagrams an iteration covers.
constexpr int64_t kChannels = 128;
constexpr int64_t kBlockFrames = 480;  // 10 ms at 48 kHz

// The rate flag multiplies the value by the iteration count and divides by the elapsed time, and
// kInvert turns datagrams per second into seconds per datagram. A pass over 240 datagrams that
// takes 120 us therefore shows as 500 ns. The argument must be the number of datagrams in one pass
// of the loop, not in the whole run.
void perDatagram(benchmark::State& state, double datagramsPerIteration) {
  state.counters["per_datagram"] =
      benchmark::Counter(datagramsPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Only the sequence number varies between calls; the other fields are fixed so that runs compare.
ArdvexPacketHeader audioHeader(uint32_t sequence) {
  ArdvexPacketHeader h;
  h.packetType = PacketType::audio;
  h.status = PacketStatus{PacketStatus::partial, PacketStatus::active};
  h.timestampMillis = 123456789;
  h.sourceIndex = 7;
  h.destinationIndex = 9;
  h.sampleRate = 48000;
  h.sequenceNumber = sequence;
  return h;
}

// The packets one 128-channel block becomes when each payload must fit the
// 1103-byte budget: all channels in each packet, as many frames as fit.
std::vector<NativeAudioPacket> chunkedBlock(Codec codec, int64_t bytesPerSample) {
  // The loop below advances by this count, so it must be above zero. At 3 bytes a sample one frame
  // is 384 bytes, so 2 frames fit the budget and the block becomes 240 packets; at 2 bytes it is 4
  // frames and 120 packets.
  const int64_t frames = ArdvexPCMPacketChunkPolicy::framesPerPacket(kChannels, bytesPerSample);
  std::vector<NativeAudioPacket> packets;
  std::vector<float> samples(static_cast<size_t>(frames * kChannels));
  for (int64_t offset = 0; offset < kBlockFrames; offset += frames) {
    // A sine within ±0.5 gives the encoder varied samples inside full scale; the offset shifts it
    // from packet to packet.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i + offset));
    NativeAudioPacket::Fields f;
    f.streamID = 7;
    f.sequenceNumber = static_cast<uint32_t>(packets.size());
    f.timestamp = 1000.0;
    f.codec = codec;
    f.sampleRate = 48000;
    // The frame count describes the whole block, while the offset and payload count place this
    // packet in it: the second pcm24 packet carries 2 of 480 frames, starting at frame 2.
    f.frameCount = kBlockFrames;
    f.frameOffset = offset;
    f.payloadFrameCount = std::min(frames, kBlockFrames - offset);
    f.payloadChannelCount = kChannels;
    f.samples = samples;
    packets.emplace_back(f);
  }
  return packets;
}

// Packs each packet as it would arrive, with the packet header first and the audio packet appended
// to the same bytes. The header carries the payload's length, so encodedByteCount is asked before
// anything is encoded.
std::vector<DatagramBuffer> datagramsOf(const std::vector<NativeAudioPacket>& packets) {
  std::vector<DatagramBuffer> datagrams;
  for (const auto& p : packets) {
    std::vector<uint8_t> bytes;
    ArdvexPacket::appendHeader(audioHeader(p.sequenceNumber()), p.encodedByteCount(), bytes);
    p.encodeInto(bytes);
    datagrams.push_back(DatagramBuffer::copyOf(bytes));
  }
  return datagrams;
}

void BM_HeaderEncode(benchmark::State& state) {
  // Allocated once, outside the timed loop, so that the figure holds no allocation for the buffer.
  std::vector<uint8_t> datagram(1452);
  uint32_t sequence = 0;
  for (auto _ : state) {
    // The new sequence number makes each pass write a different header. The payload length is only
    // a number here: no payload is encoded.
    ArdvexPacket::writeHeader(audioHeader(sequence++), 1103 + 32, datagram, 0);
    benchmark::DoNotOptimize(datagram.data());
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_HeaderEncode);

void BM_HeaderParse(benchmark::State& state) {
  // Sized to what the header will state: 36 bytes of header plus a payload of 32 + 1103 = 1135
  // makes 1171.
  std::vector<uint8_t> datagram(36 + 32 + 1103);
  ArdvexPacket::writeHeader(audioHeader(1), 32 + 1103, datagram, 0);
  for (auto _ : state) {
    auto view = ArdvexPacketView::parse(datagram);
    benchmark::DoNotOptimize(view);
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_HeaderParse);

// One whole datagram (header + audio header + samples) per packet, into the
// caller's buffer.
void BM_AudioBlockEncode(benchmark::State& state, Codec codec, int64_t bytesPerSample) {
  const auto packets = chunkedBlock(codec, bytesPerSample);
  std::vector<uint8_t> datagram(1452);
  for (auto _ : state) {
    for (const auto& p : packets) {
      ArdvexPacket::writeHeader(audioHeader(p.sequenceNumber()), p.encodedByteCount(), datagram, 0);
      // The payload goes straight after the header in the same buffer, which each packet
      // overwrites in turn.
      benchmark::DoNotOptimize(p.encodeTo(std::span<uint8_t>(datagram).subspan(ArdvexPacket::headerSize)));
    }
  }
  perDatagram(state, static_cast<double>(packets.size()));
  state.counters["datagrams_per_block"] = static_cast<double>(packets.size());
  // The first packet can speak for all of them because 480 frames divide evenly by 2 and by 4,
  // leaving no shorter last packet.
  state.counters["datagram_bytes"] = static_cast<double>(ArdvexPacket::headerSize + packets[0].encodedByteCount());
}
// The last argument must match the codec's sample width, since it alone decides how many frames
// chunkedBlock puts in a packet.
BENCHMARK_CAPTURE(BM_AudioBlockEncode, pcm24_128ch, Codec::pcm24, 3);
BENCHMARK_CAPTURE(BM_AudioBlockEncode, pcm16_128ch, Codec::pcm16, 2);
BENCHMARK_CAPTURE(BM_AudioBlockEncode, float_128ch, Codec::pcm, 4);

// Header parse and audio decode of every datagram of the block, as the
// receive thread does; the packet is released at once, so its sample buffer
// goes back to the pool (the steady state).
void BM_AudioBlockDecode(benchmark::State& state, Codec codec, int64_t bytesPerSample) {
  // Chunking and encoding happen before the loop, so only the parse and the decode are timed.
  const auto datagrams = datagramsOf(chunkedBlock(codec, bytesPerSample));
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      const auto view = ArdvexPacketView::parse(d.bytes());
      auto packet = NativeAudioPacket::decode(d, view->payloadRange);
      benchmark::DoNotOptimize(packet);
    }
  }
  perDatagram(state, static_cast<double>(datagrams.size()));
}
BENCHMARK_CAPTURE(BM_AudioBlockDecode, pcm24_128ch, Codec::pcm24, 3);
BENCHMARK_CAPTURE(BM_AudioBlockDecode, pcm16_128ch, Codec::pcm16, 2);
BENCHMARK_CAPTURE(BM_AudioBlockDecode, float_128ch, Codec::pcm, 4);

void BM_OpusDecode(benchmark::State& state) {
  // 8 channels of 120-byte Opus frames: a typical full Opus datagram.
  std::vector<uint8_t> data(8 * 120, 0x5A);
  std::vector<ByteRange> ranges;
  // Ranges are half open and adjoin: channel 1 is bytes 120 to 240, and channel 7 ends at 960, the
  // size of the data.
  for (uint32_t i = 0; i < 8; ++i) ranges.push_back({i * 120, (i + 1) * 120});
  NativeAudioPacket::Fields f;
  f.codec = Codec::opus;
  f.frameCount = 480;
  f.payloadChannelCount = 8;
  f.opusBlobRanges = ranges;
  f.opusPayloadData = DatagramBuffer::copyOf(data);
  // Encoded without the packet header, so decode takes the whole buffer and no header parse is in
  // the figure, unlike BM_AudioBlockDecode.
  const DatagramBuffer datagram = DatagramBuffer::copyOf(NativeAudioPacket(f).encode());
  for (auto _ : state) {
    auto packet = NativeAudioPacket::decode(datagram);
    benchmark::DoNotOptimize(packet);
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_OpusDecode);

void BM_LevelEncode(benchmark::State& state) {
  std::vector<float> levels(128, 0.25f);
  // The message is built once; the loop times only its encoding into a buffer of the fixed size.
  const NativeLevelMessage m(7, 1, 48000, levels);
  std::vector<uint8_t> out(NativeLevelMessage::byteCount);
  for (auto _ : state) benchmark::DoNotOptimize(m.encodeTo(out));
  perDatagram(state, 1);
}
BENCHMARK(BM_LevelEncode);

void BM_LevelDecode(benchmark::State& state) {
  std::vector<float> levels(128, 0.25f);
  const auto bytes = NativeLevelMessage(7, 1, 48000, levels).encode();
  for (auto _ : state) {
    auto m = NativeLevelMessage::decode(bytes);
    benchmark::DoNotOptimize(m);
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_LevelDecode);

// A report of 128 consecutive sequence numbers that crosses the 32-bit wrap: entry 63 is
// 0xFFFFFFFF, entry 64 is 0 and the last is 63. The unsigned addition wraps by definition.
NativeNACKMessage fullReport() {
  NativeNACKMessage m{7, {}};
  for (uint32_t i = 0; i < 128; ++i) m.missingSequences.push_back(0xFFFFFFC0u + i);
  return m;
}

void BM_LossReportEncode(benchmark::State& state) {
  const NativeNACKMessage m = fullReport();
  // The size depends on how many numbers are listed, so it is taken from the message itself.
  std::vector<uint8_t> out(m.encodedByteCount());
  for (auto _ : state) benchmark::DoNotOptimize(m.encodeTo(out));
  perDatagram(state, 1);
}
BENCHMARK(BM_LossReportEncode);

void BM_LossReportDecode(benchmark::State& state) {
  const auto bytes = fullReport().encode();
  for (auto _ : state) {
    auto m = NativeNACKMessage::decode(bytes);
    benchmark::DoNotOptimize(m);
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_LossReportDecode);

// One pass encodes and then decodes the same buffer, so the figure is the sum of both steps for
// one message.
void BM_ProbeRoundTrip(benchmark::State& state) {
  const NativeLatencyProbeMessage m{NativeLatencyProbeMessage::Kind::response, 12.5, 13.25};
  std::vector<uint8_t> out(NativeLatencyProbeMessage::byteCount);
  for (auto _ : state) {
    m.encodeTo(out);
    auto back = NativeLatencyProbeMessage::decode(out);
    benchmark::DoNotOptimize(back);
  }
  perDatagram(state, 1);
}
BENCHMARK(BM_ProbeRoundTrip);

}  // namespace
