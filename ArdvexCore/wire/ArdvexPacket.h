#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// The type byte of the datagram header. 7 is unassigned (8 follows 6), and so
// are 0 and everything above 9: a header carrying one of them is not a packet.
enum class PacketType : uint8_t {
  audio = 1,
  control = 2,
  level = 3,
  heartbeat = 4,  // latency probe request or response
  presence = 5,   // never sent; receivers ignore it
  pilot = 6,      // never sent; receivers ignore it
  nack = 8,
  fecParity = 9,
};

inline constexpr std::array<PacketType, 8> kAllPacketTypes = {
    PacketType::audio,    PacketType::control, PacketType::level, PacketType::heartbeat,
    PacketType::presence, PacketType::pilot,   PacketType::nack,  PacketType::fecParity};

constexpr uint8_t rawValue(PacketType type) { return static_cast<uint8_t>(type); }

constexpr std::optional<PacketType> packetTypeFromRawValue(uint8_t raw) {
  for (PacketType t : kAllPacketTypes) {
    if (rawValue(t) == raw) return t;
  }
  return std::nullopt;
}

// The status flag byte of the datagram header. All eight bits survive a round
// trip, the two unnamed ones (0x01, 0x20) included; receivers drop any
// datagram carrying 0x20.
struct PacketStatus {
  uint8_t rawValue = 0;

  static const PacketStatus fec;                 // 0x02
  static const PacketStatus voice;               // 0x04
  static const PacketStatus partial;             // 0x08
  static const PacketStatus lastPart;            // 0x10
  static const PacketStatus reserved;            // 0x20, never sent
  static const PacketStatus sampleRateMismatch;  // 0x40
  static const PacketStatus active;              // 0x80

  constexpr PacketStatus() = default;
  constexpr explicit PacketStatus(uint8_t raw) : rawValue(raw) {}
  constexpr PacketStatus(std::initializer_list<PacketStatus> members) {
    for (PacketStatus m : members) rawValue = static_cast<uint8_t>(rawValue | m.rawValue);
  }

  constexpr bool isEmpty() const { return rawValue == 0; }
  // True when every bit of `other` is set here (the empty set is contained).
  constexpr bool contains(PacketStatus other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr bool isSubset(PacketStatus of) const { return (rawValue & ~of.rawValue) == 0; }
  constexpr bool isDisjoint(PacketStatus with) const { return (rawValue & with.rawValue) == 0; }

  constexpr PacketStatus operator|(PacketStatus o) const { return PacketStatus(static_cast<uint8_t>(rawValue | o.rawValue)); }
  constexpr PacketStatus operator&(PacketStatus o) const { return PacketStatus(static_cast<uint8_t>(rawValue & o.rawValue)); }
  constexpr PacketStatus operator^(PacketStatus o) const { return PacketStatus(static_cast<uint8_t>(rawValue ^ o.rawValue)); }
  constexpr PacketStatus& insert(PacketStatus o) { return *this = *this | o; }
  constexpr PacketStatus& remove(PacketStatus o) {
    rawValue = static_cast<uint8_t>(rawValue & ~o.rawValue);
    return *this;
  }
  // Sets the members of `o` when `on`, clears them otherwise.
  constexpr PacketStatus& update(PacketStatus o, bool on) { return on ? insert(o) : remove(o); }

  bool operator==(const PacketStatus&) const = default;
};

inline constexpr PacketStatus PacketStatus::fec{0x02};
inline constexpr PacketStatus PacketStatus::voice{0x04};
inline constexpr PacketStatus PacketStatus::partial{0x08};
inline constexpr PacketStatus PacketStatus::lastPart{0x10};
inline constexpr PacketStatus PacketStatus::reserved{0x20};
inline constexpr PacketStatus PacketStatus::sampleRateMismatch{0x40};
inline constexpr PacketStatus PacketStatus::active{0x80};

// The eight fields of the 36-byte datagram header that every exchanged message
// (audio, control, level, loss report, probe, parity) begins with.
struct ArdvexPacketHeader {
  PacketType packetType = PacketType::audio;
  PacketStatus status;
  uint16_t channel = 0;          // first channel carried (audio), else 0
  // The sender's monotonic clock, ms. On our audio datagrams, when the
  // datagram left (a receiver's transit jitter reads it); otherwise
  // meaningful only to the sender.
  uint64_t timestampMillis = 0;
  uint32_t sourceIndex = 0;      // sender-side stream index
  uint32_t destinationIndex = 0; // receiver-side stream index
  uint32_t sampleRate = 0;       // Hz, or 0
  uint32_t sequenceNumber = 0;   // per-type sequence number, or 0

  bool operator==(const ArdvexPacketHeader&) const = default;
};

// A header plus an owned copy of its payload, for building datagrams.
//
// Header layout (little-endian, offsets from the datagram's first byte):
//   0  4  magic "ARX1"
//   4  1  packet type
//   5  1  status flags
//   6  2  channel
//   8  8  timestampMillis
//  16  4  sourceIndex
//  20  4  destinationIndex
//  24  4  sampleRate
//  28  4  sequenceNumber
//  32  4  payload length n
//  36  n  payload
// A datagram is well formed only when its length is exactly 36 + n.
//
// Plain values and stateless functions: any thread.
struct ArdvexPacket : ArdvexPacketHeader {
  static constexpr size_t headerSize = 36;
  // "ARX1" read as a little-endian 32-bit value.
  static constexpr uint32_t magic = 0x31585241u;

  using PacketType = wire::PacketType;
  using Status = PacketStatus;

  std::vector<uint8_t> payload;

  bool operator==(const ArdvexPacket&) const = default;

  // The whole datagram in a fresh buffer of exactly 36 + payload bytes,
  // reserved once.
  std::vector<uint8_t> encode() const;
  // The whole datagram into a caller's buffer, without allocating. Returns the
  // bytes written, or 0 (and writes nothing) when `out` is too small.
  size_t encodeTo(std::span<uint8_t> out) const;

  // Parses a whole datagram and copies its payload; nothing when the header
  // does not parse (see ArdvexPacketView::parse).
  static std::optional<ArdvexPacket> parse(std::span<const uint8_t> datagram);

  // Appends a filled-in header to a growable buffer. The payload length is
  // written as max(0, payloadLength).
  static void appendHeader(const ArdvexPacketHeader& header, int64_t payloadLength, std::vector<uint8_t>& buffer);
  // Fills in a header in place at `offset`. Does nothing and returns false when
  // the offset is negative or the buffer is shorter than offset + 36.
  static bool writeHeader(const ArdvexPacketHeader& header, int64_t payloadLength, std::span<uint8_t> buffer,
                          std::ptrdiff_t offset);
  // Appends 36 zero bytes and returns the offset where they start, so that a
  // sender can write the header once the payload is in place.
  static size_t reserveHeader(std::vector<uint8_t>& buffer);

  // Little-endian field access at an offset whose bytes the caller has already
  // checked to exist; anything else is a programming error (asserted).
  static void writeUInt16(uint16_t value, size_t offset, std::span<uint8_t> buffer);
  static void writeUInt32(uint32_t value, size_t offset, std::span<uint8_t> buffer);
  static void writeUInt64(uint64_t value, size_t offset, std::span<uint8_t> buffer);
  static uint16_t readUInt16(size_t offset, std::span<const uint8_t> buffer);
  static uint32_t readUInt32(size_t offset, std::span<const uint8_t> buffer);
  static uint64_t readUInt64(size_t offset, std::span<const uint8_t> buffer);
};

}  // namespace ardvex::wire
