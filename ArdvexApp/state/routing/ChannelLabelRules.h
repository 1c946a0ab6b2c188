#pragma once

// Pure rules of channel labels: the keys they are stored under, what an
// entered text becomes, which texts are labels at all, and the safe form of
// a peer's advertised name. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexCore/devices/InternalAudioEndpoint.h"

namespace ardvex::app {

inline constexpr int64_t kFirstLabelChannel = 1;
inline constexpr int64_t kLastLabelChannel = 128;
// A peer's name is cut to this many characters (an ellipsis marks the cut).
inline constexpr size_t kPeerChannelLabelLimit = 128;

bool isLabelChannel(int64_t channel);

// The label of a channel this machine receives on connection `id`:
// "connectionInput-" + the UUID text + "-" + channel.
devices::InternalAudioEndpoint receiveLabelEndpoint(const Uuid& id, int64_t channel);
// The label of a channel this machine sends on connection `id`, shown with
// the capture device's name: "coreAudioInput-connection-" + the UUID text +
// "-" + channel (the name is not part of the key).
devices::InternalAudioEndpoint transmitLabelEndpoint(const Uuid& id, int64_t channel, std::string captureDeviceName);

// Canonical composition, controls removed, white space trimmed at both ends.
std::string cleanedLabelText(std::string_view entered);

// A trimmed text names a transmit channel unless it is empty or the bare
// channel number; a receive channel, unless also "RX " + the number.
bool isTransmitLabelText(std::string_view trimmed, int64_t channel);
bool isReceiveLabelText(std::string_view trimmed, int64_t channel);

// A peer's advertised name as this machine shows and imports it: controls
// gone (tabs and line breaks become blanks), the bidirectional formatting
// characters gone (so a name cannot turn the text around it or pass for a
// default name), trimmed, and cut to kPeerChannelLabelLimit characters.
std::string displayablePeerChannelLabel(std::string_view advertised);

}  // namespace ardvex::app
