// What the control messages read of the transmit side: the channels patched
// to a connection and the user's transmit channel labels.

#include <set>

#include "ArdvexApp/state/BridgeAppState.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Gives the channels in ascending order, each one once; a connection without routes gives an empty
// list.
std::vector<int64_t> BridgeAppState::transmitPatchedChannels(const Uuid& id) const {
  const std::string routeID = connectionRouteID(id);
  std::set<int64_t> channels;
  for (const auto& [destination, route] : bridgeRouting_.routes()) {
    if (destination.kind == devices::InternalAudioEndpoint::Kind::connectionOutput && destination.deviceUID == routeID) {
      channels.insert(destination.channel);
    }
  }
  return {channels.begin(), channels.end()};
}

// Returns a label only if it tells more than the channel number. Without a connection or a
// selected capture device there is none.
std::optional<std::string> BridgeAppState::transmitChannelLabel(int64_t channel, const std::optional<Uuid>& id) const {
  if (!id || !selectedInputDevice()) return std::nullopt;
  // Built just for its id(), the key of the label map. The device part is "connection-" plus the
  // UUID, not the capture device's own UID.
  const devices::InternalAudioEndpoint endpoint{devices::InternalAudioEndpoint::Kind::coreAudioInput,
                                                "connection-" + id->uuidString(), std::string(), channel};
  auto found = channelLabels().find(endpoint.id());
  if (found == channelLabels().end()) return std::nullopt;
  std::string text = platform::trimmingWhitespaceAndNewlines(found->second);
  // A label of blanks is empty after trimming, and "3" on channel 3 says nothing new; both count
  // as no label.
  if (text.empty() || text == std::to_string(channel)) return std::nullopt;
  return text;
}

}  // namespace ardvex::app
