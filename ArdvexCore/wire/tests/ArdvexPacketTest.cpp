/*
 * Pins down the wire format of an Ardvex packet: a 36-byte little-endian header followed by the
 * payload. One sample packet and its hand-written bytes serve as the reference that encoding,
 * parsing and the in-place header writers are all compared with. The rejection cases are damaged
 * copies of those same bytes, so a change to the layout has to be made in the sample packet and
 * the byte table together. The remaining tests cover packet types, status sets and the integer
 * helpers at chosen offsets.
 */
#include "ArdvexCore/wire/ArdvexPacket.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "ArdvexCore/wire/ArdvexPacketView.h"

namespace ardvex::wire {
namespace {

// The timestamp and both indexes have a different value in each byte, so a swapped byte order or
// two exchanged fields would show up in the comparison.
ArdvexPacket samplePacket() {
  ArdvexPacket p;
  p.packetType = PacketType::level;
  p.status = PacketStatus{PacketStatus::active, PacketStatus::voice};
  p.channel = 0x0102;
  p.timestampMillis = 0x1122334455667788ull;
  p.sourceIndex = 0xA1A2A3A4u;
  p.destinationIndex = 0xB1B2B3B4u;
  p.sampleRate = 48000;
  p.sequenceNumber = 0xFFFFFFFEu;
  p.payload = {0xDE, 0xAD, 0xBE};
  return p;
}

// Offsets follow from the field widths: type at 4, status at 5, payload length at 32, payload at
// 36, 39 bytes in total. The mutations below index into this table by those offsets. The sample
// rate shows the byte order: 48000 is 0xBB80, stored as 80 BB 00 00.
const std::vector<uint8_t> kSampleBytes = {
    'A', 'R', 'X', '1',                              // magic
    0x03,                                            // packet type: level
    0x84,                                            // status: active | voice
    0x02, 0x01,                                      // channel 0x0102
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // timestampMillis
    0xA4, 0xA3, 0xA2, 0xA1,                          // sourceIndex
    0xB4, 0xB3, 0xB2, 0xB1,                          // destinationIndex
    0x80, 0xBB, 0x00, 0x00,                          // sampleRate 48000
    0xFE, 0xFF, 0xFF, 0xFF,                          // sequenceNumber
    0x03, 0x00, 0x00, 0x00,                          // payload length 3
    0xDE, 0xAD, 0xBE,                                // payload
};

TEST(ArdvexPacketTest, EncodesGoldenBytes) {
  EXPECT_EQ(samplePacket().encode(), kSampleBytes);

  std::array<uint8_t, 64> out{};
  ASSERT_EQ(samplePacket().encodeTo(out), kSampleBytes.size());
  EXPECT_TRUE(std::equal(kSampleBytes.begin(), kSampleBytes.end(), out.begin()));
  // One byte short of the 39 needed. The encoder must report 0 and leave the buffer untouched, not
  // write a partial packet.
  std::array<uint8_t, 38> tooSmall{};
  EXPECT_EQ(samplePacket().encodeTo(tooSmall), 0u);
  EXPECT_EQ(tooSmall, (std::array<uint8_t, 38>{}));
}

TEST(ArdvexPacketTest, ParsesGoldenBytes) {
  const auto view = ArdvexPacketView::parse(kSampleBytes);
  ASSERT_TRUE(view);
  // The view holds a payload range where the packet holds payload bytes, so only their common
  // header part can be compared directly.
  EXPECT_EQ(static_cast<const ArdvexPacketHeader&>(*view), static_cast<const ArdvexPacketHeader&>(samplePacket()));
  // The range is half-open and counts from the start of the datagram: 36 up to, not including, 39.
  EXPECT_EQ(view->payloadRange, (ByteRange{36, 39}));
  EXPECT_EQ(ArdvexPacket::parse(kSampleBytes), samplePacket());
}

TEST(ArdvexPacketTest, RejectsMalformedDatagrams) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Covers the empty input, cuts inside the header, and lengths 36 to 38, where the header is
  // whole but promises more payload than is there.
  for (size_t n = 0; n < kSampleBytes.size(); ++n) {
    cases.emplace_back("prefix " + std::to_string(n),
                       std::vector<uint8_t>(kSampleBytes.begin(), kSampleBytes.begin() + static_cast<long>(n)));
  }
  // Starts from a fresh copy each time, so every case differs from a valid packet in one byte and
  // fails for that reason alone.
  auto mutated = [&](const std::string& name, size_t index, uint8_t value) {
    auto bytes = kSampleBytes;
    bytes[index] = value;
    cases.emplace_back(name, bytes);
  };
  mutated("magic", 3, '2');
  mutated("magic case", 0, 'a');
  mutated("type 0", 4, 0);
  mutated("type 7", 4, 7);
  mutated("type 10", 4, 10);
  mutated("type 255", 4, 255);
  // The declared length must match the bytes present exactly: 4 asks for one too many, and 2 below
  // would leave one unread.
  mutated("length one larger", 32, 4);
  mutated("length one smaller", 32, 2);
  mutated("length 0xFFFFFFFF", 32, 0xFF);
  {
    auto bytes = kSampleBytes;
    // In 32-bit arithmetic 36 + 0xFFFFFFFF wraps to 35, so a size check computed that way could
    // accept this length.
    bytes[32] = bytes[33] = bytes[34] = bytes[35] = 0xFF;
    cases.emplace_back("length all ones", bytes);
  }
  {
    auto bytes = kSampleBytes;
    bytes.push_back(0);
    cases.emplace_back("trailing byte", bytes);
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ArdvexPacketView::parse(bytes));
    EXPECT_FALSE(ArdvexPacket::parse(bytes));
  }
}

TEST(ArdvexPacketTest, EveryTypeAndStatusRoundTrips) {
  for (PacketType type : kAllPacketTypes) {
    // The status byte has to come back unchanged for every value here, including 0xFF with all
    // bits set.
    for (uint8_t status : {0x00, 0x01, 0x20, 0xFF}) {
      SCOPED_TRACE(::testing::Message() << int(rawValue(type)) << " " << int(status));
      ArdvexPacket p = samplePacket();
      p.packetType = type;
      p.status = PacketStatus(status);
      p.payload.clear();
      const auto bytes = p.encode();
      ASSERT_EQ(bytes.size(), 36u);
      const auto view = ArdvexPacketView::parse(bytes);
      ASSERT_TRUE(view);
      // An empty payload is valid and gives an empty range placed at the end of the header.
      EXPECT_EQ(view->payloadRange, (ByteRange{36, 36}));
      EXPECT_EQ(view->status.rawValue, status);
      EXPECT_EQ(ArdvexPacket::parse(bytes), p);
    }
  }
  // The raw values have a gap: 8 is a type while 7 is not, so a plain range check would not do.
  EXPECT_EQ(packetTypeFromRawValue(8), PacketType::nack);
  EXPECT_FALSE(packetTypeFromRawValue(7));
}

TEST(ArdvexPacketTest, StatusSetOperations) {
  using S = PacketStatus;
  const S partialLast{S::partial, S::lastPart};
  EXPECT_EQ(partialLast.rawValue, 0x18);
  EXPECT_TRUE(S{}.isEmpty());
  EXPECT_TRUE(partialLast.contains(S::partial));
  // A set is contained only if all its bits are: partial is present here, fec is not.
  EXPECT_FALSE(partialLast.contains(S{S::partial, S::fec}));
  EXPECT_TRUE(S::lastPart.isSubset(partialLast));
  EXPECT_TRUE(partialLast.isDisjoint(S::active));
  // The shared partial bit cancels out, leaving lastPart 0x10 and active 0x80.
  EXPECT_EQ((partialLast ^ S{S::partial, S::active}).rawValue, 0x90);
  EXPECT_EQ((partialLast & S::partial), S::partial);
  S s;
  // Chaining works on s itself, which holds in turn fec, fec and active, active, active and voice,
  // then voice.
  s.insert(S::fec).insert(S::active).remove(S::fec).update(S::voice, true).update(S::active, false);
  EXPECT_EQ(s, S::voice);
}

TEST(ArdvexPacketTest, InPlaceHeaderWriters) {
  const ArdvexPacket p = samplePacket();

  // The byte already present shows that the header goes after existing content.
  std::vector<uint8_t> appended = {0xEE};
  ArdvexPacket::appendHeader(p, 3, appended);
  appended.insert(appended.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(std::vector<uint8_t>(appended.begin() + 1, appended.end()), kSampleBytes);

  std::vector<uint8_t> negative;
  // A negative payload length is written as 0 instead of wrapping to a huge unsigned value.
  ArdvexPacket::appendHeader(p, -5, negative);
  EXPECT_EQ(ArdvexPacket::readUInt32(32, negative), 0u);

  // A header at offset 10 needs 46 bytes. With 45 the write is refused before any byte changes.
  std::vector<uint8_t> short45(45, 0x55);
  EXPECT_FALSE(ArdvexPacket::writeHeader(p, 3, short45, 10));
  EXPECT_EQ(short45, std::vector<uint8_t>(45, 0x55));
  EXPECT_FALSE(ArdvexPacket::writeHeader(p, 3, short45, -1));

  std::vector<uint8_t> exact46(46, 0x55);
  EXPECT_TRUE(ArdvexPacket::writeHeader(p, 3, exact46, 10));
  EXPECT_EQ(std::vector<uint8_t>(exact46.begin(), exact46.begin() + 10), std::vector<uint8_t>(10, 0x55));
  EXPECT_EQ(std::vector<uint8_t>(exact46.begin() + 10, exact46.end()),
            std::vector<uint8_t>(kSampleBytes.begin(), kSampleBytes.begin() + 36));

  // Header written after the payload, as a sender does when the payload
  // length is known only at the end.
  std::vector<uint8_t> late;
  // Keeps an index, not a pointer, because inserting the payload may reallocate the vector.
  const size_t at = ArdvexPacket::reserveHeader(late);
  EXPECT_EQ(at, 0u);
  late.insert(late.end(), p.payload.begin(), p.payload.end());
  // The length is what follows the reserved header: 39 - 0 - 36 = 3.
  ArdvexPacket::writeHeader(p, static_cast<int64_t>(late.size() - at - 36), late, static_cast<std::ptrdiff_t>(at));
  EXPECT_EQ(late, kSampleBytes);
}

TEST(ArdvexPacketTest, FieldReadersAndWritersAreLittleEndian) {
  std::vector<uint8_t> buffer(16, 0);
  // The offsets 1, 3 and 7 are unaligned, and the three fields fill bytes 1 to 14 without a gap.
  // Bytes 0 and 15 must stay zero, which would expose a write outside its field.
  ArdvexPacket::writeUInt16(0xBEEF, 1, buffer);
  ArdvexPacket::writeUInt32(0x01020304u, 3, buffer);
  ArdvexPacket::writeUInt64(0x1112131415161718ull, 7, buffer);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0xEF, 0xBE, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0}));
  EXPECT_EQ(ArdvexPacket::readUInt16(1, buffer), 0xBEEF);
  EXPECT_EQ(ArdvexPacket::readUInt32(3, buffer), 0x01020304u);
  EXPECT_EQ(ArdvexPacket::readUInt64(7, buffer), 0x1112131415161718ull);
}

TEST(ArdvexPacketTest, HeaderMagicCheckIsShallow) {
  // The zero payload length agrees with the 36-byte size, so parsing fails below over type 0, not
  // over the length.
  std::vector<uint8_t> bytes(36, 0);
  bytes[0] = 'A', bytes[1] = 'R', bytes[2] = 'X', bytes[3] = '1';
  EXPECT_TRUE(ArdvexPacketView::hasHeaderMagic(bytes));  // type 0 is still "has magic"
  EXPECT_FALSE(ArdvexPacketView::parse(bytes));
  // The magic is intact here, but the check also requires room for a whole header.
  EXPECT_FALSE(ArdvexPacketView::hasHeaderMagic(std::span(bytes).first(35)));
}

}  // namespace
}  // namespace ardvex::wire
