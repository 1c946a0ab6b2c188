// Installing a list of transmit sessions: the transmit half of route
// application. Runtimes and rings are built before the lock; the swap under
// it allocates little; what is replaced is freed after it.

#include <algorithm>
#include <cmath>
#include <mutex>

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
  {
    std::lock_guard guard(lock_);
    prepared.captureRate = captureSampleRate_;
    currentWidth = outboundBucketRings_ ? outboundBucketRings_->width : 0;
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
  const int64_t width = planFanout(active, prepared.captureRate).width;
  if (width != currentWidth) prepared.rings = std::make_unique<OutboundBucketRingsSnapshot>(width);
  return prepared;
}

std::vector<std::unique_ptr<TransmitSessionRuntime>> CoreAudioPCMBridge::applyPreparedTransmitSessions(
    PreparedTransmitSessions& prepared) {
  std::map<std::string, std::unique_ptr<TransmitSessionRuntime>> runtimes;
  for (const PCMTransmitSessionConfig& s : prepared.sessions) {
    if (runtimes.contains(s.sessionID)) continue;
    auto old = transmitSessionRuntimes_.find(s.sessionID);
    const bool hasOld = old != transmitSessionRuntimes_.end();
    const auto reused = prepared.reused.find(s.sessionID);
    if (hasOld && reused != prepared.reused.end() && old->second.get() == reused->second) {
      // Hot update: same backlog, possibly a new patch or gains. Re-patched
      // channels fade from their last sent sample over 96 frames.
      TransmitSessionRuntime& runtime = *old->second;
      for (size_t c = 0; c < static_cast<size_t>(kChannels); ++c) {
        const bool mapChanged = sendMapEntry(runtime.config, c) != sendMapEntry(s, c);
        const bool gainChanged = std::fabs(clampedGain(runtime.config, c) - clampedGain(s, c)) > kGainChangeEpsilon;
        if (!mapChanged && !gainChanged) continue;
        runtime.transitionStart[c] = runtime.lastSampleValid[c] ? runtime.lastSamples[c] : 0.0f;
        runtime.transitionRemaining[c] = kTransitionFrames;
      }
      runtime.config = s;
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
    if (hasOld && sameDestination(old->second->config, s)) {
      // Same stream to the same place: the receiver keeps its sequence.
      fresh->sequence = old->second->sequence;
      fresh->levelSequence = old->second->levelSequence;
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

  std::map<std::string, std::shared_ptr<TransmitDestinationRuntime>> destinations;
  activeTransmitSessions_.clear();
  activeTransmitDestinations_.clear();
  for (const PCMTransmitSessionConfig& s : prepared.sessions) {
    auto destination = std::make_shared<TransmitDestinationRuntime>(s);
    if (auto old = transmitDestinationsBySessionID_.find(s.sessionID); old != transmitDestinationsBySessionID_.end()) {
      destination->updateCount = old->second->updateCount + 1;
    }
    destination->session = transmitSessionRuntimes_.at(s.sessionID).get();
    if (s.endpointKey && !s.activeTransmitChannels.empty()) {
      activeTransmitSessions_.push_back(s);
      activeTransmitDestinations_.push_back(destination);
    }
    destinations[s.sessionID] = std::move(destination);
  }
  transmitDestinationsBySessionID_ = std::move(destinations);
  transmitSessions_ = prepared.sessions;
  sendMap_ = transmitSessions_.empty() ? std::vector<int>(kChannels, 0) : transmitSessions_.front().sendMap;
  publishActiveTransmitBuckets(std::move(prepared.rings));
  return retired;
}

void CoreAudioPCMBridge::retireTransmitObjects(std::vector<std::unique_ptr<TransmitSessionRuntime>> runtimes) {
  for (auto& r : runtimes) reclaimer_.retire(std::move(r));
  retireParkedObjects();
}

}  // namespace ardvex::engine
