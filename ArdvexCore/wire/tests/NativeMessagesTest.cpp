/*
 * Checks the byte formats of three wire messages (audio levels, lost-sequence reports and latency
 * probes) against hand-written golden bytes, in both directions. Small helpers patch a golden
 * message or cut it short, and a shared check feeds the damaged copies to a decoder that must
 * refuse each of them. Other tests fix the limits on list lengths, how unusual values are treated,
 * and that encoding into a caller's buffer and decoding into a reserved list allocate no memory.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"
#include "ArdvexCore/wire/NativeLatencyProbeMessage.h"
#include "ArdvexCore/wire/NativeLevelMessage.h"
#include "ArdvexCore/wire/NativeNACKMessage.h"

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every strict prefix, the bytes plus one, and the named mutations must fail.
void expectAllRejected(const Bytes& valid, std::vector<std::pair<std::string, Bytes>> extra,
                       bool (*decodes)(const Bytes&)) {
  // `extra` is the function's own copy, so the prefixes can be added to the named cases. They run
  // from the empty message to one byte short of the whole, which covers a cut inside each field.
  for (size_t n = 0; n < valid.size(); ++n) extra.emplace_back("prefix " + std::to_string(n), Bytes(valid.begin(), valid.begin() + static_cast<long>(n)));
  // A decoder has to insist on the exact length, not just on having enough bytes.
  extra.emplace_back("trailing byte", cat({valid, {0}}));
  for (const auto& [name, bytes] : extra) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decodes(bytes));
  }
}

// Overwrites bytes from offset `at` on in a copy of the message. The length never changes, so the
// values must fit: at 9, four values replace the level message's sampleRate in bytes 9 to 12.
Bytes with(Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) bytes[at++] = v;
  return bytes;
}

// ---- level ----

Bytes levelGolden() {
  // These 25 bytes are the 13-byte header and three channels; with 128 channels of four bytes the
  // message is 13 + 512 = 525 bytes.
  const uint8_t head[] = {
      76,                      // tag "L"
      0x78, 0x56, 0x34, 0x12,  // streamID 0x12345678
      0xFF, 0xFF, 0xFF, 0xFF,  // sequenceNumber 0xFFFFFFFF
      0x44, 0xAC, 0x00, 0x00,  // sampleRate 44100
      0x00, 0x00, 0x80, 0x3F,  // channel 1: 1.0
      0x00, 0x00, 0x00, 0xBF,  // channel 2: -0.5
      0x17, 0xB7, 0xD1, 0x38,  // channel 3: 0.0001f (0x38D1B717)
  };
  // Channels 4 ... 128: 0.0. Sized once, then the head copied in: growing a
  // short vector sends g++ 12 at -O3 into a false -Warray-bounds.
  Bytes bytes(525, 0);
  std::copy(std::begin(head), std::end(head), bytes.begin());
  return bytes;
}

TEST(NativeLevelMessageTest, GoldenBytesBothWays) {
  // Just three levels are given, so matching the golden bytes also shows that the remaining
  // channels are filled with 0.0.
  const float levels[] = {1.0f, -0.5f, 0.0001f};
  const NativeLevelMessage m(0x12345678, 0xFFFFFFFF, 44100, levels);
  EXPECT_EQ(m.encode(), levelGolden());
  const auto decoded = NativeLevelMessage::decode(levelGolden());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, m);
  EXPECT_EQ(decoded->levels[3], 0.0f);
}

TEST(NativeLevelMessageTest, LevelsAreCutOrPaddedTo128) {
  std::vector<float> many(200);
  // Each level equals its own index, so the value 127 at index 127 shows that the first 128 are
  // kept and the tail is dropped.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  const NativeLevelMessage m(1, 2, 48000, many);
  EXPECT_EQ(m.levels[127], 127.0f);
  const auto back = NativeLevelMessage::decode(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->levels, m.levels);
}

// The encoder raises a rate of zero to 1, but the decoder reports what is on the wire. A receiver
// can therefore still see zero and must be ready for it.
TEST(NativeLevelMessageTest, RateZeroIsWrittenAsOneButReadAsZero) {
  const NativeLevelMessage m(1, 2, 0, {});
  const auto sent = NativeLevelMessage::decode(m.encode());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sampleRate, 1);
  const auto received = NativeLevelMessage::decode(with(levelGolden(), 9, {0, 0, 0, 0}));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->sampleRate, 0);
  // Read unsigned: the top bit set is a large rate, never a negative one.
  const auto topBit = NativeLevelMessage::decode(with(levelGolden(), 9, {0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(topBit);
  EXPECT_EQ(topBit->sampleRate, int64_t{0xFFFFFFFF});
}

TEST(NativeLevelMessageTest, RejectsMalformed) {
  expectAllRejected(levelGolden(), {{"tag K", with(levelGolden(), 0, {75})}},
                    [](const Bytes& b) { return NativeLevelMessage::decode(b).has_value(); });
  // The message lies at offset 36 with three spare bytes behind it. The ranges of 524 and 526
  // bytes stay inside the buffer, so they must fail for their length and not for want of data.
  const Bytes embedded = cat({Bytes(36, 0), levelGolden(), Bytes(3, 0)});
  EXPECT_TRUE(NativeLevelMessage::decode(embedded, 36, 36 + 525));
  EXPECT_FALSE(NativeLevelMessage::decode(embedded, 36, 36 + 524));
  EXPECT_FALSE(NativeLevelMessage::decode(embedded, 36, 36 + 526));
  // The start lies beyond both the end and the 564-byte buffer; an unsigned end minus start would
  // wrap to a huge length here.
  EXPECT_FALSE(NativeLevelMessage::decode(embedded, 600, 36));
  EXPECT_FALSE(NativeLevelMessage::decode(embedded, 36, embedded.size() + 1));
}

// ---- loss report ----

const Bytes kNackGolden = {
    'K', 'C', 'A', 'N',      // magic 0x4E41434B, little-endian
    0x07, 0x00, 0x00, 0x00,  // streamID 7
    0x04, 0x00,              // count 4
    0xFE, 0xFF, 0xFF, 0xFF,  // 0xFFFFFFFE
    0xFF, 0xFF, 0xFF, 0xFF,  // 0xFFFFFFFF
    0x00, 0x00, 0x00, 0x00,  // 0
    0x01, 0x00, 0x00, 0x00,  // 1
};

// The sequence numbers run over the 32-bit wrap. They must keep their order, since sorting them by
// value would put 0 and 1 first.
TEST(NativeNACKMessageTest, GoldenBytesAcrossTheWrap) {
  const NativeNACKMessage m{7, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}};
  EXPECT_EQ(m.encode(), kNackGolden);
  EXPECT_EQ(NativeNACKMessage::decode(kNackGolden), m);
}

TEST(NativeNACKMessageTest, ListIsCutTo128OnlyWhenEncoding) {
  NativeNACKMessage m{1, {}};
  // The struct itself may hold more than the wire allows; 130 entries go in and the encoder writes
  // the first 128, numbers 0 to 127.
  for (uint32_t i = 0; i < 130; ++i) m.missingSequences.push_back(i);
  const Bytes bytes = m.encode();
  // A header of 4 + 4 + 2 = 10 bytes and 128 sequences of four bytes make 522.
  EXPECT_EQ(bytes.size(), 522u);
  const auto back = NativeNACKMessage::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->missingSequences.size(), 128u);
  EXPECT_EQ(back->missingSequences.back(), 127u);

  const NativeNACKMessage empty{9, {}};
  EXPECT_EQ(empty.encode().size(), 10u);
  const auto decodedEmpty = NativeNACKMessage::decode(empty.encode());
  ASSERT_TRUE(decodedEmpty);
  EXPECT_TRUE(decodedEmpty->missingSequences.empty());
}

TEST(NativeNACKMessageTest, RejectsMalformed) {
  // The length agrees with the count, 129 * 4 = 516, so it is the limit of 128 that must reject
  // this one. The longer variant below breaks both rules.
  Bytes count129 = cat({{'K', 'C', 'A', 'N', 1, 0, 0, 0, 129, 0}, Bytes(516, 0)});
  Bytes count129Long = cat({{'K', 'C', 'A', 'N', 1, 0, 0, 0, 129, 0}, Bytes(526, 0)});
  expectAllRejected(kNackGolden,
                    {{"magic", with(kNackGolden, 0, {'N'})},
                     {"count one more", with(kNackGolden, 8, {5})},
                     {"count one less", with(kNackGolden, 8, {3})},
                     {"count 129 with 516 bytes", count129},
                     {"count 129 with 526 bytes", count129Long},
                     {"count 0xFFFF", with(kNackGolden, 8, {0xFF, 0xFF})}},
                    [](const Bytes& b) { return NativeNACKMessage::decode(b).has_value(); });
  // One byte short of the 10-byte header, so the count field is not complete.
  EXPECT_FALSE(NativeNACKMessage::decode(Bytes(9, 0)));
}

// Into a list reserved for the longest report, decoding allocates nothing,
// and a malformed body leaves the previous report as it was.
TEST(NativeNACKMessageTest, DecodingIntoAReservedListAllocatesNothing) {
  NativeNACKMessage longest{3, {}};
  for (uint32_t i = 0; i < NativeNACKMessage::maxSequences; ++i) longest.missingSequences.push_back(i);
  const Bytes longestBytes = longest.encode();
  NativeNACKMessage out;
  out.missingSequences.reserve(NativeNACKMessage::maxSequences);
  // The counter starts after the reserve, which keeps the setup out of the count. The short report
  // is decoded first, so the list then has to grow to its full length within the reserved
  // capacity.
  test::AllocationCounter allocations;
  ASSERT_TRUE(NativeNACKMessage::decodeInto(kNackGolden, 0, kNackGolden.size(), out));
  ASSERT_TRUE(NativeNACKMessage::decodeInto(longestBytes, 0, longestBytes.size(), out));
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(out, longest);
  // A count of 5 needs 20 bytes of sequences where 16 are present. This call comes after the
  // allocation check because `with` makes a vector of its own.
  EXPECT_FALSE(NativeNACKMessage::decodeInto(with(kNackGolden, 8, {5}), 0, kNackGolden.size(), out));
  EXPECT_EQ(out, longest);
}

// ---- latency probe ----

const Bytes kProbeGolden = {
    'A', 'R', 'X', 'P',                              // magic
    0x02,                                            // kind: response
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // sentTimestamp 1.5
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // responderTimestamp 1.0000000000000002 (next double after 1)
};

TEST(NativeLatencyProbeMessageTest, GoldenBytesBitForBit) {
  // The second timestamp differs from 1.0 in its lowest bit alone, so any rounding on the way,
  // such as through a float, would show.
  const NativeLatencyProbeMessage m{NativeLatencyProbeMessage::Kind::response, 1.5, std::nextafter(1.0, 2.0)};
  EXPECT_EQ(m.encode(), kProbeGolden);
  EXPECT_EQ(NativeLatencyProbeMessage::decode(kProbeGolden), m);

  // A NaN timestamp keeps its payload bits through the decoder.
  const double oddNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  const NativeLatencyProbeMessage nan{NativeLatencyProbeMessage::Kind::request, oddNaN, 0};
  const auto back = NativeLatencyProbeMessage::decode(nan.encode());
  ASSERT_TRUE(back);
  // Compared as bits because a NaN is not equal to itself, so comparing the doubles would fail
  // even when nothing was lost.
  EXPECT_EQ(std::bit_cast<uint64_t>(back->sentTimestamp), 0x7FF8000000000123u);
}

TEST(NativeLatencyProbeMessageTest, RejectsMalformed) {
  expectAllRejected(kProbeGolden,
                    {{"magic", with(kProbeGolden, 3, {'Q'})},
                     {"kind 0", with(kProbeGolden, 4, {0})},
                     {"kind 3", with(kProbeGolden, 4, {3})}},
                    [](const Bytes& b) { return NativeLatencyProbeMessage::decode(b).has_value(); });
  // Kind values are 1 for a request and 2 for a response; the neighbours 0 and 3 are refused, also
  // when they arrive inside a message.
  EXPECT_EQ(NativeLatencyProbeMessage::kindFromRawValue(1), NativeLatencyProbeMessage::Kind::request);
  EXPECT_FALSE(NativeLatencyProbeMessage::kindFromRawValue(0));
}

// A request becomes a response without encoding it again: the kind byte at offset 4 and the
// responder's timestamp at 13 (4 + 1 + 8) are overwritten, and the sender's timestamp between them
// stays as it came.
TEST(NativeLatencyProbeMessageTest, ResponseIsPatchedInPlace) {
  Bytes bytes = NativeLatencyProbeMessage{NativeLatencyProbeMessage::Kind::request, 1.5, 0}.encode();
  bytes[4] = 2;
  NativeLatencyProbeMessage::writeFloat64(std::nextafter(1.0, 2.0), 13, bytes);
  EXPECT_EQ(bytes, kProbeGolden);
  // Written little-endian, this value is the magic 'A', 'R', 'X', 'P' again, so the bytes must not
  // change.
  NativeLatencyProbeMessage::writeUInt32(0x50585241u, 0, bytes);
  EXPECT_EQ(bytes, kProbeGolden);
}

TEST(NativeMessagesTest, EncodingIntoACallersBufferDoesNotAllocate) {
  const NativeLevelMessage level(1, 2, 48000, {});
  const NativeNACKMessage nack{3, std::vector<uint32_t>(128, 5)};
  const NativeLatencyProbeMessage probe{NativeLatencyProbeMessage::Kind::request, 2.0, 0};
  // Messages and buffers are built before the counter starts, so what it counts comes from the
  // encoding and decoding calls.
  Bytes out(600);
  Bytes small(20);
  test::AllocationCounter counter;
  EXPECT_EQ(level.encodeTo(out), 525u);
  // The buffer is larger than the message, so the reader must be given exactly the length that
  // `encodeTo` returned; the spare bytes would count as trailing data.
  EXPECT_TRUE(NativeLevelMessage::decode(std::span<const uint8_t>(out).first(525)));
  EXPECT_EQ(nack.encodeTo(out), 522u);
  EXPECT_EQ(probe.encodeTo(out), 21u);
  EXPECT_TRUE(NativeLatencyProbeMessage::decode(std::span<const uint8_t>(out).first(21)));
  // A buffer that is too small gives 0, which the caller must check before sending anything.
  EXPECT_EQ(level.encodeTo(small), 0u);
  EXPECT_EQ(nack.encodeTo(small), 0u);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace ardvex::wire
