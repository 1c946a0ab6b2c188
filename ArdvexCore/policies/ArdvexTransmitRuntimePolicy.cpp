/*
 * Works out what a route update must disturb by comparing two session lists. Each configuration is
 * reduced to the fields that matter for one question, keyed by session ID, and the reduced values
 * are compared. Backlog and encoder resets share one template and differ only in signature type;
 * the destination check runs the other way and collects matches. List order has no effect on the
 * results.
 */
#include "ArdvexCore/policies/ArdvexTransmitRuntimePolicy.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace ardvex::ArdvexTransmitRuntimePolicy {
namespace {

using Destination = std::tuple<uint32_t, std::optional<uint32_t>, std::optional<std::string>>;

// The tuple compares member by member; two empty optionals are equal, an empty and a filled one
// are not.
Destination destinationOf(const PCMTransmitSessionConfig& config) {
  return {config.streamID, config.destinationStreamID, config.endpointKey};
}

// Later entries overwrite earlier ones, so a repeated ID keeps its last entry.
template <typename Signature>
std::map<std::string, Signature> signaturesByID(std::span<const PCMTransmitSessionConfig> sessions) {
  std::map<std::string, Signature> result;
  for (const auto& config : sessions) result.insert_or_assign(config.sessionID, Signature::from(config));
  return result;
}

// Walks only the old sessions, since a new one has nothing to reset. If current holds a, b and c,
// and next holds a unchanged, b altered and d, the result is b and c.
template <typename Signature>
SessionIDSet changedOrRemoved(std::span<const PCMTransmitSessionConfig> current,
                              std::span<const PCMTransmitSessionConfig> next) {
  const auto before = signaturesByID<Signature>(current);
  const auto after = signaturesByID<Signature>(next);
  SessionIDSet result;
  for (const auto& [id, signature] : before) {
    const auto found = after.find(id);
    if (found == after.end() || !(found->second == signature)) result.insert(id);
  }
  return result;
}

}  // namespace

RuntimeBacklogSignature RuntimeBacklogSignature::from(const PCMTransmitSessionConfig& config) {
  // Values are matched to fields by position, so this order must follow the struct declaration.
  // Swapping the two int64_t values for frame count and sample rate would still compile.
  return {config.sessionID,        config.streamID,   config.destinationStreamID, config.endpointKey,
          config.codec,            config.packetFrameCount, config.sampleRate,   config.voiceMode,
          config.opusEnabled,      config.opusBitratePerChannel};
}

// Sample rate comes before frame count here, the reverse of the backlog signature. The Opus
// bitrate is left out, so changing it alone resets the backlog but does not list the session for
// an encoder reset.
EncoderShapeSignature EncoderShapeSignature::from(const PCMTransmitSessionConfig& config) {
  return {config.codec, config.sampleRate, config.packetFrameCount, config.voiceMode, config.opusEnabled};
}

SessionIDSet backlogResetSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                    std::span<const PCMTransmitSessionConfig> next) {
  return changedOrRemoved<RuntimeBacklogSignature>(current, next);
}

bool requiresBacklogReset(std::span<const PCMTransmitSessionConfig> current,
                          std::span<const PCMTransmitSessionConfig> next) {
  return !backlogResetSessionIDs(current, next).empty();
}

SessionIDSet encoderResetSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                    std::span<const PCMTransmitSessionConfig> next) {
  return changedOrRemoved<EncoderShapeSignature>(current, next);
}

// A session can be listed here and in the reset sets at once: a new codec with the same stream IDs
// and endpoint key changes both signatures but not the destination.
SessionIDSet stableDestinationSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                         std::span<const PCMTransmitSessionConfig> next) {
  std::map<std::string, Destination> before;
  for (const auto& config : current) before.insert_or_assign(config.sessionID, destinationOf(config));
  std::map<std::string, Destination> after;
  for (const auto& config : next) after.insert_or_assign(config.sessionID, destinationOf(config));
  SessionIDSet result;
  for (const auto& [id, destination] : after) {
    const auto found = before.find(id);
    // Sessions found only in next have no earlier destination to match and are left out.
    if (found != before.end() && found->second == destination) result.insert(id);
  }
  return result;
}

bool opusRebuildRequired(int64_t oldValue, int64_t newValue, std::span<const Codec> codecs) {
  // An empty codec list gives false even when the value changed.
  return oldValue != newValue && std::find(codecs.begin(), codecs.end(), Codec::opus) != codecs.end();
}

}  // namespace ardvex::ArdvexTransmitRuntimePolicy
