#include "ArdvexCore/wire/ArdvexReceiveFEC.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

#include "ArdvexCore/wire/ArdvexFECFraming.h"
#include "ArdvexCore/wire/ArdvexFECProfile.h"
#include "ArdvexCore/wire/ArdvexGaloisField.h"

namespace ardvex::wire {
namespace {

// Storage reserved per slot up front: enough for any member of a default
// group (at most 1305 bytes, framed 1307) and for a full 1500-byte MTU.
constexpr size_t kReservedWireBytes = 1536;
// Parity blocks reserved per group: the sender never sends more than three.
constexpr size_t kReservedParityPerGroup = 3;
constexpr size_t kMaxManifest = 255;
constexpr size_t kReservedRecovered = 8;
constexpr size_t kReservedFrames = 4;
// Shapes kept built: the default group with every parity count the sender
// may cap it to, and room for a few more.
constexpr size_t kCachedShapes = 8;

// The hold-off is compared with a nanosecond of slack: the caller's seconds
// are doubles, and t + 0.005 - t can come out a hair below 0.005 (it does
// for t = 1.0), which would hold a group back by one more datagram for no
// reason.
constexpr double kHoldSlackSeconds = 1e-9;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

struct ArdvexReceiveFEC::OutputFrame {
  struct Entry {
    uint32_t streamID;
    ArdvexFECMemberID id;
    size_t offset;
    size_t length;
    uint64_t source;
  };
  bool inUse = false;
  std::vector<Entry> entries;
  std::vector<uint8_t> bytes;
  std::vector<Recovered> items;
};

bool ArdvexReceiveFEC::Recovered::operator==(const Recovered& other) const {
  return streamID == other.streamID && id == other.id && source == other.source &&
         std::ranges::equal(bytes, other.bytes);
}

ArdvexReceiveFEC::Result::Result(Result&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}

ArdvexReceiveFEC::Result& ArdvexReceiveFEC::Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    release();
    frame_ = std::exchange(other.frame_, nullptr);
  }
  return *this;
}

ArdvexReceiveFEC::Result::~Result() { release(); }

void ArdvexReceiveFEC::Result::release() {
  if (frame_) frame_->inUse = false;
  frame_ = nullptr;
}

std::span<const ArdvexReceiveFEC::Recovered> ArdvexReceiveFEC::Result::items() const {
  if (!frame_) return {};
  return frame_->items;
}

ArdvexReceiveFEC::ArdvexReceiveFEC(int wireCapacity, int groupLimit)
    : codes_(kCachedShapes, {{ArdvexFECProfile::defaultProfile.k, 3},
                             {ArdvexFECProfile::defaultProfile.k, 2},
                             {ArdvexFECProfile::defaultProfile.k, 1}}) {
  // The kernel choice is made once behind a static; make it here rather
  // than on the receive thread's first decode.
  (void)ArdvexGaloisField::bestKernel();
  const size_t ringSize = static_cast<size_t>(std::max(wireCapacity, 1));
  ring_.resize(ringSize);
  for (auto& slot : ring_) slot.bytes.reserve(kReservedWireBytes);
  // At most half full, so probe runs stay short.
  wireIndex_.assign(std::bit_ceil(ringSize * 2), IndexEntry{});

  maxGroups_ = static_cast<size_t>(std::max(groupLimit, 1));
  groups_.resize(maxGroups_ + 1);
  for (auto& group : groups_) {
    group.manifest.reserve(kMaxManifest);
    group.parity.resize(kReservedParityPerGroup);
    for (auto& entry : group.parity) entry.bytes.reserve(kReservedWireBytes + ArdvexFECFraming::lengthPrefixBytes);
  }

  const ArdvexFECProfile typical = ArdvexFECProfile::defaultProfile;
  const size_t typicalBlock = kReservedWireBytes + ArdvexFECFraming::lengthPrefixBytes;
  armedSnapshot_.reserve(groups_.size());
  presentIndex_.reserve(kMaxManifest);
  presentBytes_.reserve(kMaxManifest);
  isPresent_.reserve(kMaxManifest);
  received_.reserve(2 * kMaxManifest);
  outSpans_.reserve(kMaxManifest);
  framed_.reserve(size_t{typical.k} * typicalBlock);
  rebuilt_.reserve(size_t{typical.m} * typicalBlock);

  for (size_t i = 0; i < kReservedFrames; ++i) {
    auto frame = std::make_unique<OutputFrame>();
    frame->entries.reserve(kReservedRecovered);
    frame->items.reserve(kReservedRecovered);
    frame->bytes.reserve(kReservedRecovered * kReservedWireBytes);
    frames_.push_back(std::move(frame));
  }
}

ArdvexReceiveFEC::~ArdvexReceiveFEC() = default;

// ---- wire index ----

uint32_t ArdvexReceiveFEC::hashOf(const WireKey& key) {
  const uint64_t a = (uint64_t{key.streamID} << 32) | key.member.sequence;
  const uint64_t b = (uint64_t{key.member.channelOffset} << 16) | key.member.frameOffset;
  return static_cast<uint32_t>(mix(a ^ mix(b + 0x9E3779B97F4A7C15ull) ^ mix(key.source)));
}

std::optional<size_t> ArdvexReceiveFEC::findWire(const WireKey& key, uint32_t hash) const {
  const size_t mask = wireIndex_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexEntry entry = wireIndex_[i];
    if (entry.slot < 0) return std::nullopt;
    if (entry.hash == hash && ring_[static_cast<size_t>(entry.slot)].key == key) return static_cast<size_t>(entry.slot);
  }
}

void ArdvexReceiveFEC::indexInsert(size_t slot) {
  const size_t mask = wireIndex_.size() - 1;
  const uint32_t hash = ring_[slot].hash;
  size_t i = hash & mask;
  while (wireIndex_[i].slot >= 0) i = (i + 1) & mask;
  wireIndex_[i] = {static_cast<int32_t>(slot), hash};
}

void ArdvexReceiveFEC::indexErase(size_t slot) {
  const size_t mask = wireIndex_.size() - 1;
  size_t i = ring_[slot].hash & mask;
  while (wireIndex_[i].slot != static_cast<int32_t>(slot)) i = (i + 1) & mask;
  // Backward-shift deletion keeps every later entry of the probe run
  // reachable without tombstones.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; wireIndex_[j].slot >= 0; j = (j + 1) & mask) {
    const size_t home = wireIndex_[j].hash & mask;
    // Move entry j into the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      wireIndex_[hole] = wireIndex_[j];
      hole = j;
    }
  }
  wireIndex_[hole] = IndexEntry{};
}

bool ArdvexReceiveFEC::holdsWire(const WireKey& key) const { return findWire(key).has_value(); }

// ---- groups ----

std::optional<size_t> ArdvexReceiveFEC::findGroup(const GroupKey& key) const {
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].used && groups_[i].key == key) return i;
  }
  return std::nullopt;
}

bool ArdvexReceiveFEC::holdsGroup(const GroupKey& key) const { return findGroup(key).has_value(); }

bool ArdvexReceiveFEC::isArmed(const GroupKey& key) const {
  auto slot = findGroup(key);
  return slot && groups_[*slot].armedAtSeconds.has_value();
}

bool ArdvexReceiveFEC::isReconstructed(const GroupKey& key) const {
  auto slot = findGroup(key);
  return slot && groups_[*slot].reconstructed;
}

void ArdvexReceiveFEC::evictGroupsOverLimit() {
  while (groupCount_ > maxGroups_) {
    std::optional<size_t> oldest;
    for (size_t i = 0; i < groups_.size(); ++i) {
      if (!groups_[i].used) continue;
      if (!oldest || groups_[i].lastTouch < groups_[*oldest].lastTouch) oldest = i;
    }
    // Member links and the armed state go with the slot: both live in it.
    Group& victim = groups_[*oldest];
    if (!victim.reconstructed) --waitingGroups_;
    victim.used = false;
    disarm(victim);
    --groupCount_;
  }
}

void ArdvexReceiveFEC::storeParity(Group& group, int index, std::span<const uint8_t> block) {
  auto first = group.parity.begin();
  auto last = first + static_cast<std::ptrdiff_t>(group.parityCount);
  auto at = std::lower_bound(first, last, index, [](const ParityEntry& e, int i) { return e.index < i; });
  if (at == last || at->index != index) {
    const size_t position = static_cast<size_t>(at - first);
    if (group.parityCount == group.parity.size()) group.parity.emplace_back();
    // Rotate the spare entry (with its reserved bytes) into place instead of
    // shifting buffers around.
    auto begin = group.parity.begin();
    std::rotate(begin + static_cast<std::ptrdiff_t>(position),
                begin + static_cast<std::ptrdiff_t>(group.parityCount),
                begin + static_cast<std::ptrdiff_t>(group.parityCount) + 1);
    ++group.parityCount;
    at = group.parity.begin() + static_cast<std::ptrdiff_t>(position);
    at->index = index;
  }
  at->bytes.assign(block.begin(), block.end());
}

// ---- output ----

ArdvexReceiveFEC::OutputFrame* ArdvexReceiveFEC::acquireFrame() {
  for (auto& frame : frames_) {
    if (!frame->inUse) {
      frame->inUse = true;
      frame->entries.clear();
      frame->bytes.clear();
      frame->items.clear();
      return frame.get();
    }
  }
  // Only when rebuilt datagrams are fed back more than a few levels deep.
  frames_.push_back(std::make_unique<OutputFrame>());
  frames_.back()->inUse = true;
  return frames_.back().get();
}

ArdvexReceiveFEC::Result ArdvexReceiveFEC::finish(OutputFrame* out) {
  if (!out) return Result();
  // Spans are made only now, once the byte store has stopped growing.
  for (const auto& e : out->entries) {
    out->items.push_back({e.streamID, e.id, std::span<const uint8_t>(out->bytes.data() + e.offset, e.length), e.source});
  }
  return Result(out);
}

// ---- ingest ----

ArdvexReceiveFEC::ParityPresence& ArdvexReceiveFEC::presenceOf(uint32_t streamID, uint64_t source) {
  ++presenceTouches_;
  auto matches = [&](const ParityPresence& p) { return p.used && p.streamID == streamID && p.source == source; };
  if (!matches(presence_[lastPresence_])) {
    size_t found = presence_.size();
    size_t oldest = 0;
    for (size_t i = 0; i < presence_.size(); ++i) {
      if (matches(presence_[i])) {
        found = i;
        break;
      }
      if (!presence_[i].used || (presence_[oldest].used && presence_[i].lastTouch < presence_[oldest].lastTouch)) {
        oldest = i;
      }
    }
    if (found == presence_.size()) {
      // A stream not tracked (new, or forgotten for newer ones) may bring
      // parity, as at its start.
      found = oldest;
      presence_[found] = ParityPresence{true, streamID, source, 0, 0};
    }
    lastPresence_ = found;
  }
  presence_[lastPresence_].lastTouch = presenceTouches_;
  return presence_[lastPresence_];
}

void ArdvexReceiveFEC::arm(Group& group, double nowSeconds) {
  group.armedAtSeconds = nowSeconds;
  ++armedGroups_;
}

void ArdvexReceiveFEC::disarm(Group& group) {
  if (!group.armedAtSeconds) return;
  group.armedAtSeconds.reset();
  --armedGroups_;
}

void ArdvexReceiveFEC::pollArmedGroups(double nowSeconds, OutputFrame*& out) {
  // Every ingest polls: most find nothing armed, and need not walk the
  // groups to learn it.
  if (armedGroups_ == 0) return;
  armedSnapshot_.clear();
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].used && groups_[i].armedAtSeconds) armedSnapshot_.push_back(i);
  }
  for (size_t slot : armedSnapshot_) tryRecover(slot, nowSeconds, out);
}

ArdvexReceiveFEC::Result ArdvexReceiveFEC::ingestWire(uint32_t streamID, ArdvexFECMemberID member,
                                                      std::span<const uint8_t> bytes, double nowSeconds,
                                                      uint64_t source) {
  OutputFrame* out = nullptr;
  pollArmedGroups(nowSeconds, out);
  ParityPresence& presence = presenceOf(streamID, source);
  if (presence.membersSinceParity >= membersWithoutParity) {
    ++unfiledWires_;
    return finish(out);
  }
  ++presence.membersSinceParity;

  const WireKey key{streamID, member, source};
  const uint32_t hash = hashOf(key);
  std::optional<size_t> slot = findWire(key, hash);
  if (!slot) {
    WireSlot& oldest = ring_[wireRingPos_];
    if (oldest.used) {
      indexErase(wireRingPos_);
      --wireCount_;
    }
    oldest.used = true;
    oldest.key = key;
    oldest.hash = hash;
    indexInsert(wireRingPos_);
    ++wireCount_;
    slot = wireRingPos_;
    wireRingPos_ = (wireRingPos_ + 1) % ring_.size();
  }
  ring_[*slot].bytes.assign(bytes.begin(), bytes.end());

  // Every group of this source and stream whose manifest lists the member.
  for (size_t g = 0; waitingGroups_ > 0 && g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    if (!group.used || group.key.streamID != streamID || group.key.source != source) continue;
    // A group already complete or rebuilt needs no member (and is never
    // armed): most groups held are, and their manifests need no search.
    if (group.reconstructed) continue;
    if (std::find(group.manifest.begin(), group.manifest.end(), member) == group.manifest.end()) continue;
    tryRecover(g, nowSeconds, out);
  }
  return finish(out);
}

ArdvexReceiveFEC::Result ArdvexReceiveFEC::ingestParity(const ArdvexFECParityPacketView& packet, double nowSeconds,
                                                        uint64_t source) {
  OutputFrame* out = nullptr;
  pollArmedGroups(nowSeconds, out);

  ++counter_;
  if (packet.k < 1 || packet.m < 1 || packet.parityIndex >= packet.m ||
      packet.manifestBytes.size() != size_t{packet.k} * ArdvexFECMemberID::wireSize) {
    return finish(out);
  }

  presenceOf(packet.streamID, source).membersSinceParity = 0;
  const GroupKey key{packet.streamID, packet.groupID, source};
  std::optional<size_t> slot = findGroup(key);
  if (!slot) {
    // groups_ has one slot more than the limit, so one is always free here.
    auto free = std::find_if(groups_.begin(), groups_.end(), [](const Group& g) { return !g.used; });
    assert(free != groups_.end());
    Group& group = *free;
    group.used = true;
    group.key = key;
    group.manifest.clear();
    for (size_t i = 0; i < packet.manifestCount(); ++i) group.manifest.push_back(packet.member(i));
    group.k = packet.k;
    group.m = packet.m;
    group.blockBytes = packet.blockBytes;
    group.parityCount = 0;
    group.reconstructed = false;
    group.lastTouch = counter_;
    disarm(group);
    ++groupCount_;
    ++waitingGroups_;
    slot = static_cast<size_t>(free - groups_.begin());
    evictGroupsOverLimit();
  }
  Group& group = groups_[*slot];
  group.lastTouch = counter_;
  // Without loss the first parity packet already finds every member, so
  // the group's other m - 1 blocks land here: a group rebuilt or complete
  // reads no parity again, and copying each block into storage that has
  // gone cold since the group before cost more than the rest of the call.
  // Its touch still counts, so eviction keeps the order it always had.
  if (group.reconstructed) return finish(out);
  storeParity(group, packet.parityIndex, packet.parityBlock);

  tryRecover(*slot, nowSeconds, out);
  return finish(out);
}

void ArdvexReceiveFEC::tryRecover(size_t groupSlot, double nowSeconds, OutputFrame*& out) {
  Group& group = groups_[groupSlot];
  if (!group.used) return;
  if (group.reconstructed) {
    disarm(group);
    return;
  }

  const size_t k = static_cast<size_t>(group.k);
  presentIndex_.clear();
  presentBytes_.clear();
  for (size_t i = 0; i < group.manifest.size(); ++i) {
    if (auto wire = findWire({group.key.streamID, group.manifest[i], group.key.source})) {
      presentIndex_.push_back(static_cast<int>(i));
      presentBytes_.push_back(ring_[*wire].bytes);
    }
  }
  if (presentIndex_.size() == k) {
    markReconstructed(group);
    return;
  }
  if (presentIndex_.size() + group.parityCount < k) return;
  if (group.k + group.m > 256) return;  // a shape the code refuses

  if (!group.armedAtSeconds) {
    arm(group, nowSeconds);
    return;
  }
  if (nowSeconds - *group.armedAtSeconds < recoveryHoldSeconds - kHoldSlackSeconds) return;

  // Decoder input: present members that fit the block, framed, in manifest
  // order; then the parity blocks in index order. Only the first k count.
  const size_t blockBytes = static_cast<size_t>(group.blockBytes);
  isPresent_.assign(k, 0);
  size_t usable = 0;
  for (size_t p = 0; p < presentIndex_.size(); ++p) {
    const size_t size = presentBytes_[p].size();
    if (size < 65536 && size + ArdvexFECFraming::lengthPrefixBytes <= blockBytes) ++usable;
  }
  if (usable + group.parityCount < k) return;
  // The parity blocks that will be among the first k must have the group's
  // length, or the decode fails; find that out before framing anything.
  const size_t parityUsed = k - usable;
  for (size_t r = 0; r < parityUsed; ++r) {
    if (group.parity[r].bytes.size() != blockBytes) return;
  }

  framed_.resize(usable * blockBytes);
  received_.clear();
  size_t framedCount = 0;
  for (size_t p = 0; p < presentIndex_.size(); ++p) {
    std::span<uint8_t> block(framed_.data() + framedCount * blockBytes, blockBytes);
    if (!ArdvexFECFraming::frameInto(presentBytes_[p], block)) continue;
    ++framedCount;
    isPresent_[static_cast<size_t>(presentIndex_[p])] = 1;
    received_.push_back({presentIndex_[p], block});
  }
  for (size_t r = 0; r < parityUsed; ++r) {
    received_.push_back({group.k + group.parity[r].index, group.parity[r].bytes});
  }

  const ArdvexReedSolomon* code = codes_.code(group.k, group.m);
  if (!code) return;
  const size_t missing = k - framedCount;
  rebuilt_.resize(missing * blockBytes);
  outSpans_.assign(k, std::span<uint8_t>());
  for (size_t i = 0, n = 0; i < k; ++i) {
    if (!isPresent_[i]) outSpans_[i] = std::span<uint8_t>(rebuilt_.data() + (n++) * blockBytes, blockBytes);
  }
  if (!code->decodeInto(received_, blockBytes, outSpans_, workspace_)) return;

  for (size_t i = 0; i < k; ++i) {
    if (isPresent_[i]) continue;
    auto payload = ArdvexFECFraming::unframeView(outSpans_[i]);
    if (!payload) continue;
    if (!out) out = acquireFrame();
    out->entries.push_back({group.key.streamID, group.manifest[i], out->bytes.size(), payload->size(), group.key.source});
    out->bytes.insert(out->bytes.end(), payload->begin(), payload->end());
  }
  markReconstructed(group);
}

void ArdvexReceiveFEC::markReconstructed(Group& group) {
  if (!group.reconstructed) --waitingGroups_;
  group.reconstructed = true;
  disarm(group);
}

}  // namespace ardvex::wire
