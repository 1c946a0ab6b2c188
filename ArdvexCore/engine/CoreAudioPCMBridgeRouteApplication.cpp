// Route and session application: the owner's routing updates, normalised,
// applied in two lock scopes (find what is missing; build it outside the
// lock; apply everything under it), published to the realtime threads, and
// what went away released after the lock.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/ArdvexTransmitRuntimePolicy.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "platform/dispatch/WeakOwner.h"

namespace ardvex::engine {

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* codecName(Codec c) {
  switch (c) {
    case Codec::pcm: return "pcm";
    case Codec::voice: return "voice";
    case Codec::opus: return "opus";
    case Codec::pcm16: return "pcm16";
    case Codec::pcm24: return "pcm24";
  }
  return "pcm";
}

std::string sessionLine(const PCMTransmitSessionConfig& s) {
  const char* mode = s.opusEnabled ? (s.voiceMode ? "opus-voice" : "opus-audio") : "pcm";
  return "event=transmit-session-applied stream=" + std::to_string(s.streamID) + " sessionID=" + s.sessionID +
         " mode=" + mode + " codec=" + codecName(s.codec) + " sampleRate=" + std::to_string(s.sampleRate) +
         " packetFrames=" + std::to_string(s.packetFrameCount) + " opusBitrate=" +
         std::to_string(s.opusBitratePerChannel);
}

std::string resetLine(const char* reason, size_t previous, size_t next, const std::set<std::string>& reset) {
  std::string ids;
  for (const auto& id : reset) ids += (ids.empty() ? "" : ",") + id;  // std::set: ascending
  return std::string("event=outbound-runtime-reset reason=") + reason + " previousSessions=" +
         std::to_string(previous) + " nextSessions=" + std::to_string(next) + " resetSessions=" + ids;
}

}  // namespace

// ---- Normalisation.

PCMTransmitSessionConfig CoreAudioPCMBridge::normalizedSession(PCMTransmitSessionConfig s) {
  if (s.streamID == 0) s.streamID = 1;
  s.sendMap = normalizedChannelMap(s.sendMap);
  // The caller's active list is not used: it follows from the map.
  s.activeTransmitChannels = PCMTransmitSessionConfig::activeChannels(s.sendMap, std::nullopt);
  s.packetFrameCount = std::clamp<int64_t>(s.packetFrameCount, 1, 2880);
  s.sampleRate = s.codec == Codec::opus ? 48000 : std::max<int64_t>(1, s.sampleRate);
  return s;
}

std::vector<int> CoreAudioPCMBridge::normalizedChannelMap(const std::vector<int>& map) {
  std::vector<int> out(kChannels, 0);
  for (size_t i = 0; i < map.size() && i < out.size(); ++i) out[i] = std::clamp(map[i], 0, 128);
  return out;
}

std::array<std::vector<PCMReceiveRoute>, 128> CoreAudioPCMBridge::normalizedReceiveRoutes(const ReceiveRouteTable& routes) {
  std::array<std::vector<PCMReceiveRoute>, 128> out;
  for (size_t i = 0; i < routes.size() && i < out.size(); ++i) {
    for (PCMReceiveRoute r : routes[i]) {
      if (r.receiveChannel < 1 || r.receiveChannel > 128) continue;
      r.gain = std::clamp(r.gain, 0.0f, 1.0f);
      if (std::find(out[i].begin(), out[i].end(), r) == out[i].end()) out[i].push_back(r);
    }
  }
  return out;
}

std::vector<uint32_t> CoreAudioPCMBridge::routedStreamIDs(const std::array<std::vector<PCMReceiveRoute>, 128>& routes) {
  std::vector<uint32_t> ids;
  for (const auto& list : routes) {
    for (const auto& r : list) {
      if (r.streamID && std::find(ids.begin(), ids.end(), *r.streamID) == ids.end()) ids.push_back(*r.streamID);
    }
  }
  return ids;
}

void CoreAudioPCMBridge::ensureCaptureScratchCapacity(int64_t frames) {
  const int64_t f = std::clamp<int64_t>(frames, 64, kMaxFrames);
  if (static_cast<int64_t>(captureSamplesScratch_.size()) < f * kChannels) {
    captureSamplesScratch_.resize(static_cast<size_t>(f * kChannels), 0.0f);
  }
}

// ---- Sources: built outside the lock, checked and used under it.

namespace {

ReceiveChannelMask routedChannels(const std::array<std::vector<PCMReceiveRoute>, 128>& routes, uint32_t streamID) {
  ReceiveChannelMask routed;
  for (const auto& list : routes) {
    for (const auto& r : list) {
      if (r.streamID == streamID) routed.set(r.receiveChannel - 1);
    }
  }
  return routed;
}

}  // namespace

std::shared_ptr<ReceiveSourceRuntime> CoreAudioPCMBridge::PreparedReceiveSources::freshFor(uint32_t streamID) const {
  const auto it = std::find_if(fresh.begin(), fresh.end(), [streamID](const auto& s) { return s->streamID == streamID; });
  return it == fresh.end() ? nullptr : *it;
}

std::shared_ptr<ReceiveSourceRuntime> CoreAudioPCMBridge::PreparedReceiveSources::widenedFor(
    const ReceiveSourceRuntime* from, int64_t channels) const {
  const auto it = std::find_if(widened.begin(), widened.end(), [&](const Widened& w) {
    return w.from.get() == from && w.source->channelCount == channels;
  });
  return it == widened.end() ? nullptr : it->source;
}

std::vector<CoreAudioPCMBridge::ReceiveSourceBuild> CoreAudioPCMBridge::receiveSourcesToBuild(
    const std::array<std::vector<PCMReceiveRoute>, 128>& routes, const PreparedReceiveSources& prepared) const {
  std::vector<ReceiveSourceBuild> builds;
  for (const uint32_t id : routedStreamIDs(routes)) {
    const int64_t want = PCMReceiveBufferPolicy::receiveChannelCapacity(routedChannels(routes, id).highest() + 1);
    const auto it = receiveSourcesByStreamID_.find(id);
    if (it == receiveSourcesByStreamID_.end()) {
      if (!prepared.freshFor(id)) builds.push_back({id, nullptr, want, receiveBlockCapacity(id)});
    } else if (want > it->second->channelCount && !prepared.widenedFor(it->second.get(), want)) {
      // A narrower source is kept: slots are only ever added.
      builds.push_back({id, it->second, want, std::max(it->second->ringBlockFrames, receiveBlockCapacity(id))});
    }
  }
  return builds;
}

void CoreAudioPCMBridge::buildReceiveSources(const std::vector<ReceiveSourceBuild>& builds,
                                             PreparedReceiveSources& prepared) const {
  for (const ReceiveSourceBuild& b : builds) {
    if (!b.from) {
      prepared.fresh.push_back(makeReceiveSource(b.streamID, b.channels, 64, 48000, b.blockFrames));
    } else {
      prepared.widened.push_back({b.from, makeReceiveSource(b.streamID, b.channels, b.from->ringBlockCount,
                                                            b.from->playoutFrameCapacity, b.blockFrames)});
    }
  }
}

std::unique_lock<EngineMutex> CoreAudioPCMBridge::lockWithReceiveSourcesBuilt(
    const std::array<std::vector<PCMReceiveRoute>, 128>& routes, PreparedReceiveSources& prepared) {
  // Each pass builds what the last check found missing; only a route update
  // racing this one on another control thread makes a second pass.
  for (;;) {
    std::unique_lock guard(lock_);
    const std::vector<ReceiveSourceBuild> builds = receiveSourcesToBuild(routes, prepared);
    if (builds.empty()) return guard;
    guard.unlock();
    buildReceiveSources(builds, prepared);
  }
}

void CoreAudioPCMBridge::insertFreshReceiveSources(const PreparedReceiveSources& prepared) {
  for (const auto& source : prepared.fresh) receiveSourcesByStreamID_.try_emplace(source->streamID, source);
}

// ---- The updates.

void CoreAudioPCMBridge::applyAudioRouteUpdate(std::vector<PCMTransmitSessionConfig> sessions,
                                               const ReceiveRouteTable& routes) {
  const double start = wallSeconds();
  for (auto& s : sessions) s = normalizedSession(std::move(s));
  // Session runtimes (with their primed converters) are built outside the
  // lock too.
  applyPreparedAudioRouteUpdate(prepareTransmitSessions(std::move(sessions)), routes, start);
}

void CoreAudioPCMBridge::applyPreparedAudioRouteUpdate(PreparedTransmitSessions transmit,
                                                       const ReceiveRouteTable& routes, double start) {
  const auto normalized = normalizedReceiveRoutes(routes);
  const std::vector<uint32_t> routed = routedStreamIDs(normalized);
  PreparedReceiveSources prepared;
  std::set<std::string> reset;
  size_t previousCount = 0;
  RecomputeResult result;
  std::vector<std::unique_ptr<TransmitSessionRuntime>> retiredRuntimes;
  {
    std::unique_lock guard = lockWithReceiveSourcesBuilt(normalized, prepared);
    // The device engine restarts the input at a device's new rate on its
    // own thread, and the owner's route update for that rate can race it:
    // runtimes built for the old capture rate would go on converting at the
    // old ratio (and cutting packet times of the old length) for as long as
    // the session runs, since setCaptureSampleRate rebuilt only the
    // runtimes it saw.
    while (transmit.captureRate != captureSampleRate_) {
      guard.unlock();
      transmit = prepareTransmitSessions(std::move(transmit.sessions));
      guard = lockWithReceiveSourcesBuilt(normalized, prepared);
    }
    for (const auto& s : transmit.sessions) FileLogger::shared().log(sessionLine(s), "CodecLifecycle");
    previousCount = transmitSessions_.size();
    reset = ArdvexTransmitRuntimePolicy::backlogResetSessionIDs(transmitSessions_, transmit.sessions);
    retiredRuntimes = applyPreparedTransmitSessions(transmit);
    insertFreshReceiveSources(prepared);
    for (auto& list : receiveRoutes_) list.clear();
    for (size_t i = 0; i < normalized.size(); ++i) {
      receiveRoutes_[i] = normalized[i];
      receiveMap_[i] = normalized[i].empty() ? 0 : static_cast<int>(normalized[i].front().receiveChannel);
    }
    // Per-session tables of sessions that are gone (the runtimes went with
    // applyPreparedTransmitSessions).
    std::set<std::string> current;
    for (const auto& s : transmitSessions_) current.insert(s.sessionID);
    std::erase_if(reportedOpusEncodeErrors_, [&](const std::string& text) {
      const auto colon = text.find(':');
      return colon == std::string::npos || !current.contains(text.substr(0, colon));
    });
    std::erase_if(reportedResamplerMismatches_, [&](const auto& entry) {
      const auto colon = entry.first.find(':');
      return colon == std::string::npos || !current.contains(entry.first.substr(0, colon));
    });
    std::erase_if(presetSequencesBySessionID_, [&](const auto& entry) { return !current.contains(entry.first); });
    int64_t frames = packetFrameCount_;
    for (const auto& s : transmitSessions_) frames = std::max(frames, s.packetFrameCount);
    ensureCaptureScratchCapacity(frames);
    // Buckets first, then the active streams, then the playback snapshot.
    rebuildTransmitDestinations(std::move(transmit.rings));
    result = recomputeRouteRuntime(true, false, prepared);
  }
  retireTransmitObjects(std::move(retiredRuntimes));
  retireParkedObjects();
  debugLastDeferredReceiveRouteRecycleCountAtomic_.store(static_cast<int64_t>(result.deferredAssemblies.size()),
                                                         std::memory_order_relaxed);
  debugLastDeferredReceiveSourceReleaseCountAtomic_.store(static_cast<int64_t>(result.releasedSources.size()),
                                                          std::memory_order_relaxed);
  const auto deferred = static_cast<int64_t>(result.deferredAssemblies.size());
  recycleDeferredAssemblies(result.deferredAssemblies);
  if (!reset.empty()) {
    FileLogger::shared().log(resetLine("session-change", previousCount, transmit.sessions.size(), reset), "RuntimeAudit");
  }
  const double ms = (wallSeconds() - start) * 1000.0;
  if (ms >= 5.0 || !prepared.fresh.empty() || deferred > 0 || !result.releasedSources.empty()) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "event=audio-route-core-update durationMs=%.2f sendSessions=%d streamCount=%d preparedSources=%d "
                  "deferredRecycledAssemblies=%d deferredReleasedSources=%d transmitRuntimeReset=%d",
                  ms, static_cast<int>(transmit.sessions.size()), static_cast<int>(routed.size()),
                  static_cast<int>(prepared.fresh.size()), static_cast<int>(deferred),
                  static_cast<int>(result.releasedSources.size()), reset.empty() ? 0 : 1);
    FileLogger::shared().log(line, "RuntimeAudit");
  }
  // Released sources may still be read by the render through a retained
  // snapshot: the reclaimer frees each once no reader can hold it. The
  // parked list is the lock's (the growth service parks there too).
  {
    std::lock_guard guard(lock_);
    for (auto& s : result.releasedSources) parkedReceiveSources_.push_back(std::move(s));
  }
  retireReceiveObjects();
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::applyReceiveRouteUpdate(const ReceiveRouteTable& routes) {
  const double start = wallSeconds();
  const auto normalized = normalizedReceiveRoutes(routes);
  const std::vector<uint32_t> routed = routedStreamIDs(normalized);
  PreparedReceiveSources prepared;
  RecomputeResult result;
  {
    const std::unique_lock guard = lockWithReceiveSourcesBuilt(normalized, prepared);
    insertFreshReceiveSources(prepared);
    for (size_t i = 0; i < normalized.size(); ++i) {
      receiveRoutes_[i] = normalized[i];
      receiveMap_[i] = normalized[i].empty() ? 0 : static_cast<int>(normalized[i].front().receiveChannel);
    }
    result = recomputeRouteRuntime(false, true, prepared);
  }
  debugLastDeferredReceiveRouteRecycleCountAtomic_.store(static_cast<int64_t>(result.deferredAssemblies.size()),
                                                         std::memory_order_relaxed);
  debugLastDeferredReceiveSourceReleaseCountAtomic_.store(0, std::memory_order_relaxed);
  const auto deferred = static_cast<int64_t>(result.deferredAssemblies.size());
  recycleDeferredAssemblies(result.deferredAssemblies);
  const int64_t reactivated = debugLastReceiveRouteReactivationClearCountAtomic_.load(std::memory_order_relaxed);
  const double ms = (wallSeconds() - start) * 1000.0;
  if (ms >= 5.0 || !prepared.fresh.empty() || deferred > 0 || reactivated >= 1) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "event=receive-route-core-update durationMs=%.2f streamCount=%d preparedSources=%d "
                  "deferredRecycledAssemblies=%d reactivatedSources=%d preserveSources=1",
                  ms, static_cast<int>(routed.size()), static_cast<int>(prepared.fresh.size()), static_cast<int>(deferred),
                  static_cast<int>(reactivated));
    FileLogger::shared().log(line, "RuntimeAudit");
  }
  retireReceiveObjects();
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::applyLegacyChannelMapUpdate(const std::vector<int>& sendMap, const std::vector<int>& receiveMap) {
  const auto receive = normalizedChannelMap(receiveMap);
  ReceiveRouteTable routes(kChannels);
  for (size_t i = 0; i < receive.size(); ++i) {
    if (receive[i] >= 1) routes[i].push_back(PCMReceiveRoute{std::nullopt, receive[i], 1.0f, true});
  }
  applyLegacyRouteUpdate(sendMap, routes);
}

void CoreAudioPCMBridge::applyLegacyRouteUpdate(const std::vector<int>& sendMapIn, const ReceiveRouteTable& routes) {
  // The single implicit session has no endpoint key: it never sends.
  PCMTransmitSessionConfig s;
  s.sessionID = "default";
  s.sendMap = normalizedChannelMap(sendMapIn);
  s.sendGains.assign(s.sendMap.size(), 1.0f);
  {
    std::lock_guard guard(lock_);
    s.streamID = streamID_;
    s.packetFrameCount = std::max<int64_t>(packetFrameCount_, 1);
    s.sampleRate = std::max<int64_t>(captureSampleRate_, 1);
  }
  s.codec = Codec::pcm;
  s.opusBitratePerChannel = 64000;
  applyAudioRouteUpdate({s}, routes);
}

CoreAudioPCMBridge::RouteUpdateCounts CoreAudioPCMBridge::lastRouteUpdateCounts() const {
  return {debugLastDeferredReceiveRouteRecycleCountAtomic_.load(std::memory_order_relaxed),
          debugLastDeferredReceiveSourceReleaseCountAtomic_.load(std::memory_order_relaxed),
          debugLastReceiveRouteReactivationClearCountAtomic_.load(std::memory_order_relaxed)};
}

// ---- The core.

CoreAudioPCMBridge::RecomputeResult CoreAudioPCMBridge::recomputeRouteRuntime(
    bool recomputeTransmit, bool preserveSources, const PreparedReceiveSources& prepared) {
  RecomputeResult result;
  inReceiveRecompute_ = true;
  (void)recomputeTransmit;  // the transmit rebuild runs in the caller's lock scope
  const std::set<uint32_t> previous(activeStreamIDs_.begin(), activeStreamIDs_.end());
  applyPendingEndpointKeys();  // a stream bound before it was routed keeps its key
  publishActiveStreamIDs();
  const std::set<uint32_t> next(activeStreamIDs_.begin(), activeStreamIDs_.end());
  drainStreamCounts_.reserve(activeStreamIDs_.size());
  scheduleNACKCadence(!activeStreamIDs_.empty());
  result.deferredAssemblies = pruneReceiveQueues(next);
  if (!preserveSources) {
    for (auto it = receiveSourcesByStreamID_.begin(); it != receiveSourcesByStreamID_.end();) {
      if (next.contains(it->first)) {
        ++it;
        continue;
      }
      if (ReceiveStreamState* stream = receiveStream(it->first)) stream->forgetPresence();
      result.releasedSources.push_back(std::move(it->second));
      it = receiveSourcesByStreamID_.erase(it);
    }
  }
  // Per-stream receive state of streams no longer routed, and their loss
  // bookkeeping: a peer's restart brings a new stream ID every time, and
  // shards left behind would fill the tracker. The endpoint key stays: the
  // transport names a stream's endpoint only when it changes, so a stream
  // routed again would never be asked for losses nor have its drift tier
  // judged again.
  for (const uint32_t id : previous) {
    if (!next.contains(id)) rxGapTracker_.removeStream(id);
  }
  std::erase_if(receiveStreams_, [&](const auto& entry) { return !next.contains(entry.first); });
  forgetPlayedHistory(&next);
  for (const uint32_t id : activeStreamIDs_) {
    if (receiveSourcesByStreamID_.contains(id)) continue;
    // The source disappeared between the caller's two lock scopes: the
    // caller's check under this lock has built one.
    if (auto made = prepared.freshFor(id)) receiveSourcesByStreamID_[id] = std::move(made);
  }
  int64_t reactivated = 0;
  if (preserveSources) {
    for (const uint32_t id : next) {
      if (previous.contains(id)) continue;
      if (ReceiveSourceRuntime* source = receiveSource(id)) {
        source->resetPlayout(now());
        reactivated += 1;
      }
    }
  }
  debugLastReceiveRouteReactivationClearCountAtomic_.store(reactivated, std::memory_order_relaxed);
  result.reactivated = reactivated;
  for (const uint32_t id : activeStreamIDs_) {
    bool sync = true;
    for (const auto& list : receiveRoutes_) {
      for (const auto& r : list) {
        if (r.streamID == id) sync = sync && r.syncEnabled;
      }
    }
    const ReceiveChannelMask channels = routedReceiveChannels(id);
    const auto found = receiveSourcesByStreamID_.find(id);
    if (found == receiveSourcesByStreamID_.end()) continue;
    auto& slot = found->second;
    // A source whose channel slots no longer fit is replaced by the wider
    // one the caller built outside the lock, with its latency state carried.
    const int64_t want = PCMReceiveBufferPolicy::receiveChannelCapacity(channels.highest() + 1);
    if (want > slot->channelCount) {
      if (auto widened = prepared.widenedFor(slot.get(), want)) {
        widened->carryOverLatencyState(*slot);
        widened->syncEnabled = slot->syncEnabled.get();
        ReceiveEventReport detail;
        detail.hasDetail = true;
        detail.detail = {slot->channelCount, widened->channelCount, channels.highest() + 1, 0, 0};
        installReceiveSource(id, std::move(widened));
        logReceiveEvent(ReceiveEvent::rxRuntimeResize, id, std::nullopt, std::nullopt, std::nullopt, &detail);
      }
    }
    slot->setSyncEnabled(sync);
    slot->setReceiveChannels(channels);
    refreshReceiveRuntime(id, 0, true);
  }
  republishPlaybackSnapshot();
  inReceiveRecompute_ = false;
  return result;
}

std::vector<PacketAssembly*> CoreAudioPCMBridge::pruneReceiveQueues(const std::set<uint32_t>& keep) {
  std::vector<PacketAssembly*> collected;
  std::vector<uint32_t> leaving;
  receiveQueue_.forEachStream([&](uint32_t id) {
    if (!keep.contains(id)) leaving.push_back(id);
  });
  for (const uint32_t id : leaving) receiveQueue_.removeStream(id, collected);
  return collected;
}

void CoreAudioPCMBridge::recycleDeferredAssemblies(std::vector<PacketAssembly*>& assemblies) {
  // Sample buffers go back outside the lock; the assemblies, which belong to
  // the bridge's store, return to its free list under it.
  for (PacketAssembly* a : assemblies) recycleSampleBuffers(a->packets);
  if (assemblies.empty()) return;
  std::lock_guard guard(lock_);
  for (PacketAssembly* a : assemblies) receiveQueue_.release(a);
  assemblies.clear();
}

void CoreAudioPCMBridge::scheduleNACKCadence(bool active) {
  diagnosticsQueue_.async(platform::weakly(shared_from_this(), [active](CoreAudioPCMBridge& b) {
    b.rescheduleNACKEmission(active);
  }));
}

// ---- Read back.

std::vector<PCMTransmitSessionConfig> CoreAudioPCMBridge::appliedTransmitSessions() const {
  std::lock_guard guard(lock_);
  return transmitSessions_;
}

std::array<std::vector<PCMReceiveRoute>, 128> CoreAudioPCMBridge::appliedReceiveRoutes() const {
  std::lock_guard guard(lock_);
  return receiveRoutes_;
}

std::map<uint32_t, double> CoreAudioPCMBridge::receiveBufferSecondsByStreamID() const {
  std::lock_guard guard(lock_);
  return jitterBufferSecondsByStreamID_;
}

bool CoreAudioPCMBridge::automaticLatencyAdjustmentEnabled() const {
  std::lock_guard guard(lock_);
  return automaticLatencyAdjustmentEnabled_;
}

}  // namespace ardvex::engine
