// What became of each received stream's datagrams: counted when their
// sequence plays or is skipped, never at an arbitrary moment, so that what
// is still on its way (reordered, delayed within the buffer) is not lost.

#include <algorithm>
#include <array>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMDatagramLayout.h"

namespace ardvex::engine {

namespace {

// The datagrams the sender cut a sequence into. PCM follows the
// packetiser's layout over the channels the stream carries about then;
// packed Opus depends on its bit rates, so a sequence that came whole says
// how many, and one that did not counts what the last whole one had.
int64_t sentDatagrams(const ReceiveStreamState& stream, const PacketAssembly& assembly) {
  const auto present = static_cast<int64_t>(assembly.packets.size());
  if (present == 0) return stream.datagramsPerSequence;
  ReceiveChannelMask channels = stream.presentChannels(assembly.key.sequenceNumber);
  for (const wire::NativeAudioPacket& p : assembly.packets) {
    for (int64_t c = p.channelOffset(); c < p.channelOffset() + p.payloadChannelCount(); ++c) channels.set(c);
  }
  const wire::NativeAudioPacket& first = assembly.packets.front();
  if (first.codec() == Codec::opus) {
    if (PCMPacketAssembly::coversRequiredChannels(assembly.packets, channels)) return present;
    return std::max(present, stream.datagramsPerSequence);
  }
  std::array<int, 128> list{};
  size_t n = 0;
  channels.forEach([&](int64_t c) { list[n++] = static_cast<int>(c); });
  const int64_t laidOut = PCMDatagramLayout::datagramsPerPacket(std::span<const int>(list.data(), n),
                                                                first.frameCount(), first.codec());
  return std::max(present, laidOut);
}

}  // namespace

void CoreAudioPCMBridge::countReleasedSequence(ReceiveStreamState& stream, const PacketAssembly& assembly, double t) {
  ReceiveLossCounts& counts = stream.lossCounts;
  const uint32_t sequence = assembly.key.sequenceNumber;
  const int64_t sent = sentDatagrams(stream, assembly);
  // The sequences the drain skips to reach this one: lost on the way when
  // nothing of them ever came (what came and the receiver dropped is
  // counted as dropped). Each is taken to have been cut like this one.
  if (stream.lastPlayedSequence) {
    const uint32_t skipped = sequence - *stream.lastPlayedSequence - 1;
    if (skipped >= 1 && skipped <= 0x7FFFFFFDu) {
      const int64_t each = std::max<int64_t>(sent, 1);
      if (skipped < ReceiveStreamState::kPlayedMemory) {
        for (uint32_t s = *stream.lastPlayedSequence + 1; s != sequence; ++s) {
          if (stream.wasHeard(s)) continue;
          counts.expected += each;
          counts.lost += each;
          counts.unrepaired += each;
          stream.owe(s, each, false);
        }
      } else {
        // An outage longer than the memory of what came: all of it lost.
        counts.expected += each * skipped;
        counts.lost += each * skipped;
        counts.unrepaired += each * skipped;
      }
    }
  }
  int64_t repaired = 0;
  bool replayed = false;
  for (const wire::NativeAudioPacket& p : assembly.packets) {
    if (p.receiveOrigin() == wire::ReceiveOrigin::arrived) continue;
    repaired += 1;
    const bool replay = p.receiveOrigin() == wire::ReceiveOrigin::replayed;
    replayed = replayed || replay;
    stream.rememberRepaired(sequence, p.channelOffset(), p.frameOffset(), p.receiveCopies(), false, replay);
  }
  if (replayed) {
    stream.repairedByRequest += 1;
    stream.noteLoss(t);
  }
  const int64_t missing = std::max<int64_t>(sent - static_cast<int64_t>(assembly.packets.size()), 0);
  counts.expected += sent;
  counts.repaired += repaired;
  counts.unrepaired += missing;
  counts.lost += repaired + missing;
  stream.datagramsPerSequence = sent;
  if (missing > 0) stream.owe(sequence, missing, assembly.lastRequested > 0 || assembly.answersRequest);
}

void CoreAudioPCMBridge::countLateArrival(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet) {
  const uint32_t sequence = packet.sequenceNumber();
  // Another copy of a datagram its sequence played as repaired: the
  // original, late, once there are more copies than replays asked for.
  if (ReceiveStreamState::Repaired* r = stream.repairedFor(sequence, packet.channelOffset(), packet.frameOffset())) {
    // Replays come as often as the sequence was asked for; one copy more is
    // the original.
    if (!stream.isOriginalCopy(packet, r->copies++)) return;
    r->channelOffset = -1;
    stream.lossCounts.lost -= 1;
    if (r->afterPlay) {
      stream.lossCounts.unrepaired -= 1;
      stream.lossCounts.lateRepaired -= 1;
    } else {
      stream.lossCounts.repaired -= 1;
      // The replay stood in for an original that was only late: no loss
      // the buffer must hold a request's round for. Left counted, the
      // replays that rescued a few late datagrams under +-5 ms of jitter
      // held a repair's room (92.5 ms where 22.5 covered the jitter).
      if (r->replayed) stream.repairedByRequest = std::max(0.0, stream.repairedByRequest - 1);
    }
    stream.lossCounts.late += 1;
    return;
  }
  // Nothing owed: a second copy of what played.
  ReceiveStreamState::Owed* owed = stream.owedFor(sequence);
  if (!owed) return;
  owed->datagrams -= 1;
  // The original, late (not lost), or a repair that came too late. Where
  // it was sealed tells them apart; else a request that went for it.
  bool original = packet.receiveOrigin() == wire::ReceiveOrigin::arrived && !owed->requested;
  if (packet.receiveOrigin() == wire::ReceiveOrigin::rebuilt) {
    original = false;
  } else if (const std::optional<uint64_t>& seal = packet.sealSequence()) {
    if (const std::optional<bool> replay = stream.sealedAfterLaterSequences(sequence, *seal)) original = !*replay;
  }
  if (original) {
    stream.lossCounts.late += 1;
    stream.lossCounts.lost -= 1;
    stream.lossCounts.unrepaired -= 1;
  } else {
    stream.lossCounts.lateRepaired += 1;
    stream.rememberRepaired(sequence, packet.channelOffset(), packet.frameOffset(), packet.receiveCopies(), true);
  }
}

void CoreAudioPCMBridge::countRestoredSequence(ReceiveStreamState& stream, uint32_t sequence) {
  ReceiveStreamState::Owed* owed = stream.owedFor(sequence);
  if (!owed) return;
  stream.lossCounts.unrepaired -= owed->datagrams;
  stream.lossCounts.repaired += owed->datagrams;
  owed->datagrams = 0;
}

std::optional<ReceiveLossCounts> CoreAudioPCMBridge::receiveLossCounts(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const ReceiveStreamState* stream = receiveStream(streamID);
  if (!stream) return std::nullopt;
  return stream->lossCounts;
}

}  // namespace ardvex::engine
