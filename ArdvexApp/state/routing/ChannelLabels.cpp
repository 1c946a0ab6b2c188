// Channel names: the user's labels of the channels a connection sends and
// receives, the peer's advertised names and their import, and the
// debounced save (and resend to the peers) after an edit.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/routing/ChannelLabelRules.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

std::string pluralNames(size_t count) { return std::to_string(count) + (count == 1 ? " channel name" : " channel names"); }

}  // namespace

// Gives nothing without a connection or a selected capture device, so transmit labels can be
// neither read nor edited then. The device name is only for display: stored labels are found again
// under the same key whichever device is selected.
std::optional<devices::InternalAudioEndpoint> BridgeAppState::transmitLabelEndpoint(
    int64_t channel, const std::optional<Uuid>& id) const {
  if (!id) return std::nullopt;
  auto device = selectedInputDevice();
  if (!device) return std::nullopt;
  return app::transmitLabelEndpoint(*id, channel, device->name);
}

// The stored text is trimmed and tested again on reading, so an entry that holds just "5" for
// channel 5 reads as no label.
std::optional<std::string> BridgeAppState::transmitChannelLabel(int64_t channel, const std::optional<Uuid>& id) const {
  auto endpoint = transmitLabelEndpoint(channel, id);
  if (!endpoint) return std::nullopt;
  auto found = channelLabels().find(endpoint->id());
  if (found == channelLabels().end()) return std::nullopt;
  std::string text = platform::trimmingWhitespaceAndNewlines(found->second);
  if (!isTransmitLabelText(text, channel)) return std::nullopt;
  return text;
}

std::optional<std::string> BridgeAppState::receiveChannelLabel(int64_t channel, const std::optional<Uuid>& id) const {
  if (!id) return std::nullopt;
  auto found = channelLabels().find(receiveLabelEndpoint(*id, channel).id());
  if (found == channelLabels().end()) return std::nullopt;
  std::string text = platform::trimmingWhitespaceAndNewlines(found->second);
  if (!isReceiveLabelText(text, channel)) return std::nullopt;
  return text;
}

// A connection with an entry of its own in the table is answered from that entry alone. Without an
// ID, or with an ID that has no entry, the lookup falls back to receiveChannelLabels().
std::optional<std::string> BridgeAppState::peerChannelLabel(int64_t channel, const std::optional<Uuid>& id) const {
  const PeerChannelLabels* source = &receiveChannelLabels();
  if (id) {
    auto entry = tables_.receiveChannelLabelsByConnectionID.find(*id);
    if (entry != tables_.receiveChannelLabelsByConnectionID.end()) {
      // A peer that advertised nothing has no names, whatever is selected.
      if (entry->second.empty()) return std::nullopt;
      source = &entry->second;
    }
  }
  auto found = source->find(channel);
  if (found == source->end()) return std::nullopt;
  // Filtered before the test: an advertised "RX 5" padded with blanks or formatting characters
  // still counts as the default name of channel 5.
  std::string text = displayablePeerChannelLabel(found->second);
  if (!isReceiveLabelText(text, channel)) return std::nullopt;
  return text;
}

void BridgeAppState::setTransmitChannelLabel(const std::string& text, int64_t channel, const std::optional<Uuid>& id) {
  assertGuiThread();
  if (isUILocked()) return beep();
  if (!isLabelChannel(channel)) return;
  auto endpoint = transmitLabelEndpoint(channel, id);
  if (!endpoint) return;
  const std::string clean = cleanedLabelText(text);
  // The edit is made on a copy, which then replaces the whole map. Text that is no label, such as
  // an empty one or "5" on channel 5, erases the entry, so clearing the field returns the channel
  // to its default.
  auto labels = channelLabels();
  if (isTransmitLabelText(clean, channel)) {
    labels[endpoint->id()] = clean;
  } else {
    labels.erase(endpoint->id());
  }
  setChannelLabels(std::move(labels));
  scheduleChannelLabelFlush(true);
}

void BridgeAppState::setReceiveChannelLabel(const std::string& text, int64_t channel, const std::optional<Uuid>& id) {
  assertGuiThread();
  if (isUILocked()) return beep();
  if (!isLabelChannel(channel) || !id) return;
  const std::string key = receiveLabelEndpoint(*id, channel).id();
  const std::string clean = cleanedLabelText(text);
  auto labels = channelLabels();
  if (isReceiveLabelText(clean, channel)) {
    labels[key] = clean;
  } else {
    labels.erase(key);
  }
  setChannelLabels(std::move(labels));
  // Receive labels ask for no resend, but a resend already pending from a transmit edit stays
  // pending.
  scheduleChannelLabelFlush(false);
}

// The flag only accumulates here: a transmit edit followed by a receive edit before the flush
// still resends. Each edit restarts the delay, so a burst of edits ends in one flush.
void BridgeAppState::scheduleChannelLabelFlush(bool resend) {
  pendingChannelLabelControlSend_ = pendingChannelLabelControlSend_ || resend;
  restartTask(channelLabelDebounceTask_, kChannelLabelFlushDelay, [this] { flushChannelLabelChanges(); });
}

void BridgeAppState::flushChannelLabelChanges() {
  assertGuiThread();
  channelLabelDebounceTask_.reset();
  // The request is taken and cleared before saving and sending, so one flush uses it up. When the
  // connection state is idle the labels are still saved, but the request is dropped and not kept
  // for a later connection.
  const bool resend = pendingChannelLabelControlSend_;
  pendingChannelLabelControlSend_ = false;
  saveConfiguration();
  if (resend && connectionState() != ConnectionState::idle) broadcastControlMessage();
}

// Unlike peerChannelLabel, this has no fallback to receiveChannelLabels(): a target without an
// entry of its own gives an empty map, so an import takes only names advertised by that
// connection. Names that are merely the channel's default are left out.
std::map<int64_t, std::string> BridgeAppState::peerChannelNames(const std::optional<Uuid>& id) const {
  const std::optional<Uuid> target = id ? id : selectedConnectionID();
  std::map<int64_t, std::string> names;
  if (!target) return names;
  auto entry = tables_.receiveChannelLabelsByConnectionID.find(*target);
  if (entry == tables_.receiveChannelLabelsByConnectionID.end()) return names;
  for (const auto& [channel, advertised] : entry->second) {
    std::string text = displayablePeerChannelLabel(advertised);
    if (isReceiveLabelText(text, channel)) names.emplace(channel, std::move(text));
  }
  return names;
}

// Counts only real labels that would change. With "Kick" stored on channel 1 and "Tom" on channel
// 2, importing "Kick" and "Snare" counts 1; a channel without a label counts nothing.
int64_t BridgeAppState::countChannelNamesToReplace(const std::optional<Uuid>& id,
                                                   const std::map<int64_t, std::string>& names) const {
  if (!id) return 0;
  int64_t count = 0;
  for (const auto& [channel, name] : names) {
    auto found = channelLabels().find(receiveLabelEndpoint(*id, channel).id());
    if (found == channelLabels().end()) continue;
    const std::string current = platform::trimmingWhitespaceAndNewlines(found->second);
    if (isReceiveLabelText(current, channel) && current != name) ++count;
  }
  return count;
}

// Going through the setter gives each name the same cleaning, range check and lock check as typed
// text. Each call restarts the debounce, so the whole import is saved once.
void BridgeAppState::applyImportedChannelNames(const std::map<int64_t, std::string>& names,
                                               const std::optional<Uuid>& id) {
  for (const auto& [channel, name] : names) setReceiveChannelLabel(name, channel, id);
}

void BridgeAppState::importChannelNamesFromSource(const std::optional<Uuid>& id) {
  assertGuiThread();
  if (isUILocked()) return beep();
  // Resolved once, so the check, the dialog texts and the import all concern the same connection
  // even if the selection changes meanwhile.
  const std::optional<Uuid> target = id ? id : selectedConnectionID();
  if (!target) return;
  const std::string shown = connectionName(target).value_or("selected Ardvex Connection");
  if (!isConnectionReceiving(target)) {
    return showAlert("Connection not active",
                     shown + " is not currently receiving. Channel names can only be imported from an active connection.");
  }
  // Names are copied before the dialog: what the user confirms is what gets applied, whatever the
  // table holds by then.
  const auto names = peerChannelNames(target);
  if (names.empty()) return showAlert("No source names available", shown + " has not advertised any channel names yet.");
  const int64_t replaced = countChannelNamesToReplace(target, names);
  // The replace text gives the number of labels overwritten, not of names imported: with ten
  // names, three of them differing from stored labels, it says 3, and confirming applies all ten.
  const bool confirmed =
      replaced == 0
          ? confirmAction("Import channel names?", pluralNames(names.size()) + " will be imported from " + shown + ".",
                          "Import")
          : confirmAction("Replace existing channel names?",
                          pluralNames(size_t(replaced)) + " will be replaced with names from " + shown + ".", "Replace");
  if (confirmed) applyImportedChannelNames(names, target);
}

}  // namespace ardvex::app
