#include "ArdvexApp/state/routing/ChannelLabelRules.h"

#include <array>

#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/TextFilters.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

// U+061C, U+200E, U+200F, U+202A...U+202E and U+2066...U+2069 in UTF-8.
// The text is well-formed UTF-8 by then, so a byte match is a scalar match.
bool isBidiFormatting(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (at + 2 <= text.size() && byte(0) == 0xD8 && byte(1) == 0x9C) {
    length = 2;
    return true;
  }
  if (at + 3 > text.size() || byte(0) != 0xE2) return false;
  length = 3;
  if (byte(1) == 0x80) return byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE);
  return byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9;
}

std::string withoutBidiFormatting(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    if (isBidiFormatting(text, at, length)) {
      at += length;
    } else {
      kept.push_back(text[at++]);
    }
  }
  return kept;
}

}  // namespace

bool isLabelChannel(int64_t channel) { return channel >= kFirstLabelChannel && channel <= kLastLabelChannel; }

devices::InternalAudioEndpoint receiveLabelEndpoint(const Uuid& id, int64_t channel) {
  return {Kind::connectionInput, id.uuidString(), "Connection Connect", channel};
}

devices::InternalAudioEndpoint transmitLabelEndpoint(const Uuid& id, int64_t channel, std::string captureDeviceName) {
  return {Kind::coreAudioInput, "connection-" + id.uuidString(), std::move(captureDeviceName), channel};
}

std::string cleanedLabelText(std::string_view entered) {
  return platform::trimmingWhitespaceAndNewlines(removeControlCharacters(platform::nfcComposed(entered)));
}

bool isTransmitLabelText(std::string_view trimmed, int64_t channel) {
  return !trimmed.empty() && trimmed != std::to_string(channel);
}

bool isReceiveLabelText(std::string_view trimmed, int64_t channel) {
  return isTransmitLabelText(trimmed, channel) && trimmed != "RX " + std::to_string(channel);
}

std::string displayablePeerChannelLabel(std::string_view advertised) {
  // Trimmed before the cut, so leading blanks never use up the limit.
  return displayablePeerName(platform::trimmingWhitespaceAndNewlines(withoutBidiFormatting(
                                 removeControlCharacters(platform::nfcComposed(advertised)))),
                             kPeerChannelLabelLimit);
}

}  // namespace ardvex::app
