#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECMemberID.h"
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"
#include "ArdvexCore/wire/ArdvexReedSolomon.h"
#include "ArdvexCore/wire/ArdvexReedSolomonCache.h"

namespace ardvex::wire {

// The receiver's half of FEC. The transport feeds it every received audio
// datagram that may belong to a group (a "wire": the whole plain datagram,
// header included, with its member ID) and every parity packet; it hands
// back the datagrams it has rebuilt, byte for byte as the sender framed
// them, for the transport to dispatch as if they had arrived.
//
// Limits: the last `wireCapacity` distinct wires (a ring; the oldest falls
// out) and `groupLimit` groups (the group whose newest parity is oldest
// falls out). A group is decoded at most once, and only once at least
// recoveryHoldSeconds have passed since it first became decodable, so that
// a datagram that is merely late can still arrive by itself. Armed groups
// are polled at the start of every ingest; nothing runs on a timer.
//
// Streams without parity: a member is kept only while its stream (of its
// source) may still bring parity, that is until membersWithoutParity of
// its members have come since its first member or its latest parity
// packet. A group closes with its k-th member (k at most 255) and its
// parity follows at once, so a stream that brings parity brings it far
// more often; a sender sends none for some streams at all (PCM beyond 64
// channels), whose members nothing could ever be rebuilt from: copying
// and indexing each one would be work for nothing. The stream's next
// parity packet starts keeping them again (the group it belongs to may
// then lack members that came before it). Counted by members rather than
// by time, so a stream that pauses is not taken for one without parity.
// Tracked for the kTrackedStreams streams touched last.
//
// Sources: every piece is filed under a source number the caller chooses
// (0 when there is one source). A group only ever combines members and
// parity of its own source, and what it rebuilds is handed back with that
// source, whichever source's datagram found it due. The limits are shared
// by all sources. The transport numbers each endpoint, sealed and plain
// pieces apart, so that nobody's parity completes another's group.
//
// Not synchronised. Called on the receive thread only, one datagram at a
// time. Everything is preallocated at construction for the default group
// shape and ordinary datagram sizes; storage only grows (once, then it is
// kept) for larger shapes or datagrams, so the steady state allocates
// nothing. Group lookups scan the group table linearly: meant for limits of
// a few dozen groups, as the transport uses.
class ArdvexReceiveFEC {
 public:
  static constexpr double recoveryHoldSeconds = 0.005;
  static constexpr uint32_t membersWithoutParity = 256;
  static constexpr size_t kTrackedStreams = 16;

  struct WireKey {
    uint32_t streamID = 0;
    ArdvexFECMemberID member;
    uint64_t source = 0;
    bool operator==(const WireKey&) const = default;
  };
  struct GroupKey {
    uint32_t streamID = 0;
    uint32_t groupID = 0;
    uint64_t source = 0;
    bool operator==(const GroupKey&) const = default;
  };

  // One rebuilt member: its group's stream, its manifest entry, its bytes
  // (the whole datagram, padding removed) and its group's source.
  struct Recovered {
    uint32_t streamID = 0;
    ArdvexFECMemberID id;
    std::span<const uint8_t> bytes;
    uint64_t source = 0;
    bool operator==(const Recovered& other) const;
  };

 private:
  struct OutputFrame;

 public:
  // The members rebuilt by one ingest call, in order. The bytes live in a
  // preallocated frame of this object that the Result holds until it is
  // destroyed, so the caller may feed a rebuilt datagram straight back in
  // (dispatch does) while still walking this list. Must not outlive the
  // ArdvexReceiveFEC that made it.
  class Result {
   public:
    Result() = default;
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    std::span<const Recovered> items() const;
    bool empty() const { return items().empty(); }
    size_t size() const { return items().size(); }
    const Recovered& operator[](size_t i) const { return items()[i]; }
    const Recovered* begin() const { return items().data(); }
    const Recovered* end() const { return items().data() + items().size(); }

   private:
    friend class ArdvexReceiveFEC;
    explicit Result(OutputFrame* frame) : frame_(frame) {}
    void release();
    OutputFrame* frame_ = nullptr;
  };

  // Room for max(wireCapacity, 1) wires and max(groupLimit, 1) groups.
  // The transport uses 512 and 64.
  ArdvexReceiveFEC(int wireCapacity, int groupLimit);
  ~ArdvexReceiveFEC();
  ArdvexReceiveFEC(const ArdvexReceiveFEC&) = delete;
  ArdvexReceiveFEC& operator=(const ArdvexReceiveFEC&) = delete;

  // A received member datagram. A repeated member replaces its stored bytes;
  // one of a stream without parity (above) is not kept. nowSeconds:
  // monotonic seconds, taken by the caller for this datagram. Called on the
  // receive thread.
  Result ingestWire(uint32_t streamID, ArdvexFECMemberID member, std::span<const uint8_t> bytes, double nowSeconds,
                    uint64_t source = 0);

  // A received parity packet. Ignored (apart from the armed poll and the
  // parity count) unless k >= 1, m >= 1, the manifest has k entries and
  // parityIndex < m. The first valid packet of a group fixes its k, m and
  // blockBytes; later ones only add or replace parity blocks, and only
  // while the group still waits: one complete or rebuilt keeps none, but
  // the packet still counts as the group's latest touch.
  // Called on the receive thread.
  Result ingestParity(const ArdvexFECParityPacketView& packet, double nowSeconds, uint64_t source = 0);

  // State, for diagnostics and tests.
  uint64_t parityPacketCount() const { return counter_; }
  size_t wireCount() const { return wireCount_; }
  size_t wireRingPosition() const { return wireRingPos_; }
  bool holdsWire(const WireKey& key) const;
  size_t groupCount() const { return groupCount_; }
  bool holdsGroup(const GroupKey& key) const;
  bool isArmed(const GroupKey& key) const;
  bool isReconstructed(const GroupKey& key) const;
  // Members not kept because their stream brought no parity.
  uint64_t unfiledWireCount() const { return unfiledWires_; }

 private:
  // Members of a stream of a source since its first member or its latest
  // parity packet.
  struct ParityPresence {
    bool used = false;
    uint32_t streamID = 0;
    uint64_t source = 0;
    uint32_t membersSinceParity = 0;
    uint64_t lastTouch = 0;
  };
  ParityPresence& presenceOf(uint32_t streamID, uint64_t source);

  struct WireSlot {
    bool used = false;
    WireKey key;
    uint32_t hash = 0;  // hashOf(key), truncated as the index keeps it
    std::vector<uint8_t> bytes;
  };
  // An index place: the ring slot (-1 empty) and its key's hash, so that a
  // probe passes other keys, and a removal shifts them, without reading the
  // ring: its slots have gone cold by the time their entries are met.
  struct IndexEntry {
    int32_t slot = -1;
    uint32_t hash = 0;
  };
  struct ParityEntry {
    int index = 0;
    std::vector<uint8_t> bytes;
  };
  struct Group {
    bool used = false;
    GroupKey key;
    std::vector<ArdvexFECMemberID> manifest;
    int k = 0;
    int m = 0;
    int blockBytes = 0;
    std::vector<ParityEntry> parity;  // the first parityCount entries, ascending index
    size_t parityCount = 0;
    bool reconstructed = false;
    uint64_t lastTouch = 0;
    std::optional<double> armedAtSeconds;
  };

  void pollArmedGroups(double nowSeconds, OutputFrame*& out);
  void arm(Group& group, double nowSeconds);
  void disarm(Group& group);
  void tryRecover(size_t groupSlot, double nowSeconds, OutputFrame*& out);
  void evictGroupsOverLimit();
  void storeParity(Group& group, int index, std::span<const uint8_t> block);
  void markReconstructed(Group& group);

  // The index is at most 2^32 places (the ring size is an int, the index
  // twice that rounded up), so the hash's low 32 bits give every home.
  static uint32_t hashOf(const WireKey& key);
  std::optional<size_t> findWire(const WireKey& key) const { return findWire(key, hashOf(key)); }
  std::optional<size_t> findWire(const WireKey& key, uint32_t hash) const;
  void indexInsert(size_t slot);
  void indexErase(size_t slot);
  std::optional<size_t> findGroup(const GroupKey& key) const;

  OutputFrame* acquireFrame();
  Result finish(OutputFrame* out);

  // Wires: a ring of slots in arrival order, with an open-addressing index
  // (linear probing) from key to slot.
  std::vector<WireSlot> ring_;
  std::vector<IndexEntry> wireIndex_;
  size_t wireRingPos_ = 0;
  size_t wireCount_ = 0;

  std::vector<Group> groups_;  // groupLimit + 1 slots: a new group may exceed the limit until eviction
  size_t groupCount_ = 0;
  size_t armedGroups_ = 0;  // groups whose armedAtSeconds is set
  // Groups held that are neither complete nor rebuilt: the only ones a
  // member can still matter to. Without loss every group completes at its
  // first parity packet, so this is mostly 0 and a member need not walk
  // the group table to learn that none awaits it.
  size_t waitingGroups_ = 0;
  size_t maxGroups_ = 1;
  uint64_t counter_ = 0;

  // Decode scratch. The codes of the shapes a transport's streams use are
  // built up front, so switching between them allocates nothing.
  ArdvexReedSolomonCache codes_;
  ArdvexReedSolomon::DecodeWorkspace workspace_;
  std::vector<size_t> armedSnapshot_;
  std::vector<int> presentIndex_;
  std::vector<std::span<const uint8_t>> presentBytes_;
  std::vector<uint8_t> isPresent_;
  std::vector<ArdvexReedSolomon::ReceivedRef> received_;
  std::vector<uint8_t> framed_;
  std::vector<uint8_t> rebuilt_;
  std::vector<std::span<uint8_t>> outSpans_;

  std::vector<std::unique_ptr<OutputFrame>> frames_;

  std::array<ParityPresence, kTrackedStreams> presence_{};
  size_t lastPresence_ = 0;  // the entry found last: most datagrams are of one stream
  uint64_t presenceTouches_ = 0;
  uint64_t unfiledWires_ = 0;
};

}  // namespace ardvex::wire
