/*
 * Pins the audio packet's wire form and the rules around it. A packet starts as a Fields value,
 * which the constructor clamps into range; encode writes a 32-byte little-endian header followed
 * by samples channel by channel or length-prefixed Opus blobs, and decode reverses that or refuses
 * the input. Decoded PCM samples live in pooled storage shared between copies, while an Opus
 * packet holds on to the received datagram and refers to ranges in it. The later tests check
 * sample conversion against slow, per-sample rules and count allocations.
 */
#include "ArdvexCore/wire/NativeAudioPacket.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"
#include "ArdvexCore/policies/ArdvexPCMSampleCodecPolicy.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 32-byte audio header of the golden packets below, field by field.
Bytes audioHeader(uint8_t codec, uint16_t channelOffset, uint16_t frameCount, uint16_t channels, uint16_t frameOffset,
                  uint16_t frames) {
  return {
      0x01,                                            // format version
      codec,                                           // codec wire code
      uint8_t(channelOffset), uint8_t(channelOffset >> 8),  // channel offset
      0x04, 0x03, 0x02, 0x01,                          // stream ID 0x01020304
      0xFF, 0xFF, 0xFF, 0xFF,                          // sequence number 0xFFFFFFFF
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // timestamp 1.5 (0x3FF8000000000000)
      uint8_t(frameCount), uint8_t(frameCount >> 8),   // frame count
      uint8_t(channels), uint8_t(channels >> 8),       // payload channel count
      0x80, 0xBB, 0x00, 0x00,                          // sample rate 48000
      uint8_t(frameOffset), uint8_t(frameOffset >> 8), // frame offset
      uint8_t(frames), uint8_t(frames >> 8),           // payload frame count
  };
}

// These values repeat the constants inside audioHeader: stream ID, sequence number, timestamp and
// rate. The two must change together, or the golden comparisons fail. The fields that give the
// payload its shape are left to the caller.
NativeAudioPacket::Fields baseFields(Codec codec) {
  NativeAudioPacket::Fields f;
  f.streamID = 0x01020304;
  f.sequenceNumber = 0xFFFFFFFF;
  f.timestamp = 1.5;
  f.codec = codec;
  f.sampleRate = 48000;
  return f;
}

// pcm16: 2 channels x 3 frames at channel 5, frames 4 ..< 7 of a 10-frame block.
NativeAudioPacket pcm16Packet() {
  // Samples are grouped by channel: three frames of the first channel, then three of the second.
  const float samples[] = {1.0f, -1.0f, 0.5f, /* channel 6 */ -0.5f, 0.0f, -2.0f};
  auto f = baseFields(Codec::pcm16);
  f.frameCount = 10, f.frameOffset = 4, f.payloadFrameCount = 3, f.channelOffset = 5, f.payloadChannelCount = 2;
  // The field is a view of the local array, which is gone after the return. The packet must
  // therefore take its own copy while it is being constructed.
  f.samples = samples;
  return NativeAudioPacket(f);
}
// 2 channels * 3 frames * 2 bytes after the 32-byte header make 44 bytes. Scaling by 32767 on both
// sides of zero keeps the range symmetric, so the encoder turns -1.0 and below into -32767.
const Bytes kPcm16Bytes = concat({audioHeader(4, 5, 10, 2, 4, 3),
                                  {
                                      0xFF, 0x7F,  // 1.0  -> 32767
                                      0x01, 0x80,  // -1.0 -> -32767, not -32768
                                      0x00, 0x40,  // 0.5  -> 16383.5 rounds away from zero to 16384
                                      0x00, 0xC0,  // -0.5 -> -16384
                                      0x00, 0x00,  // 0.0
                                      0x01, 0x80,  // -2.0 clips to -32767
                                  }});

// pcm24: 1 channel x 4 frames, a whole 4-frame block.
NativeAudioPacket pcm24Packet() {
  const float samples[] = {1.0f, -1.0f, -1e-7f, 0.25f};
  auto f = baseFields(Codec::pcm24);
  f.frameCount = 4, f.payloadChannelCount = 1;
  f.samples = samples;
  return NativeAudioPacket(f);
}
// Unlike PCM16, full scale is not symmetric here. -1.0 times 8388607 would be -8388607, but the
// wire value is -8388608; the decoder makes up for it by clipping at -1.
const Bytes kPcm24Bytes = concat({audioHeader(5, 0, 4, 1, 0, 4),
                                  {
                                      0xFF, 0xFF, 0x7F,  // 1.0   -> 0x7FFFFF
                                      0x00, 0x00, 0x80,  // -1.0  -> 0x800000 (-8388608)
                                      0xFF, 0xFF, 0xFF,  // -1e-7 -> -0.84 rounds to -1
                                      0x00, 0x00, 0x20,  // 0.25  -> 2097151.75 rounds to 0x200000
                                  }});

// pcm (float32): 1 channel x 2 frames.
NativeAudioPacket floatPacket() {
  const float samples[] = {0.5f, -0.0f};
  auto f = baseFields(Codec::pcm);
  f.frameCount = 2, f.payloadChannelCount = 1;
  f.samples = samples;
  return NativeAudioPacket(f);
}
const Bytes kFloatBytes = concat({audioHeader(1, 0, 2, 1, 0, 2),
                                  {
                                      0x00, 0x00, 0x00, 0x3F,  // 0.5 as IEEE bits
                                      0x00, 0x00, 0x00, 0x80,  // -0.0 keeps its sign bit
                                  }});

// Opus: 3 channels at channel 10, blobs of 0, 5 and 0 bytes.
NativeAudioPacket opusPacket() {
  const Bytes data = {'x', 'x', 'H', 'E', 'L', 'L', 'O', 'y'};
  // Ranges are half-open offsets into the data, so {2, 7} selects the five letters. The filler
  // bytes around them belong to no range and must not reach the wire.
  const ByteRange ranges[] = {{0, 0}, {2, 7}, {8, 8}};
  auto f = baseFields(Codec::opus);
  f.frameCount = 480, f.channelOffset = 10, f.payloadChannelCount = 3;
  f.opusBlobRanges = ranges;
  f.opusPayloadData = DatagramBuffer::copyOf(data);
  return NativeAudioPacket(f);
}
// 32 header bytes, then 2 + 7 + 2, make 43. An empty blob still costs its two length bytes.
const Bytes kOpusBytes = concat({audioHeader(3, 10, 480, 3, 0, 480),
                                 {
                                     0x00, 0x00,                     // channel 11: empty blob
                                     0x05, 0x00, 'H', 'E', 'L', 'L', 'O',  // channel 12: 5 bytes
                                     0x00, 0x00,                     // channel 13: empty blob
                                 }});

struct Golden {
  const char* name;
  // A function rather than a stored packet, so that each use builds a fresh one.
  NativeAudioPacket (*make)();
  const Bytes* bytes;
};
const Golden kGoldens[] = {{"pcm16", pcm16Packet, &kPcm16Bytes},
                           {"pcm24", pcm24Packet, &kPcm24Bytes},
                           {"pcm", floatPacket, &kFloatBytes},
                           {"opus", opusPacket, &kOpusBytes}};

TEST(NativeAudioPacketTest, EncodesGoldenBytes) {
  for (const auto& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const NativeAudioPacket p = g.make();
    EXPECT_EQ(p.encode(), *g.bytes);
    EXPECT_EQ(p.encodedByteCount(), static_cast<int64_t>(g.bytes->size()));

    // Three spare bytes show that encodeTo returns the number of bytes written, not the size of
    // the buffer.
    Bytes out(g.bytes->size() + 3, 0xEE);
    ASSERT_EQ(p.encodeTo(out), g.bytes->size());
    EXPECT_TRUE(std::equal(g.bytes->begin(), g.bytes->end(), out.begin()));
    // One byte too few must return 0 and leave the buffer as it was, with no partial packet in it.
    Bytes tooSmall(g.bytes->size() - 1, 0xEE);
    EXPECT_EQ(p.encodeTo(tooSmall), 0u);
    EXPECT_EQ(tooSmall, Bytes(g.bytes->size() - 1, 0xEE));
  }
}

TEST(NativeAudioPacketTest, DecodesGoldenBytes) {
  const auto pcm16 = NativeAudioPacket::decode(std::span<const uint8_t>(kPcm16Bytes));
  ASSERT_TRUE(pcm16);
  EXPECT_EQ(pcm16->streamID(), 0x01020304u);
  EXPECT_EQ(pcm16->sequenceNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(pcm16->timestamp(), 1.5);
  EXPECT_EQ(pcm16->sampleRate(), 48000);
  EXPECT_EQ(pcm16->frameCount(), 10);
  EXPECT_EQ(pcm16->frameOffset(), 4);
  EXPECT_EQ(pcm16->payloadFrameCount(), 3);
  EXPECT_EQ(pcm16->channelOffset(), 5);
  EXPECT_EQ(pcm16->payloadChannelCount(), 2);
  EXPECT_FALSE(pcm16->voiceMode() || pcm16->fecMode() || pcm16->sampleRateMismatch());
  // The rate is taken as read, unsigned: no floor of 1, no sign.
  for (const auto& [bytes, rate] : {std::pair<Bytes, int64_t>{{0, 0, 0, 0}, 0}, {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}}) {
    Bytes patched = kPcm16Bytes;
    // The sample rate sits at offset 24, after 1 + 1 + 2 + 4 + 4 + 8 + 2 + 2 bytes of earlier
    // fields.
    std::copy(bytes.begin(), bytes.end(), patched.begin() + 24);
    const auto got = NativeAudioPacket::decode(std::span<const uint8_t>(patched));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sampleRate(), rate);
  }
  // Half scale does not return as exactly 0.5: it was rounded to 16384 on the wire, and 16384 /
  // 32767 is slightly more. The -2.0 was clipped when encoded and returns as -1.
  EXPECT_EQ(pcm16->audioSamples().toVector(),
            (std::vector<float>{1.0f, -1.0f, 16384.0f / 32767.0f, -16384.0f / 32767.0f, 0.0f, -1.0f}));

  const auto pcm24 = NativeAudioPacket::decode(std::span<const uint8_t>(kPcm24Bytes));
  ASSERT_TRUE(pcm24);
  EXPECT_EQ(pcm24->audioSamples().toVector(),
            (std::vector<float>{1.0f, -1.0f, -1.0f / 8388607.0f, 2097152.0f / 8388607.0f}));

  const auto pcm = NativeAudioPacket::decode(std::span<const uint8_t>(kFloatBytes));
  ASSERT_TRUE(pcm);
  // Compares bits because -0.0 == 0.0 holds for floats, so a lost sign would otherwise go
  // unnoticed.
  EXPECT_EQ(std::bit_cast<uint32_t>(pcm->audioSamples()[1]), 0x80000000u);
  EXPECT_EQ(*pcm, floatPacket());

  const auto opus = NativeAudioPacket::decode(std::span<const uint8_t>(kOpusBytes));
  ASSERT_TRUE(opus);
  // Ranges index the decoded buffer: blobs start after each 2-byte length.
  EXPECT_EQ(std::vector<ByteRange>(opus->opusBlobRanges().begin(), opus->opusBlobRanges().end()),
            (std::vector<ByteRange>{{34, 34}, {36, 41}, {43, 43}}));
  // The index counts payload channels from 0, whatever the channel offset. Outside 0 to 2 the
  // length is 0, and withOpusBlob gives an empty result without a value from the callback.
  EXPECT_EQ(opus->opusBlobLength(1), 5);
  EXPECT_EQ(opus->opusBlobLength(3), 0);
  EXPECT_EQ(opus->opusBlobLength(-1), 0);
  EXPECT_EQ(opus->withOpusBlob(1, [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }),
            "HELLO");
  EXPECT_FALSE(opus->withOpusBlob(3, [](std::span<const uint8_t>) { return 0; }));
  EXPECT_TRUE(opus->audioSamples().isEmpty());
  EXPECT_EQ(opus->encode(), kOpusBytes);
}

TEST(NativeAudioPacketTest, RejectsMalformedPayloads) {
  std::vector<std::pair<std::string, Bytes>> cases;
  for (const auto& g : kGoldens) {
    // Each proper prefix, from no bytes to one short of the whole, must be refused, and so must
    // one extra byte. The payload has to end exactly where the header and blob lengths say.
    for (size_t n = 0; n < g.bytes->size(); ++n) {
      cases.emplace_back(std::string(g.name) + " prefix " + std::to_string(n),
                         Bytes(g.bytes->begin(), g.bytes->begin() + static_cast<long>(n)));
    }
    cases.emplace_back(std::string(g.name) + " trailing byte", concat({*g.bytes, {0}}));
  }
  // Takes the bytes by value, so patching a case leaves the shared golden arrays alone.
  auto with = [](Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes[at++] = v;
    return bytes;
  };
  const Bytes zeros56(56, 0);
  cases.emplace_back("version 2", with(kPcm16Bytes, 0, {2}));
  cases.emplace_back("version 0", with(kPcm16Bytes, 0, {0}));
  cases.emplace_back("codec 0", with(kPcm16Bytes, 1, {0}));
  cases.emplace_back("codec 6", with(kPcm16Bytes, 1, {6}));
  cases.emplace_back("pcm16 one byte short", Bytes(kPcm16Bytes.begin(), kPcm16Bytes.end() - 1));
  // 100 + 29 = 129 goes one past the 128-channel limit. The 58 zero bytes are 29 empty blobs, so
  // nothing but the channel range is wrong with the packet.
  cases.emplace_back("129 channels", concat({audioHeader(3, 100, 480, 29, 0, 480), Bytes(58, 0)}));
  // Offset 5 plus 6 frames is 11, one more than the block's 10.
  cases.emplace_back("frames past block", concat({audioHeader(3, 0, 10, 0, 5, 6)}));
  // Offset 34 holds the length of the second blob, after the header and the first empty blob.
  // Claiming 6 bytes instead of 5 eats into the third blob's length field, so that field can no
  // longer be read whole.
  cases.emplace_back("opus blob past end", with(kOpusBytes, 34, {0x06, 0x00}));
  cases.emplace_back("opus blob length 0xFFFF", with(kOpusBytes, 34, {0xFF, 0xFF}));
  cases.emplace_back("opus empty packet with a byte", concat({audioHeader(3, 0, 480, 0, 0, 480), {0}}));
  // A header whose sample count would need 8 MSamples must not reach the pool.
  cases.emplace_back("huge pcm claim", audioHeader(1, 0, 65535, 128, 0, 65535));
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Both entry points are tried, the plain span and the reference-counted buffer, since they
    // must refuse the same input.
    EXPECT_FALSE(NativeAudioPacket::decode(std::span<const uint8_t>(bytes)));
    EXPECT_FALSE(NativeAudioPacket::decode(DatagramBuffer::copyOf(bytes)));
  }
}

TEST(NativeAudioPacketTest, AcceptsBoundaryShapes) {
  // These sit just inside the limits: 100 + 28 = 128 channels, and frames 5 + 5 = 10 of 10. A
  // packet without channels is a bare header. Offset 128 is accepted when no channels follow, but
  // is clamped to 127.
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t channelOffset;
    int64_t channels;
  } cases[] = {
      {"opus, no channels", audioHeader(3, 0, 480, 0, 0, 480), 0, 0},
      {"28 channels at 100", concat({audioHeader(3, 100, 480, 28, 0, 480), Bytes(56, 0)}), 100, 28},
      {"offset 128, no channels", audioHeader(3, 128, 480, 0, 0, 480), 127, 0},
      {"frames 5..<10 of 10", concat({audioHeader(4, 0, 10, 1, 5, 5), Bytes(10, 0)}), 0, 1},
      {"pcm without samples", audioHeader(5, 0, 0, 0, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = NativeAudioPacket::decode(std::span<const uint8_t>(c.bytes));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->channelOffset(), c.channelOffset);
    EXPECT_EQ(p->payloadChannelCount(), c.channels);
  }
}

TEST(NativeAudioPacketTest, DecodesARangeOfALargerBufferInItsIndices) {
  // The audio packet behind a 36-byte datagram header, decoded in place.
  const Bytes datagram = concat({Bytes(36, 0xAA), kOpusBytes, {0xBB}});
  const DatagramBuffer buffer = DatagramBuffer::copyOf(datagram);
  const auto p = NativeAudioPacket::decode(buffer, 36, 36 + kOpusBytes.size());
  ASSERT_TRUE(p);
  // The ranges count from the start of the whole buffer, not of the packet: the blob that is {36,
  // 41} in a packet on its own moves by 36 to {72, 77}.
  EXPECT_EQ(p->opusBlobRanges()[1], (ByteRange{72, 77}));
  // No copy: the packet refers to the received bytes themselves.
  EXPECT_EQ(p->opusPayloadData().data(), buffer.data());
  // One reference is the test's own and the other is the packet's.
  EXPECT_EQ(buffer.useCount(), 2u);

  // A start behind the end, an end past the buffer, and a range that takes in the byte after the
  // packet are each refused.
  EXPECT_FALSE(NativeAudioPacket::decode(buffer, 37, 36));
  EXPECT_FALSE(NativeAudioPacket::decode(buffer, 36, datagram.size() + 1));
  EXPECT_FALSE(NativeAudioPacket::decode(buffer, 36, datagram.size()));  // trailing 0xBB
}

// A pool slot stand-in that records when its bytes come back.
class TrackedStorage final : public DatagramStorage {
 public:
  // The array has no initialiser, so the bytes copied in the constructor body stay. The input must
  // fit in 256 bytes; the Opus golden packet used here has 43.
  explicit TrackedStorage(Bytes bytes) : DatagramStorage(bytes_, sizeof bytes_) {
    std::copy(bytes.begin(), bytes.end(), bytes_);
  }
  ~TrackedStorage() override = default;
  int releases = 0;

 private:
  void release() noexcept override { ++releases; }
  uint8_t bytes_[256];
};

TEST(NativeAudioPacketTest, OpusPacketKeepsTheReceivedBytesAlive) {
  // Declared before the packets, so it is destroyed after them. A holder that outlived the slot
  // would call release on a dead object.
  TrackedStorage slot(kOpusBytes);
  std::optional<NativeAudioPacket> packet;
  {
    const DatagramBuffer received = DatagramBuffer::adopt(slot, kOpusBytes.size());
    packet = NativeAudioPacket::decode(received);
    ASSERT_TRUE(packet);
  }
  EXPECT_EQ(slot.releases, 0);  // the receive path has let go; the packet still holds the slot
  const NativeAudioPacket copy = *packet;
  // Dropping the first packet leaves the copy as a holder, so the slot must stay out and the blob
  // must still be readable.
  packet.reset();
  EXPECT_EQ(slot.releases, 0);
  EXPECT_EQ(copy.opusBlob(1)->size(), 5u);
  EXPECT_EQ((*copy.opusBlob(1))[0], 'H');
  {
    const NativeAudioPacket last = std::move(const_cast<NativeAudioPacket&>(copy));
  }
  EXPECT_EQ(slot.releases, 1);
}

TEST(NativeAudioPacketTest, ConstructionNormalises) {
  {
    auto f = baseFields(Codec::pcm);
    // A negative channel offset becomes 0 and 200 channels become 128. No samples are given, so
    // the packet fills in 128 * 4 = 512 of them.
    f.frameCount = 4, f.channelOffset = -3, f.payloadChannelCount = 200;
    const NativeAudioPacket p(f);
    EXPECT_EQ(p.channelOffset(), 0);
    EXPECT_EQ(p.payloadChannelCount(), 128);
    EXPECT_EQ(p.payloadFrameCount(), 4);  // defaults to the rest of the block
    EXPECT_EQ(p.audioSamples().count(), 512);
  }
  {
    // The shape decides the sample count, here 2 channels * 2 frames = 4. Two given samples are
    // followed by zeros, and six are cut after the fourth.
    const float short2[] = {0.1f, 0.2f};
    auto f = baseFields(Codec::pcm);
    f.frameCount = 2, f.payloadChannelCount = 2, f.samples = short2;
    EXPECT_EQ(NativeAudioPacket(f).audioSamples().toVector(), (std::vector<float>{0.1f, 0.2f, 0.0f, 0.0f}));
    const float long6[] = {1, 2, 3, 4, 5, 6};
    f.samples = long6;
    EXPECT_EQ(NativeAudioPacket(f).audioSamples().toVector(), (std::vector<float>{1, 2, 3, 4}));
  }
  {
    auto f = baseFields(Codec::pcm16);
    // The frame offset is clamped first and the frame count is then limited to what remains. In a
    // block of one frame, offset 5 becomes 0 and 9 frames become 1.
    f.frameCount = 1, f.frameOffset = 5, f.payloadFrameCount = 9, f.payloadChannelCount = 1;
    f.channelOffset = 130;
    const NativeAudioPacket p(f);
    EXPECT_EQ(p.frameOffset(), 0);
    EXPECT_EQ(p.payloadFrameCount(), 1);
    EXPECT_EQ(p.channelOffset(), 127);
    // Offset 12 in a block of 10 becomes 9, the last frame, and leaves room for one frame.
    f.frameCount = 10, f.frameOffset = 12, f.payloadFrameCount = std::nullopt;
    const NativeAudioPacket q(f);
    EXPECT_EQ(q.frameOffset(), 9);
    EXPECT_EQ(q.payloadFrameCount(), 1);
  }
  {
    // Given samples of the exact size are kept, not copied.
    auto samples = NativeAudioSamples::initCopying(std::vector<float>{0.5f, 0.25f}, 2);
    auto f = baseFields(Codec::pcm24);
    f.frameCount = 2, f.payloadChannelCount = 1, f.audioSamples = samples;
    // Comparing storage rather than values proves that the buffer is shared.
    EXPECT_EQ(NativeAudioPacket(f).audioSamples().storage(), samples.storage());
    // An Opus packet carries blobs, so PCM samples passed along with it are dropped.
    f.codec = Codec::opus;
    EXPECT_TRUE(NativeAudioPacket(f).audioSamples().isEmpty());
  }
  {
    auto f = baseFields(Codec::pcm);
    f.sampleRate = 0, f.frameCount = 0, f.payloadChannelCount = 1;
    const Bytes bytes = NativeAudioPacket(f).encode();
    EXPECT_EQ(ArdvexPacket::readUInt32(24, bytes), 1u);  // a rate of 0 is written as 1
    // A negative rate is raised to 1 too, instead of wrapping to a huge unsigned value. This floor
    // applies to writing alone: decode accepts a rate of 0 as it stands.
    f.sampleRate = -44100;
    EXPECT_EQ(ArdvexPacket::readUInt32(24, NativeAudioPacket(f).encode()), 1u);
  }
}

TEST(NativeAudioPacketTest, OpusRangesAreKeptOnlyWhenTheyFitTheData) {
  const DatagramBuffer data = DatagramBuffer::copyOf(Bytes{1, 2, 3, 4});
  struct Case {
    const char* name;
    // Ranges and data are kept or dropped together. One range too few, missing data, a range past
    // the end or a reversed one discards the whole set, including ranges that were fine on their
    // own.
    std::vector<ByteRange> ranges;
    bool withData;
    int64_t channels;
    bool kept;
  } cases[] = {
      {"matching", {{0, 2}, {2, 4}}, true, 2, true},
      {"one range short", {{0, 2}}, true, 2, false},
      {"no data", {{0, 2}, {2, 4}}, false, 2, false},
      {"range past the data", {{0, 2}, {2, 5}}, true, 2, false},
      {"reversed range", {{3, 1}, {2, 4}}, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = baseFields(Codec::opus);
    f.frameCount = 120, f.payloadChannelCount = c.channels, f.opusBlobRanges = c.ranges;
    if (c.withData) f.opusPayloadData = data;
    const NativeAudioPacket p(f);
    EXPECT_EQ(p.opusBlobRanges().size(), c.kept ? c.ranges.size() : 0u);
    EXPECT_EQ(static_cast<bool>(p.opusPayloadData()), c.kept);
    // Dropped blobs still cost their two length bytes per channel.
    EXPECT_EQ(p.encode().size(), 32u + 2 * 2 + (c.kept ? 4 : 0));
  }
}

TEST(NativeAudioPacketTest, ActivityMask) {
  auto f = baseFields(Codec::pcm);
  f.frameCount = 3, f.channelOffset = 4, f.payloadChannelCount = 3;
  // Mask channels count from 1, so with offset 4 the second payload channel is 4 + 1 + 1 = 6. Its
  // one non-zero sample is negative, which shows that the magnitude is what counts.
  const float quiet[] = {0, 0, 0, /* channel 6 */ 0, -0.0002f, 0, /* channel 7 */ 0, 0, 0};
  f.samples = quiet;
  EXPECT_EQ(NativeAudioPacket(f).activityMask(), ChannelActivityMask::fromChannels({6}));
  // A magnitude of 0.0001 is still silence.
  const float threshold[] = {0, 0, 0, 0, 0.0001f, 0, 0, 0, 0};
  f.samples = threshold;
  EXPECT_TRUE(NativeAudioPacket(f).activityMask().isEmpty());
  // The override replaces the mask the samples would give; it is not merged with it.
  f.activityOverride = ChannelActivityMask::fromChannels({1, 2});
  EXPECT_EQ(NativeAudioPacket(f).activityMask(), ChannelActivityMask::fromChannels({1, 2}));

  // For Opus a non-empty blob marks a channel active. Only the middle blob has bytes, at offset
  // 10, hence channel 12.
  EXPECT_EQ(opusPacket().activityMask(), ChannelActivityMask::fromChannels({12}));
}

TEST(NativeAudioPacketTest, HeaderStatusFollowsTheShape) {
  // Read as bits, sound sets 0x80 and a payload that covers part of the block sets 0x08. The two
  // rows whose part reaches the end, frames 2 to 3 and channels 64 to 127, add 0x10. The voice
  // codec gives 0x04 by itself, but with fec set it gives 0x02 alone, while the voiceMode flag
  // keeps its bit next to fec: 0x06.
  struct Case {
    const char* name;
    Codec codec;
    int64_t channelOffset, channels, frameOffset, frames;
    bool voice, fec, loud;
    uint8_t status;
  } cases[] = {
      {"whole block, silent", Codec::pcm, 0, 128, 0, 4, false, false, false, 0x00},
      {"whole block, loud", Codec::pcm, 0, 128, 0, 4, false, false, true, 0x80},
      {"first half of the frames", Codec::pcm, 0, 128, 0, 2, false, false, false, 0x08},
      {"last half of the frames", Codec::pcm, 0, 128, 2, 2, false, false, false, 0x18},
      {"channel slice", Codec::pcm24, 64, 64, 0, 4, false, false, false, 0x18},
      {"voice codec", Codec::voice, 0, 128, 0, 4, false, false, false, 0x04},
      {"voice codec with fec", Codec::voice, 0, 128, 0, 4, false, true, false, 0x02},
      {"voice mode and fec", Codec::pcm, 0, 128, 0, 4, true, true, false, 0x06},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = baseFields(c.codec);
    std::vector<float> samples(static_cast<size_t>(c.channels * c.frames), c.loud ? 0.5f : 0.0f);
    f.frameCount = 4, f.channelOffset = c.channelOffset, f.payloadChannelCount = c.channels;
    f.frameOffset = c.frameOffset, f.payloadFrameCount = c.frames, f.samples = samples;
    f.voiceMode = c.voice, f.fecMode = c.fec;
    EXPECT_EQ(NativeAudioPacket(f).headerStatus().rawValue, c.status);
  }
}

TEST(NativeAudioPacketTest, RoundTripsKeepSamplesWithinOneQuantisationStep) {
  std::vector<float> ramp;
  // 64 evenly spaced values: i = 0 gives -1 and i = 63 gives -1 + 63 / 31.5 = 1, so both ends of
  // the scale are covered.
  for (int i = 0; i < 64; ++i) ramp.push_back(-1.0f + static_cast<float>(i) / 31.5f);
  ramp.push_back(std::nanf(""));  // has no integer form; must encode as 0, not stop
  struct Case {
    Codec codec;
    float step;
  } cases[] = {{Codec::pcm, 0}, {Codec::voice, 0}, {Codec::pcm16, 1 / 32767.0f}, {Codec::pcm24, 1 / 8388607.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.codec));
    auto f = baseFields(c.codec);
    f.frameCount = 65, f.payloadChannelCount = 1, f.samples = ramp;
    const NativeAudioPacket sent(f);
    const auto got = NativeAudioPacket::decode(DatagramBuffer::copyOf(sent.encode()));
    ASSERT_TRUE(got);
    // Rounding to the nearest code is off by at most half a step. For the two float codecs the
    // step is 0, which demands exact equality.
    for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(got->audioSamples()[static_cast<int64_t>(i)], ramp[i], c.step / 2);
    if (c.step == 0) {
      // The float codecs carry the NaN through unchanged in kind; the integer codecs turn it into
      // silence.
      EXPECT_TRUE(std::isnan(got->audioSamples()[64]));
    } else {
      EXPECT_EQ(got->audioSamples()[64], 0.0f);
    }
  }
}

// The packet codec converts samples in bulk; its output must be the sample
// policy's, sample by sample, on the values where a shortcut would slip:
// clip edges, halfway points, NaN, infinities, denormals, and a sweep of
// bit patterns over the whole float range.
std::vector<float> awkwardSamples() {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f,
                           std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::nanf(""), -std::nanf(""), std::numeric_limits<float>::denorm_min(), 1e-7f, -1e-7f};
  // k + 0.5 over the scale lands about halfway between two PCM16 codes, and its neighbour towards
  // zero lies just on the near side. A converter that rounds differently from the policy gives
  // itself away on one of the two.
  for (int k = -32768; k < 32768; ++k) {
    xs.push_back((static_cast<float>(k) + 0.5f) / 32767.0f);
    xs.push_back(std::nextafter((static_cast<float>(k) + 0.5f) / 32767.0f, 0.0f));
  }
  for (int k = -8388608; k < 8388608; k += 4097) xs.push_back((static_cast<float>(k) + 0.5f) / 8388607.0f);
  // The counter is 64 bits wide because a 32-bit one could not exceed the limit and the loop would
  // not end. The odd stride makes the low bits vary as well as the sign, exponent and upper
  // fraction.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 8191) xs.push_back(std::bit_cast<float>(uint32_t(bits)));
  return xs;
}

TEST(NativeAudioPacketTest, IntegerSamplesFollowTheSampleCodecPolicy) {
  const std::vector<float> xs = awkwardSamples();
  for (Codec codec : {Codec::pcm16, Codec::pcm24}) {
    SCOPED_TRACE(rawValue(codec));
    const size_t width = codec == Codec::pcm16 ? 2 : 3;
    size_t mismatches = 0;
    // The frame count is a 16-bit field, so the roughly 660,000 samples are sent in packets of
    // 60000, below the limit of 65535.
    for (size_t start = 0; start < xs.size(); start += 60000) {
      const size_t n = std::min<size_t>(60000, xs.size() - start);
      auto f = baseFields(codec);
      f.frameCount = static_cast<uint16_t>(n), f.payloadChannelCount = 1;
      f.samples = std::span<const float>(xs).subspan(start, n);
      const Bytes bytes = NativeAudioPacket(f).encode();
      ASSERT_EQ(bytes.size(), 32 + width * n);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* b = bytes.data() + 32 + width * i;
        const float x = xs[start + i];
        // PCM16 is compared as a signed number. The PCM24 bytes are joined without extending the
        // sign, so the policy's value has to be the plain 24-bit pattern: -1 is 0xFFFFFF.
        const bool same = codec == Codec::pcm16
                              ? static_cast<int16_t>(b[0] | b[1] << 8) == ArdvexPCMSampleCodecPolicy::int16Sample(x)
                              : (uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16) ==
                                    ArdvexPCMSampleCodecPolicy::int24Sample(x);
        // Counts each mismatch but describes just the first four, so a broken converter does not
        // flood the log.
        if (!same && ++mismatches < 5) ADD_FAILURE() << "sample bits " << std::bit_cast<uint32_t>(x);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(NativeAudioPacketTest, EveryIntegerSampleDecodesToItsQuotient) {
  // All 65536 PCM16 values, and PCM24 values in a stride plus both ends.
  struct Case {
    Codec codec;
    std::vector<int32_t> values;
    float scale;
  };
  Case pcm16{Codec::pcm16, {}, 32767.0f};
  // The counter is wider than the samples, so it can step past 32767 and end the loop.
  for (int32_t v = -32768; v < 32768; ++v) pcm16.values.push_back(v);
  // The extremes and the values around zero are listed by hand, because a stride of 997 from the
  // bottom need not land on them.
  Case pcm24{Codec::pcm24, {-8388608, -8388607, -8388606, -1, 0, 1, 8388606, 8388607}, 8388607.0f};
  for (int32_t v = -8388608; v < 8388608; v += 997) pcm24.values.push_back(v);
  for (const Case& c : {pcm16, pcm24}) {
    SCOPED_TRACE(rawValue(c.codec));
    const size_t width = c.codec == Codec::pcm16 ? 2 : 3;
    for (size_t start = 0; start < c.values.size(); start += 60000) {
      const size_t n = std::min<size_t>(60000, c.values.size() - start);
      Bytes bytes = audioHeader(wireCode(c.codec), 0, static_cast<uint16_t>(n), 1, 0, static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) {
        const auto u = static_cast<uint32_t>(c.values[start + i]);
        // Writes the low bytes of the two's complement value, lowest first. Shifting the unsigned
        // copy keeps negative values well defined: -1 becomes FF FF for PCM16.
        for (size_t k = 0; k < width; ++k) bytes.push_back(static_cast<uint8_t>(u >> (8 * k)));
      }
      const auto p = NativeAudioPacket::decode(std::span<const uint8_t>(bytes));
      ASSERT_TRUE(p);
      for (size_t i = 0; i < n; ++i) {
        // The lowest code has no positive twin: -32768 / 32767 is slightly below -1, and the
        // decoder must clip it to -1.
        const float expected = std::max(static_cast<float>(c.values[start + i]) / c.scale, -1.0f);
        ASSERT_EQ(p->audioSamples()[static_cast<int64_t>(i)], expected) << c.values[start + i];
      }
    }
  }
}

TEST(NativeAudioPacketTest, Pcm24OfEveryLengthDecodesUpToItsLastByte) {
  // The payload ends the datagram, held in storage of exactly its size, so
  // a read past its last byte is one past the allocation. The values run
  // through both ends and a sign change at every length.
  const std::vector<int32_t> pattern{8388607, -8388608, -1, 0, 1, -8388607, 4660, -4660, 8388606};
  for (uint16_t frames = 1; frames <= 40; ++frames) {
    for (uint16_t channels : {uint16_t{1}, uint16_t{3}}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames x " << channels << " channels");
      const size_t n = size_t{frames} * channels;
      Bytes bytes = audioHeader(wireCode(Codec::pcm24), 0, frames, channels, 0, frames);
      std::vector<int32_t> values;
      for (size_t i = 0; i < n; ++i) {
        // 5 and 9 share no factor, so nine samples in a row visit all nine values, and the frame
        // count shifts the starting point so that different values come last. With one frame the
        // first index is 1, the second 6 and the third 11 % 9 = 2.
        const int32_t v = pattern[(i * 5 + frames) % pattern.size()];
        values.push_back(v);
        for (size_t k = 0; k < 3; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
      }
      // A vector may own spare capacity behind its last byte, which would hide a read past the
      // end. This array ends with the datagram.
      const auto exact = std::make_unique<uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), exact.get());
      const auto p = NativeAudioPacket::decode(std::span<const uint8_t>(exact.get(), bytes.size()));
      ASSERT_TRUE(p);
      ASSERT_EQ(p->audioSamples().count(), static_cast<int64_t>(n));
      for (size_t i = 0; i < n; ++i) {
        const float expected = std::max(static_cast<float>(values[i]) / 8388607.0f, -1.0f);
        ASSERT_EQ(p->audioSamples()[static_cast<int64_t>(i)], expected) << "sample " << i << " = " << values[i];
      }
    }
  }
}

TEST(NativeAudioPacketTest, IntegerSamplesDecodeAsTheirQuotientAtEveryLengthAndAlignment) {
  // Runs of edge values at every length through the vector steps and their
  // tails (1-67 samples), from each byte alignment of a payload that ends
  // its storage, against the rule sample by sample: the value over the
  // scale, never below -1.
  struct Case {
    // Each pattern is repeated to fill the run, so a one-value pattern fills every vector lane
    // alike and the nine-value one moves its edges through different lanes.
    const char* name;
    std::vector<int32_t> pcm16;
    std::vector<int32_t> pcm24;
  };
  const Case cases[] = {
      {"full scale +", {32767}, {8388607}},
      {"full scale - (no positive twin)", {-32768}, {-8388608}},
      {"full scale - + 1", {-32767}, {-8388607}},
      {"zero", {0}, {0}},
      {"-1", {-1}, {-1}},
      {"+1", {1}, {1}},
      {"every edge in turn",
       {32767, -32768, -1, 0, 1, -32767, 256, -256, 32766},
       {8388607, -8388608, -1, 0, 1, -8388607, 65536, -65536, 8388606}},
  };
  for (const Case& c : cases) {
    for (Codec codec : {Codec::pcm16, Codec::pcm24}) {
      const bool wide = codec == Codec::pcm24;
      const std::vector<int32_t>& pattern = wide ? c.pcm24 : c.pcm16;
      const size_t width = wide ? 3 : 2;
      const float scale = wide ? 8388607.0f : 32767.0f;
      for (uint16_t n = 1; n <= 67; ++n) {
        for (size_t shift = 0; shift < 4; ++shift) {
          SCOPED_TRACE(::testing::Message() << c.name << ", " << (wide ? "pcm24" : "pcm16") << ", " << n
                                            << " samples, payload at byte " << shift << " past alignment");
          // The filler in front moves the header and the payload together. Decoding starts at this
          // offset, so the filler must not be read as part of the packet.
          Bytes bytes(shift, 0xEE);
          const Bytes header = audioHeader(wireCode(codec), 0, n, 1, 0, n);
          bytes.insert(bytes.end(), header.begin(), header.end());
          for (size_t i = 0; i < n; ++i) {
            const auto u = static_cast<uint32_t>(pattern[i % pattern.size()]);
            for (size_t k = 0; k < width; ++k) bytes.push_back(static_cast<uint8_t>(u >> (8 * k)));
          }
          // Storage 16-byte aligned (new[] of this size) and of exactly the
          // datagram's size: the payload sits `shift` + 32 bytes in.
          const auto exact = std::make_unique<uint8_t[]>(bytes.size());
          std::copy(bytes.begin(), bytes.end(), exact.get());
          // The start and end are passed explicitly, and the end is the end of the storage.
          const auto p = NativeAudioPacket::decode(std::span<const uint8_t>(exact.get(), bytes.size()), shift,
                                                   bytes.size());
          ASSERT_TRUE(p);
          ASSERT_EQ(p->audioSamples().count(), int64_t{n});
          for (size_t i = 0; i < n; ++i) {
            const int32_t v = pattern[i % pattern.size()];
            const float expected = std::max(static_cast<float>(v) / scale, -1.0f);
            // Bit equality is stricter than float equality here: a zero sample must come out as
            // +0.0, since -0.0 has another bit pattern.
            ASSERT_EQ(std::bit_cast<uint32_t>(p->audioSamples()[static_cast<int64_t>(i)]),
                      std::bit_cast<uint32_t>(expected))
                << "sample " << i << " = " << v;
          }
        }
      }
    }
  }
}

TEST(NativeAudioPacketTest, EncodesBehindADatagramHeaderAndWritesHeadersInPlace) {
  std::vector<uint8_t> datagram;
  const NativeAudioPacket p = floatPacket();  // float samples survive bit for bit
  ArdvexPacketHeader h;
  h.packetType = PacketType::audio;
  h.status = p.headerStatus();
  // The datagram header states the payload length before the payload exists, so encodeInto must
  // append exactly encodedByteCount bytes; otherwise the parsed range would not match the packet.
  ArdvexPacket::appendHeader(h, p.encodedByteCount(), datagram);
  p.encodeInto(datagram);
  const auto view = ArdvexPacketView::parse(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(NativeAudioPacket::decode(DatagramBuffer::copyOf(datagram), view->payloadRange), p);

  const NativeAudioPacket::HeaderFields fields{0x01020304, 0xFFFFFFFF, Codec::pcm16, 48000, 10, 4, 3, 5, 2, 1.5};
  // A header at offset 10 needs 10 + 32 = 42 bytes, so 41 are one too few. A negative offset is
  // refused as well.
  Bytes short41(41, 0);
  EXPECT_FALSE(NativeAudioPacket::writeHeader(fields, short41, 10));
  EXPECT_FALSE(NativeAudioPacket::writeHeader(fields, short41, -1));
  Bytes exact42(42, 0);
  EXPECT_TRUE(NativeAudioPacket::writeHeader(fields, exact42, 10));
  // The initialiser above lists its fields in another order than audioHeader does; both describe
  // channel offset 5, 10 frames in the block, 2 channels and frames 4 to 6.
  EXPECT_EQ(Bytes(exact42.begin() + 10, exact42.end()), audioHeader(4, 5, 10, 2, 4, 3));
  // The in-place writer clamps a signed frame count.
  NativeAudioPacket::HeaderFields big = fields;
  // Cutting 70000 to 16 bits would give 4464, a plausible but wrong count, so it must stop at
  // 65535. The field is at 10 + 20 = 30.
  big.frameCount = 70000;
  NativeAudioPacket::writeHeader(big, exact42, 10);
  EXPECT_EQ(ArdvexPacket::readUInt16(30, exact42), 65535);

  Bytes reserved = {9};
  // Returns the old size, which is where the header is to be written later, and grows the buffer
  // by 32 bytes.
  EXPECT_EQ(NativeAudioPacket::reserveHeader(reserved), 1u);
  EXPECT_EQ(reserved.size(), 33u);
}

TEST(NativeAudioPacketTest, CopiesShareSamplesUntilTheLastGoes) {
  auto decoded = NativeAudioPacket::decode(DatagramBuffer::copyOf(kPcm16Bytes));
  ASSERT_TRUE(decoded);
  const NativeAudioPacket copy = *decoded;
  EXPECT_EQ(copy.audioSamples().storage(), decoded->audioSamples().storage());
  EXPECT_EQ(copy.audioSamples().storage().useCount(), 2u);
  // Recycling one holder's samples early must not hand the buffer to the next
  // decode while the copy still reads it.
  NativeAudioSampleBufferPool::shared().recycle(decoded->takeAudioSamples().takeStorage());
  // Both packets decode the same bytes, so equal values would prove nothing. The test compares
  // storage: the recycled buffer still has a holder and must not be the one this decode receives.
  const auto next = NativeAudioPacket::decode(DatagramBuffer::copyOf(kPcm16Bytes));
  ASSERT_TRUE(next);
  EXPECT_NE(next->audioSamples().storage(), copy.audioSamples().storage());
  EXPECT_EQ(copy.audioSamples()[0], 1.0f);
}

TEST(NativeAudioPacketTest, SteadyStateDecodeAndEncodeDoNotAllocate) {
  // 128 channels x 2 frames of PCM24: one datagram's worth at the 1103-byte budget.
  std::vector<float> samples(256);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i));
  auto f = baseFields(Codec::pcm24);
  // 128 channels * 2 frames need the 256 samples prepared above. The payload is a small part of a
  // 480-frame block, which is how a block is spread over several datagrams.
  f.frameCount = 480, f.payloadFrameCount = 2, f.payloadChannelCount = 128, f.samples = samples;
  const NativeAudioPacket packet(f);
  const DatagramBuffer pcmBytes = DatagramBuffer::copyOf(packet.encode());
  const DatagramBuffer opusBytes = DatagramBuffer::copyOf(kOpusBytes);
  std::vector<uint8_t> out(2048);
  // The result is dropped at once, which returns its sample buffer to the pool for the loop to
  // reuse.
  NativeAudioPacket::decode(pcmBytes);  // warms the pool

  test::AllocationCounter counter;
  // The packets die at the end of each pass, so one pooled buffer serves all 50. The output buffer
  // and both datagrams were created before counting began, which leaves decoding, encoding and the
  // activity mask as the work being measured.
  for (int i = 0; i < 50; ++i) {
    const auto pcm = NativeAudioPacket::decode(pcmBytes);
    ASSERT_TRUE(pcm);
    const auto opus = NativeAudioPacket::decode(opusBytes);
    ASSERT_TRUE(opus);
    ASSERT_EQ(packet.encodeTo(out), packet.encodedByteCount());
    ASSERT_EQ(opus->encodeTo(out), kOpusBytes.size());
    ASSERT_FALSE(pcm->activityMask().isEmpty());
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace ardvex::wire
