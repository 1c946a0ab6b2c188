// Channel names: what an entered label becomes, the peer's names as shown
// and imported, and the one save and resend after a burst of edits.

#include <gtest/gtest.h>

#include "ArdvexApp/state/routing/ChannelLabelRules.h"
#include "ArdvexApp/state/routing/tests/PatchHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

// Builds the storage key by hand instead of asking the code under test. These keys are what labels
// are saved under, so a changed format fails here before stored labels can no longer be found.
std::string transmitKey(const Uuid& id, int64_t channel) {
  return "coreAudioInput-connection-" + id.uuidString() + "-" + std::to_string(channel);
}
// Receive labels have their own prefix, so the same channel number of one connection can carry two
// separate names.
std::string receiveKey(const Uuid& id, int64_t channel) {
  return "connectionInput-" + id.uuidString() + "-" + std::to_string(channel);
}

// An entered text is cleaned and composed, then stored or dropped. A name that says no more than
// the default removes the entry: the bare channel number in both directions, and "RX n" only for
// receive channel n itself.
TEST(ChannelLabelsTest, EnteredLabels) {
  struct Case {
    const char* what;
    bool transmit;
    std::string text;
    int64_t channel;
    std::optional<std::string> stored;
  } cases[] = {
      {"RX 3 is the default receive name", false, "RX 3", 3, std::nullopt},
      {"RX 3 names a transmit channel", true, "RX 3", 3, "RX 3"},
      {"the bare number, receive", false, " 5 ", 5, std::nullopt},
      {"the bare number, transmit", true, "5", 5, std::nullopt},
      {"controls and blanks go", true, "\t Kick\x07\xC2\x85 \n", 1, "Kick"},
      {"composed", false, "Cafe\xCC\x81", 2, "Caf\xC3\xA9"},
      {"RX 3 on another channel is a name", false, "RX 3", 4, "RX 3"},
      {"empty", false, "   ", 6, std::nullopt},
      {"channel 128", true, "Last", 128, "Last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchHarness h;
    const std::string key = c.transmit ? transmitKey(h.id, c.channel) : receiveKey(h.id, c.channel);
    // Every case starts from an existing label. Without it, a text that should erase the entry
    // could not be told from one that was merely ignored.
    h.state->setChannelLabels({{key, "old"}});
    if (c.transmit) {
      h.state->setTransmitChannelLabel(c.text, c.channel, h.id);
      EXPECT_EQ(h.state->transmitChannelLabel(c.channel, h.id), c.stored);
    } else {
      h.state->setReceiveChannelLabel(c.text, c.channel, h.id);
      EXPECT_EQ(h.state->receiveChannelLabel(c.channel, h.id), c.stored);
    }
    // The map is read as well as the getter, because the getter alone could not show whether an
    // entry was really erased or is only hidden.
    auto found = h.state->channelLabels().find(key);
    EXPECT_EQ(found != h.state->channelLabels().end() ? std::optional(found->second) : std::nullopt, c.stored);
    // Erasing a label is a change too, so the save is due even where nothing is stored any more.
    EXPECT_TRUE(h.state->channelLabelFlushPending());
  }
}

// Edits that are turned away must leave no label and no pending save. Those with a bad target are
// dropped silently; those under the lock beep.
TEST(ChannelLabelsTest, EditsThatChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(PatchHarness&)> edit;
    // One beep for each refused call, so the locked case with its two edits and one import expects
    // 3.
    int beeps;
  } cases[] = {
      {"channel 0", [](PatchHarness& h) { h.state->setReceiveChannelLabel("x", 0, h.id); }, 0},
      {"channel 129", [](PatchHarness& h) { h.state->setTransmitChannelLabel("x", 129, h.id); }, 0},
      {"no connection", [](PatchHarness& h) { h.state->setReceiveChannelLabel("x", 1, std::nullopt); }, 0},
      {"transmit without a capture device",
       [](PatchHarness& h) {
         h.state->setSelectedInputDeviceID(std::nullopt);
         h.state->setAudioDevices({});
         h.state->setTransmitChannelLabel("x", 1, h.id);
       },
       0},
      {"locked",
       [](PatchHarness& h) {
         h.state->setIsUILocked(true);
         h.state->setTransmitChannelLabel("x", 1, h.id);
         h.state->setReceiveChannelLabel("x", 1, h.id);
         // The lock is checked before the import asks anything, which is why no alert may appear
         // below.
         h.state->importChannelNamesFromSource(h.id);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchHarness h;
    c.edit(h);
    EXPECT_TRUE(h.state->channelLabels().empty());
    EXPECT_FALSE(h.state->channelLabelFlushPending());
    EXPECT_EQ(h.m.ui->beeps, c.beeps);
    EXPECT_TRUE(h.m.ui->alerts.empty());
  }
}

// A state whose connect cycle runs (so label changes are sent), with
// "Studio B" and "Studio C" on and "Off" off.
struct SendingHarness : PatchHarness {
  SendingHarness() {
    auto rows = state->connections();
    ArdvexConnection off = direct("Off", "127.0.0.5", "40000");
    off.enabled = false;
    rows.push_back(off);
    // connections() was copied into rows, so the added row reaches the state only when the list is
    // set again.
    state->setConnections(rows);
    offID = off.id;
    state->setUdpListenPort(std::to_string(freeUDPPort()));
    // Transport only: no device for the engine to start on.
    const auto devices = state->audioDevices();
    // The devices are hidden just for the start and put back after it, because a transmit label is
    // ignored when there is no capture device.
    state->setAudioDevices({});
    state->startConnection(false, false);
    state->setAudioDevices(devices);
  }
  // Past the resends that follow a connect, and just past a probe tick,
  // whose once-a-second greeting would otherwise count among the flush's
  // messages.
  void justAfterAProbeTick() {
    advance(3s);
    const uint64_t before = sent(id);
    // Steps in 10 ms until the counter of Studio B moves, and gives up after 200 steps. That is 2
    // s, twice the time between greetings, so the loop ends even if none is sent.
    for (int step = 0; step < 200 && sent(id) == before; ++step) advance(10ms);
  }
  // The handshake sequence of a row serves as the count of control messages sent to it. A row
  // without an entry has been sent none and reads as 0.
  uint64_t sent(const Uuid& row) {
    const auto& sequences = state->runtimeTables().controlHandshakeSequenceByConnectionID;
    auto found = sequences.find(row);
    return found != sequences.end() ? found->second : 0;
  }
  Uuid offID;
};

// Edits are gathered and flushed 350 ms after the last one. The flush saves once and, for transmit
// labels, sends one message to each enabled row.
TEST(ChannelLabelsTest, TenTransmitEditsAreOneSaveAndOneMessagePerEnabledRow) {
  SendingHarness h;
  ASSERT_NE(h.state->connectionState(), ConnectionState::idle);
  h.justAfterAProbeTick();
  const uint64_t b = h.sent(h.id), c = h.sent(h.other), off = h.sent(h.offID);
  const int saves = h.saves();
  // The edits are 30 ms apart and together last 300 ms. Each one starts the delay again, so no
  // flush falls inside the burst.
  for (int edit = 0; edit < 10; ++edit) {
    h.state->setTransmitChannelLabel("Kick " + std::to_string(edit), 1, h.id);
    h.advance(30ms);
  }
  // The loop already advanced 30 ms after the last edit, so this reaches 349 ms and the flush is
  // still not due. The next millisecond makes it 350.
  h.advance(319ms);
  EXPECT_EQ(h.saves(), saves);
  EXPECT_EQ(h.sent(h.id), b);
  h.advance(1ms);
  EXPECT_EQ(h.saves(), saves + 1);
  EXPECT_EQ(h.sent(h.id), b + 1);
  // Studio C gets a message as well, although the edited label belongs to Studio B.
  EXPECT_EQ(h.sent(h.other), c + 1);
  EXPECT_EQ(h.sent(h.offID), off);
  // Only the last of the ten texts is sent; the ones before it were overwritten while waiting.
  EXPECT_EQ(h.state->controlChannelLabels(h.id), (std::map<int, std::string>{{1, "Kick 9"}}));

  // Receive labels only save.
  for (int edit = 0; edit < 10; ++edit) h.state->setReceiveChannelLabel("Vox " + std::to_string(edit), 2, h.id);
  // No time passes between the receive edits, so a single delay of 350 ms covers them all.
  h.advance(350ms);
  EXPECT_EQ(h.saves(), saves + 2);
  EXPECT_EQ(h.sent(h.id), b + 1);
  // Two more seconds show that the flush does not repeat. Only saves are compared from here on,
  // since greetings go out again in that time.
  h.advance(2s);
  EXPECT_EQ(h.saves(), saves + 2);
}

// The same burst without a running connect cycle: the label is still saved once, but there is
// nobody to send it to.
TEST(ChannelLabelsTest, TransmitEditsWhileIdleOnlySave) {
  PatchHarness h;
  ASSERT_EQ(h.state->connectionState(), ConnectionState::idle);
  const int saves = h.saves();
  for (int edit = 0; edit < 10; ++edit) h.state->setTransmitChannelLabel("Kick", 1, h.id);
  h.advance(350ms);
  EXPECT_EQ(h.saves(), saves + 1);
  // The whole table must be empty, so no row was sent a message, not even the enabled ones.
  EXPECT_TRUE(h.state->runtimeTables().controlHandshakeSequenceByConnectionID.empty());
}

// Names from the peer are cleaned when they are read, not when they arrive. Controls and direction
// marks are removed, long names are cut, and default names count as no name.
TEST(ChannelLabelsTest, PeerLabels) {
  // 65535 is the largest length that 16 bits can hold. What is shown is cut to 128 characters,
  // with an ellipsis added after them.
  const std::string longName(65535, 'x');
  struct Case {
    const char* what;
    std::string advertised;
    std::optional<std::string> shown;
  } cases[] = {
      {"plain", "Kick", "Kick"},
      {"controls", "\x01Kick\x1B[2J\xC2\x9B", "Kick[2J"},
      {"line breaks become blanks", "Lead\nVox", "Lead Vox"},
      {"a right-to-left override", "\xE2\x80\xAE" "kciK", "kciK"},
      {"isolates and marks", "\xE2\x81\xA6" "Bass\xE2\x81\xA9\xE2\x80\x8F", "Bass"},
      {"a default name behind a mark", "\xE2\x80\x8FRX 3", std::nullopt},
      {"the bare number", " 3 ", std::nullopt},
      {"the default name", "RX 3", std::nullopt},
      {"only controls", "\x07\x08", std::nullopt},
      {"the wire's longest string", longName, std::string(128, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchHarness h;
    // Written straight into the runtime table, as received. Channel 3 is used so that "RX 3" and
    // "3" are its own default names.
    h.state->runtimeTables().receiveChannelLabelsByConnectionID[h.id] = {{3, c.advertised}};
    EXPECT_EQ(h.state->peerChannelLabel(3, h.id), c.shown);
    auto names = h.state->peerChannelNames(h.id);
    // The single lookup and the full map have to agree: a name that is not shown must be absent
    // from the map, not present as an empty text.
    EXPECT_EQ(names.contains(3) ? std::optional(names.at(3)) : std::nullopt, c.shown);
  }

  PatchHarness h;
  h.state->setReceiveChannelLabels({{1, "Selected"}});
  EXPECT_EQ(h.state->peerChannelLabel(1, std::nullopt), "Selected") << "the selected row's published labels";
  EXPECT_EQ(h.state->peerChannelLabel(1, h.id), "Selected") << "no entry of its own";
  // A missing entry falls back to the published labels, but an entry that exists and is empty does
  // not. The lookups above must therefore come before this line creates one.
  h.state->runtimeTables().receiveChannelLabelsByConnectionID[h.id] = {};
  EXPECT_EQ(h.state->peerChannelLabel(1, h.id), std::nullopt) << "an empty entry has nothing";
  EXPECT_TRUE(h.state->peerChannelNames(std::nullopt).empty()) << "the selected row's entry, empty";
}

// "Studio B" receiving from a peer that advertised `names`.
struct ImportHarness : PatchHarness {
  // Makes the connection count as receiving: its row is subscribed and a peer stream is registered
  // for it. The import refuses to run without the stream.
  explicit ImportHarness(std::map<int64_t, std::string> names) {
    auto rows = state->connections();
    rows[0].status = ArdvexConnectionStatus::subscribed;
    state->setConnections(rows);
    state->runtimeTables().connectionStreamIDs[77] = id;
    state->runtimeTables().receiveChannelLabelsByConnectionID[id] = std::move(names);
  }
};

// The import asks before it writes. It counts only names that would change something, and its
// wording depends on whether labels already there would be replaced.
TEST(ChannelLabelsTest, ImportNamesFromSource) {
  // Buttons are numbered in the order shown and Cancel is the first, so the response for Import or
  // Replace is one higher.
  const int confirm = platform::UiServices::kFirstButtonResponse + 1;
  {
    SCOPED_TRACE("one name onto a channel without a label");
    // "RX 2" is the default name of channel 2 and is not counted, so the message speaks of 1 name.
    ImportHarness h({{1, "Kick"}, {2, "RX 2"}});
    // The answer must be queued before the call, because the alert is answered inside it.
    h.m.ui->alertAnswers.push_back({confirm, std::nullopt});
    h.state->importChannelNamesFromSource(h.id);
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].title, "Import channel names?");
    EXPECT_EQ(h.m.ui->alerts[0].message, "1 channel name will be imported from Studio B.");
    EXPECT_EQ(h.m.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Import"}));
    EXPECT_EQ(h.state->receiveChannelLabel(1, h.id), "Kick");
    EXPECT_EQ(h.state->receiveChannelLabel(2, h.id), std::nullopt);
  }
  {
    SCOPED_TRACE("three names, two over other custom labels; cancelled, then confirmed");
    ImportHarness h({{1, "Kick"}, {2, "Snare"}, {3, "Hat"}});
    // Channel 1 already has the name on offer. Only channels 2 and 3 differ, hence "2 channel
    // names" although three were advertised.
    h.state->setChannelLabels({{receiveKey(h.id, 1), "Kick"}, {receiveKey(h.id, 2), "Drum"}, {receiveKey(h.id, 3), "Cym"}});
    // No answer is queued this time, and the alert then ends as a cancel: the old labels stay and
    // no save is pending.
    h.state->importChannelNamesFromSource(std::nullopt);  // the selected row
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].title, "Replace existing channel names?");
    EXPECT_EQ(h.m.ui->alerts[0].message, "2 channel names will be replaced with names from Studio B.");
    EXPECT_EQ(h.m.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Replace"}));
    EXPECT_EQ(h.state->receiveChannelLabel(2, h.id), "Drum");
    EXPECT_FALSE(h.state->channelLabelFlushPending());
    h.m.ui->alertAnswers.push_back({confirm, std::nullopt});
    h.state->importChannelNamesFromSource(h.id);
    EXPECT_EQ(h.state->receiveChannelLabel(2, h.id), "Snare");
    EXPECT_EQ(h.state->receiveChannelLabel(3, h.id), "Hat");
  }
  {
    SCOPED_TRACE("128 names at the wire's longest string each");
    std::map<int64_t, std::string> names;
    // Each channel gets its own letter from the remainder by 26, so neighbours differ; channel 128
    // gives 24, which is "y". Together the names come to about 8 MB before they are cut.
    for (int64_t channel = 1; channel <= 128; ++channel) names[channel] = std::string(65535, char('a' + channel % 26));
    ImportHarness h(names);
    h.m.ui->alertAnswers.push_back({confirm, std::nullopt});
    h.state->importChannelNamesFromSource(h.id);
    EXPECT_EQ(h.m.ui->alerts.at(0).message, "128 channel names will be imported from Studio B.");
    EXPECT_EQ(h.state->channelLabels().size(), 128u);
    EXPECT_EQ(h.state->receiveChannelLabel(128, h.id), std::string(128, char('a' + 128 % 26)) + "\u2026");
  }
  struct Refusal {
    const char* what;
    std::function<void(ImportHarness&)> setup;
    std::string title;
    std::string message;
  } refusals[] = {
      {"only default names", [](ImportHarness&) {},
       "No source names available", "Studio B has not advertised any channel names yet."},
      {"not receiving",
       [](ImportHarness& h) { h.state->runtimeTables().connectionStreamIDs.clear(); },
       "Connection not active",
       "Studio B is not currently receiving. Channel names can only be imported from an active connection."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // Every name is its channel's default in some form: written out, as the bare number, and
    // behind a direction mark. That leaves nothing to import.
    ImportHarness h({{1, "RX 1"}, {2, "2"}, {3, "\xE2\x80\x8E RX 3"}});
    // With the stream removed the alert speaks of the inactive connection, although the names
    // would be refused as well. The connection is therefore checked first.
    r.setup(h);
    h.state->importChannelNamesFromSource(h.id);
    // A refusal shows one alert that only informs, and no label is written.
    ASSERT_EQ(h.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.m.ui->alerts[0].title, r.title);
    EXPECT_EQ(h.m.ui->alerts[0].message, r.message);
    EXPECT_TRUE(h.state->channelLabels().empty());
  }
}

}  // namespace
}  // namespace ardvex::app::test
