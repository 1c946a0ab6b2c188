/*
 * Builds the endpoints whose id() keys a stored label, and decides which texts count as names,
 * without holding any state. Entered text is cleaned before it is tested, because both tests
 * compare exact, already trimmed text. The receive test builds on the transmit test, so a change
 * to the latter affects both directions.
 */
#include "ArdvexApp/state/routing/ChannelLabelRules.h"

#include <array>

#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexApp/state/model/TextFilters.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

}  // namespace

bool isLabelChannel(int64_t channel) { return channel >= kFirstLabelChannel && channel <= kLastLabelChannel; }

devices::InternalAudioEndpoint receiveLabelEndpoint(const Uuid& id, int64_t channel) {
  return {Kind::connectionInput, id.uuidString(), "Connection Connect", channel};
}

devices::InternalAudioEndpoint transmitLabelEndpoint(const Uuid& id, int64_t channel, std::string captureDeviceName) {
  return {Kind::coreAudioInput, "connection-" + id.uuidString(), std::move(captureDeviceName), channel};
}

// Trimming comes last, so blanks exposed by a removed control character go too.
std::string cleanedLabelText(std::string_view entered) {
  return platform::trimmingWhitespaceAndNewlines(removeControlCharacters(platform::nfcComposed(entered)));
}

bool isTransmitLabelText(std::string_view trimmed, int64_t channel) {
  return !trimmed.empty() && trimmed != std::to_string(channel);
}

// On channel 5, "5" and "RX 5" are no labels, while "RX 6" is one.
bool isReceiveLabelText(std::string_view trimmed, int64_t channel) {
  return isTransmitLabelText(trimmed, channel) && trimmed != "RX " + std::to_string(channel);
}

std::string displayablePeerChannelLabel(std::string_view advertised) {
  // Trimmed before the cut, so leading blanks never use up the limit.
  return peerTextForLog(platform::trimmingWhitespaceAndNewlines(peerTextWithoutUnsafeCharacters(advertised)),
                        kPeerChannelLabelLimit);
}

}  // namespace ardvex::app
