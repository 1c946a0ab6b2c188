/*
 * Compares two versions of a connection row and reports the difference at three levels.
 * connectionEditChanges decides whether the peer's identity or the credentials differ,
 * connectionRuntimeChangeFlags turns that result and the remaining fields into the runtime rule's
 * inputs, and connectionChangeNames lists those flags as words. Each step takes the result of the
 * one before, so all three need the same pair of rows in the same order. Nothing is kept between
 * calls.
 */
#include "ArdvexApp/state/model/ConnectionEditChanges.h"

#include <cmath>
#include <string>

#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

// Largest difference in milliseconds that still counts as equal: 20 to 20.00005 is no change, 20
// to 20.001 is one.
constexpr double kTolerance = 0.0001;

std::string comparablePort(std::string_view port) {
  // The default port and an empty text both become empty, so typing the default into a blank field
  // is no change. Other ports compare as text, not as numbers: "032102" differs from "32102".
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(port);
  return trimmed == kDefaultPortText ? std::string() : trimmed;
}

// Compared as the credential derives from them, so an edit the peer cannot
// tell apart is no change.
bool passwordsDiffer(const ArdvexConnection& a, const ArdvexConnection& b) {
  return wire::NativeHandshakeV2::normalizedPassword(a.password) != wire::NativeHandshakeV2::normalizedPassword(b.password);
}

}  // namespace

ConnectionEditChanges connectionEditChanges(const ArdvexConnection& oldRow, const ArdvexConnection& newRow) {
  ConnectionEditChanges changes;
  bool names = !platform::caseInsensitiveEquals(platform::trimmingWhitespaceAndNewlines(oldRow.name),
                                                platform::trimmingWhitespaceAndNewlines(newRow.name));
  bool matching = oldRow.udpMatchEnabled != newRow.udpMatchEnabled;
  bool endpoint = false;
  // With name matching on in both rows, a new host or port alone does not count. When only one row
  // has it on, `matching` already makes the result true.
  if (!(oldRow.udpMatchEnabled && newRow.udpMatchEnabled)) {
    endpoint = !platform::caseInsensitiveEquals(normalizedHost(oldRow.host), normalizedHost(newRow.host)) ||
               comparablePort(oldRow.port) != comparablePort(newRow.port);
  }
  changes.endpointOrIdentityChanged = names || matching || endpoint;
  changes.credentialsChanged = passwordsDiffer(oldRow, newRow) || oldRow.encryption != newRow.encryption;
  return changes;
}

ArdvexConnectionRuntimeChangePolicy::Flags connectionRuntimeChangeFlags(const ArdvexConnection& oldRow,
                                                                         const ArdvexConnection& newRow,
                                                                         const ConnectionEditChanges& changes) {
  ArdvexConnectionRuntimeChangePolicy::Flags flags;
  flags.enabledChanged = oldRow.enabled != newRow.enabled;
  flags.receiveEnabledChanged = oldRow.receiveEnabled != newRow.receiveEnabled;
  flags.receiveRoutingChanged = false;
  flags.receiveBufferChanged = std::abs(oldRow.receiveAudioBufferMs - newRow.receiveAudioBufferMs) > kTolerance ||
                               oldRow.receiveBufferAutoEnabled != newRow.receiveBufferAutoEnabled;
  flags.transmitEnabledChanged = oldRow.transmitEnabled != newRow.transmitEnabled;
  flags.transmitModeChanged = oldRow.transmitMode != newRow.transmitMode;
  flags.transmitLatencyChanged = std::abs(oldRow.transmitLatencyMs - newRow.transmitLatencyMs) > kTolerance;
  flags.transmitBitRateChanged = oldRow.encoderBitRate != newRow.encoderBitRate;
  // Credentials count as identity here, but only if the row is enabled before or after the edit. A
  // new host on a row that stays disabled leaves this false, although `changes` reports it.
  flags.peerIdentityChanged =
      (changes.endpointOrIdentityChanged || changes.credentialsChanged) && (oldRow.enabled || newRow.enabled);
  // The last three flags hold the state after the edit, not a difference.
  flags.isEnabled = newRow.enabled;
  flags.isReceiveEnabled = newRow.receiveEnabled;
  flags.isTransmitEnabled = newRow.transmitEnabled;
  return flags;
}

std::vector<std::string_view> connectionChangeNames(const ArdvexConnection& oldRow, const ArdvexConnection& newRow,
                                                    const ArdvexConnectionRuntimeChangePolicy::Flags& flags) {
  std::vector<std::string_view> names;
  if (flags.enabledChanged) names.push_back("enabled");
  if (flags.receiveEnabledChanged) names.push_back("receive");
  if (flags.receiveBufferChanged) names.push_back("receive-buffer");
  if (flags.transmitEnabledChanged) names.push_back("transmit");
  if (flags.transmitModeChanged) names.push_back("transmit-mode");
  if (flags.transmitLatencyChanged) names.push_back("transmit-latency");
  if (flags.transmitBitRateChanged) names.push_back("transmit-bitrate");
  // Password and encryption are compared again from the rows, because the flags only carry them
  // merged into peerIdentityChanged. A new password on a row that stays disabled therefore gives
  // "password" without "identity".
  if (passwordsDiffer(oldRow, newRow)) names.push_back("password");
  if (oldRow.encryption != newRow.encryption) names.push_back("encryption");
  if (flags.peerIdentityChanged) names.push_back("identity");
  return names;
}

}  // namespace ardvex::app
