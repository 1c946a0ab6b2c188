// Installing a list of transmit sessions: the transmit half of route
// application. Runtimes and rings are built before the lock; the swap under
// it allocates little; what is replaced is freed after it.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/ArdvexTransmitRuntimePolicy.h"

namespace ardvex::engine {
namespace {

using ArdvexTransmitRuntimePolicy::RuntimeBacklogSignature;

int sendMapEntry(const PCMTransmitSessionConfig& config, size_t channel) {
  return channel < config.sendMap.size() ? config.sendMap[channel] : 0;
}

float clampedGain(const PCMTransmitSessionConfig& config, size_t channel) {
  return channel < config.sendGains.size() ? std::clamp(config.sendGains[channel], 0.0f, 1.0f) : 1.0f;
}

bool sameDestination(const PCMTransmitSessionConfig& a, const PCMTransmitSessionConfig& b) {
  return a.streamID == b.streamID && a.destinationStreamID == b.destinationStreamID && a.endpointKey == b.endpointKey;
}

}  // namespace

CoreAudioPCMBridge::PreparedTransmitSessions CoreAudioPCMBridge::prepareTransmitSessions(
    std::vector<PCMTransmitSessionConfig> sessions) {
  PreparedTransmitSessions prepared;
  prepared.sessions = std::move(sessions);
  int64_t currentWidth = 0;
  bool hasOpusPool = false;
  {
    std::lock_guard guard(lock_);
    prepared.captureRate = captureSampleRate_;
    currentWidth = outboundBucketRings_ ? outboundBucketRings_->width : 0;
    hasOpusPool = opusEncodePool_ != nullptr;
    for (const PCMTransmitSessionConfig& s : prepared.sessions) {
      const auto it = transmitSessionRuntimes_.find(s.sessionID);
      if (it != transmitSessionRuntimes_.end() && it->second->captureSampleRate == prepared.captureRate &&
          RuntimeBacklogSignature::from(it->second->config) == RuntimeBacklogSignature::from(s)) {
        prepared.reused[s.sessionID] = it->second.get();
      }
    }
  }
  std::vector<std::shared_ptr<TransmitDestinationRuntime>> active;
  for (const PCMTransmitSessionConfig& s : prepared.sessions) {
    if (!prepared.reused.contains(s.sessionID) && !prepared.runtimes.contains(s.sessionID)) {
      prepared.runtimes[s.sessionID] = std::make_unique<TransmitSessionRuntime>(s, prepared.captureRate);
    }
    if (s.endpointKey && !s.activeTransmitChannels.empty()) {
      active.push_back(std::make_shared<TransmitDestinationRuntime>(s));
    }
  }
  // The lanes for parallel Opus work start with the first Opus session and
  // stay with the bridge.
  const bool opus = std::any_of(prepared.sessions.begin(), prepared.sessions.end(),
                                [](const PCMTransmitSessionConfig& s) { return s.codec == Codec::opus; });
  if (opus && !hasOpusPool) {
    try {
      prepared.opusPool = std::make_unique<native::ParallelFor>("Ardvex.Opus");
    } catch (const std::system_error&) {
      // Without workers every channel is encoded on the outbound thread.
    }
  }
  const int64_t width = planFanout(active, prepared.captureRate).width;
  if (width != currentWidth) prepared.rings = std::make_unique<OutboundBucketRingsSnapshot>(width);
  // Slots for what the new sessions may queue, made before they send.
  outboundSendPool_.reserve(sendPoolSlotsFor(prepared.sessions, prepared.captureRate));
  return prepared;
}

std::vector<std::unique_ptr<TransmitSessionRuntime>> CoreAudioPCMBridge::applyPreparedTransmitSessions(
    PreparedTransmitSessions& prepared) {
  const std::vector<PCMTransmitSessionConfig>& next = prepared.sessions;
  const auto backlogReset = ArdvexTransmitRuntimePolicy::backlogResetSessionIDs(transmitSessions_, next);
  const auto encoderReset = ArdvexTransmitRuntimePolicy::encoderResetSessionIDs(transmitSessions_, next);
  const auto stable = ArdvexTransmitRuntimePolicy::stableDestinationSessionIDs(transmitSessions_, next);
  if (prepared.opusPool && !opusEncodePool_) opusEncodePool_ = std::move(prepared.opusPool);

  prepareTransmitPatchTransitions(next);
  resetOutboundSessionRuntime(backlogReset, stable, encoderReset);

  std::map<std::string, std::unique_ptr<TransmitSessionRuntime>> runtimes;
  for (const PCMTransmitSessionConfig& s : next) {
    if (runtimes.contains(s.sessionID)) continue;
    auto old = transmitSessionRuntimes_.find(s.sessionID);
    const bool hasOld = old != transmitSessionRuntimes_.end();
    const auto reused = prepared.reused.find(s.sessionID);
    if (hasOld && reused != prepared.reused.end() && old->second.get() == reused->second) {
      // Hot update: same backlog, possibly a new patch or gains.
      old->second->config = s;
      runtimes[s.sessionID] = std::move(old->second);
      transmitSessionRuntimes_.erase(old);
      continue;
    }
    std::unique_ptr<TransmitSessionRuntime> fresh;
    if (auto made = prepared.runtimes.find(s.sessionID); made != prepared.runtimes.end()) {
      fresh = std::move(made->second);
    } else {
      // Changed between the two lock scopes: made here, rarely.
      fresh = std::make_unique<TransmitSessionRuntime>(s, captureSampleRate_);
    }
    if (hasOld) {
      TransmitSessionRuntime& from = *old->second;
      const bool keepsBacklog = !backlogReset.contains(s.sessionID);
      if (keepsBacklog || stable.contains(s.sessionID)) {
        // Same stream to the same place: the receiver sees no sequence
        // break, and running crossfades go on.
        fresh->sequence = from.sequence;
        fresh->levelSequence = from.levelSequence;
        fresh->nextEgressRelease = from.nextEgressRelease;
        fresh->lastSamples = from.lastSamples;
        fresh->lastSampleValid = from.lastSampleValid;
        fresh->transitionStart = from.transitionStart;
        fresh->transitionRemaining = from.transitionRemaining;
      }
      // Only a new capture rate replaces a runtime whose backlog stays.
      if (keepsBacklog) fresh->retainBuffer = std::move(from.retainBuffer);
      if (!encoderReset.contains(s.sessionID)) {
        fresh->opusEncoders = std::move(from.opusEncoders);
        fresh->opusEncoderConfigs = std::move(from.opusEncoderConfigs);
      }
    } else if (auto preset = presetSequencesBySessionID_.find(s.sessionID); preset != presetSequencesBySessionID_.end()) {
      fresh->sequence = preset->second.first;
      fresh->levelSequence = preset->second.second;
      presetSequencesBySessionID_.erase(preset);
    }
    runtimes[s.sessionID] = std::move(fresh);
  }

  // What is left of the old runtimes is gone or replaced: nothing queued may
  // point at it any more.
  std::vector<std::unique_ptr<TransmitSessionRuntime>> retired;
  for (auto& [id, runtime] : transmitSessionRuntimes_) {
    const TransmitSessionRuntime* gone = runtime.get();
    std::erase_if(pendingPreparedAudioSends_, [gone](const PendingPreparedAudioSend& p) { return p.session == gone; });
    std::erase_if(pendingLevelSends_, [gone](const PendingLevelSend& p) { return p.session == gone; });
    retired.push_back(std::move(runtime));
  }
  transmitSessionRuntimes_ = std::move(runtimes);

  transmitSessions_ = next;
  activeTransmitSessions_.clear();
  for (const PCMTransmitSessionConfig& s : transmitSessions_) {
    if (s.endpointKey && !s.activeTransmitChannels.empty()) activeTransmitSessions_.push_back(s);
  }
  sendMap_ = transmitSessions_.empty() ? std::vector<int>(kChannels, 0) : transmitSessions_.front().sendMap;
  return retired;
}

void CoreAudioPCMBridge::prepareTransmitPatchTransitions(const std::vector<PCMTransmitSessionConfig>& next) {
  for (const PCMTransmitSessionConfig& s : next) {
    if (s.activeTransmitChannels.empty()) continue;
    const auto old = transmitSessionRuntimes_.find(s.sessionID);
    if (old == transmitSessionRuntimes_.end() || !sameDestination(old->second->config, s)) continue;
    // The four arrays always exist in a runtime (a missing one counts as
    // zeros), so changed channels are written in place.
    TransmitSessionRuntime& runtime = *old->second;
    for (int channel : s.activeTransmitChannels) {
      if (channel < 0 || channel >= kChannels) continue;
      const auto c = static_cast<size_t>(channel);
      const bool sourceChanged = sendMapEntry(runtime.config, c) != sendMapEntry(s, c);
      const bool gainChanged = std::fabs(clampedGain(runtime.config, c) - clampedGain(s, c)) > kGainChangeEpsilon;
      if (!sourceChanged && !gainChanged) continue;
      runtime.transitionStart[c] = runtime.lastSampleValid[c] ? runtime.lastSamples[c] : 0.0f;
      runtime.transitionRemaining[c] = kTransitionFrames;
    }
  }
}

void CoreAudioPCMBridge::resetOutboundSessionRuntime(const std::set<std::string>& backlogReset,
                                                     [[maybe_unused]] const std::set<std::string>& stable,
                                                     const std::set<std::string>& encoderReset) {
  if (backlogReset.empty()) return;
  // Prepared sends built before carry the old generation; a flush already
  // under way drops them.
  preparedSendGeneration_.fetch_add(1, std::memory_order_relaxed);
  const auto inReset = [&backlogReset](const TransmitSessionRuntime* s) {
    return s && backlogReset.contains(s->sessionID);
  };
  std::erase_if(pendingPreparedAudioSends_, [&](const PendingPreparedAudioSend& p) { return inReset(p.session); });
  std::erase_if(pendingLevelSends_, [&](const PendingLevelSend& p) { return inReset(p.session); });
  for (const std::string& id : backlogReset) {
    // Sequences, egress schedule and transition arrays live in the session
    // runtime, which a session in R never keeps: its replacement takes them
    // over only when the session is in S (applyPreparedTransmitSessions).
    // Its retain store and accumulators are never taken over.
    if (auto d = transmitDestinationsBySessionID_.find(id); d != transmitDestinationsBySessionID_.end()) {
      retiredDestinationsUnderLock_.push_back(std::move(d->second));
      transmitDestinationsBySessionID_.erase(d);
    }
  }
  for (const std::string& id : encoderReset) {
    const std::string prefix = id + ":";
    std::erase_if(reportedOpusEncodeErrors_, [&prefix](const std::string& key) { return key.starts_with(prefix); });
  }
}

void CoreAudioPCMBridge::rebuildTransmitDestinations(std::unique_ptr<OutboundBucketRingsSnapshot> preparedRings) {
  for (auto it = transmitDestinationsBySessionID_.begin(); it != transmitDestinationsBySessionID_.end();) {
    if (transmitSessionRuntimes_.contains(it->first)) {
      ++it;
      continue;
    }
    retiredDestinationsUnderLock_.push_back(std::move(it->second));
    it = transmitDestinationsBySessionID_.erase(it);
  }
  for (const PCMTransmitSessionConfig& s : transmitSessions_) {
    std::shared_ptr<TransmitDestinationRuntime>& destination = transmitDestinationsBySessionID_[s.sessionID];
    if (!destination) {
      destination = std::make_shared<TransmitDestinationRuntime>(s);
    } else {
      TransmitDestinationRuntime& d = *destination;
      ++d.updateCount;
      d.config = s;
      d.refreshShape();
      d.refreshChannelMasks();
      // A compressor stays while its channel is active and it still fits.
      for (size_t c = 0; c < d.compressors.size(); ++c) {
        std::unique_ptr<TransmitCompressorRuntime>& compressor = d.compressors[c];
        if (!compressor) continue;
        const uint64_t mask = c < 64 ? d.channels_1_64 : d.channels_65_128;
        const bool active = (mask >> (c % 64) & 1u) != 0;
        const bool fits = compressor->sessionID == s.sessionID && compressor->sampleRate == s.sampleRate &&
                          compressor->encoderLatency == s.packetFrameCount &&
                          compressor->opusApplication == d.opusApplication;
        if (!active || !fits) retiredCompressorsUnderLock_.push_back(std::move(compressor));
      }
    }
    destination->session = transmitSessionRuntimes_.at(s.sessionID).get();
  }
  activeTransmitDestinations_.clear();
  for (const PCMTransmitSessionConfig& s : activeTransmitSessions_) {
    activeTransmitDestinations_.push_back(transmitDestinationsBySessionID_.at(s.sessionID));
  }
  publishActiveTransmitBuckets(std::move(preparedRings));
}

void CoreAudioPCMBridge::retireTransmitObjects(std::vector<std::unique_ptr<TransmitSessionRuntime>> runtimes) {
  // Destinations and compressors are reached only under the bridge lock, so
  // they can go as soon as it is left; session runtimes may still be read
  // by a flush under way and wait for the reclaimer.
  std::vector<std::shared_ptr<TransmitDestinationRuntime>> destinations;
  std::vector<std::unique_ptr<TransmitCompressorRuntime>> compressors;
  {
    std::lock_guard guard(lock_);
    destinations.swap(retiredDestinationsUnderLock_);
    compressors.swap(retiredCompressorsUnderLock_);
  }
  for (auto& r : runtimes) reclaimer_.retire(std::move(r));
  retireParkedObjects();
}

}  // namespace ardvex::engine
