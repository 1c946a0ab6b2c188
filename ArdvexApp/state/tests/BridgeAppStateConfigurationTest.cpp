// The configuration between the live state and its stores: load and first
// run, apply rules, the debounced save on a stepped clock, the round trip,
// and the stores' failures.

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "platform/secrets/FallbackSecretStore.h"
#include "platform/settings/FileSettingsStore.h"

namespace ardvex::app {
namespace {

using platform::FakeSettingsStore;
using platform::SettingsLoadState;
using test::TestMachine;
namespace fs = std::filesystem;

// Both ids are spelt in upper case, the form uuidString() gives back, so the tests can compare
// them as plain strings. ApplyRules feeds the lower-case spelling of kOtherID and expects this one
// in return.
constexpr const char* kStudioID = "5A0C3B6E-1D2F-4A5B-8C7D-9E0F1A2B3C4D";
constexpr const char* kOtherID = "0F1E2D3C-4B5A-4968-8776-655443322110";

// What the secrets file beside the settings holds for an account.
struct FileSecretStoreReader {
  explicit FileSecretStoreReader(TestMachine& m) : path(m.settingsFolder / "secrets.json") {}
  // Builds a new FileSecretStore for each call, so the answer does not come from a store object
  // that the state under test holds.
  std::optional<std::string> read(const std::string& account) const {
    auto result = platform::FileSecretStore(path).read(account, std::chrono::seconds(1));
    // Any status other than found becomes nullopt, so a caller cannot tell a missing account from
    // a failed read here.
    if (result.status != platform::SecretStore::Status::found) return std::nullopt;
    return result.secret;
  }
  fs::path path;
};

// The same in the settings file (m.settings a FileSettingsStore).
void storeConfigurationFile(TestMachine& m, const std::string& text) {
  m.settings->setValue(kConfigurationSettingsKey, text);
  // With the flag set, the launch meets a machine that has run before, not a first run.
  m.settings->setValue(kFirstRunSettingsKey, true);
  m.settings->flush();
}

// Replaces m.settings with a new fake store, so it has to run before m.platform() hands the
// services to a state. Leaving firstRunFlag out keeps the key absent, which is a different input
// from storing false.
void storeConfiguration(TestMachine& m, const std::string& text, std::optional<bool> firstRunFlag = std::nullopt) {
  auto values = nlohmann::json::object();
  values[std::string(kConfigurationSettingsKey)] = text;
  if (firstRunFlag) values[std::string(kFirstRunSettingsKey)] = *firstRunFlag;
  m.settings = std::make_shared<FakeSettingsStore>(SettingsLoadState::loaded, values);
}

// Runs one launch per row over two inputs, the stored text and the first-run flag. With nothing
// stored, the flag picks the message: absent gives the first-run text, true gives the
// clean-default text. An empty object counts as a loaded configuration and logs none of the three
// texts, while text cut off after a key does not parse and counts as unreadable.
TEST(BridgeAppStateConfigurationTest, FirstRunStep) {
  const std::string first = "First run \u2014 installed default configuration";
  const std::string again = "No saved configuration found \u2014 started from a clean default";
  const std::string unreadable = "Saved configuration could not be read \u2014 starting from a clean default";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<bool> flag;
    ConfigurationLoadOutcome outcome;
    std::vector<std::string> expected;  // of the three texts above
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, ConfigurationLoadOutcome::notFound, {first}},
      {"removed by hand", std::nullopt, true, ConfigurationLoadOutcome::notFound, {again}},
      {"stored without rows", std::string("{}"), true, ConfigurationLoadOutcome::loaded, {}},
      {"not JSON", std::string("{\"localName\": "), true, ConfigurationLoadOutcome::unreadable, {unreadable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    if (c.stored) {
      storeConfiguration(m, *c.stored, c.flag);
    } else if (c.flag) {
      // A single inner pair that starts with a string makes nlohmann build an object here, {key:
      // flag}, and not an array. A row with neither text nor flag skips both branches and keeps
      // the store TestMachine came with.
      m.settings = std::make_shared<FakeSettingsStore>(
          SettingsLoadState::loaded, nlohmann::json{{std::string(kFirstRunSettingsKey), *c.flag}});
    }
    BridgeAppState state(m.platform());
    EXPECT_EQ(state.loadOutcome(), c.outcome);
    std::vector<std::string> seen;
    // Other Bridge lines are filtered out, so new log messages do not disturb the test. Comparing
    // the collected list, and not just looking for a line, also catches a message logged twice or
    // a second one of the three.
    for (const auto& line : m.lines("Bridge")) {
      if (line == first || line == again || line == unreadable) seen.push_back(line);
    }
    EXPECT_EQ(seen, c.expected);
    // Every launch ends with at least the default row, selected.
    ASSERT_EQ(state.connections().size(), 1u);
    EXPECT_EQ(state.selectedConnectionID(), state.connections()[0].id);
    // The flag is true after the launch in each case, also where it was absent before, so the next
    // launch would not count as a first run.
    EXPECT_EQ(test::fakeSettings(m).boolValue(kFirstRunSettingsKey), true);
    if (c.outcome == ConfigurationLoadOutcome::unreadable) {
      // The record the default row's save replaced was kept first, byte for byte.
      std::optional<fs::path> kept;
      // The folder is searched by prefix because the rest of the kept file's name is not fixed in
      // this test.
      for (const auto& entry : fs::directory_iterator(m.settingsFolder)) {
        if (entry.path().filename().string().starts_with("Ardvex-Config-unreadable-")) kept = entry.path();
      }
      // A failed ASSERT leaves the whole test, not just this row; it guards the dereference of
      // kept below.
      ASSERT_TRUE(kept);
      EXPECT_EQ(TestMachine::readFile(*kept), *c.stored);
      EXPECT_TRUE(m.logged("Bridge", "Unreadable configuration kept in " + kept->string()));
    }
  }
}

// Loads one text that breaks many rules at once and checks what each field turns into, then
// applies a nearly empty configuration to the same state. The stored text goes through the
// constructor, the second one through applyConfiguration directly.
TEST(BridgeAppStateConfigurationTest, ApplyRules) {
  TestMachine m;
  const std::string lower = "0f1e2d3c-4b5a-4968-8776-655443322110";
  const std::string text = std::string(R"({
    "localName": "Main\u0007 Room ",
    "udpListenPort": " 20102 ",
    "connections": [
      {"id": ")") + kStudioID + R"(", "name": "Studio", "port": "20102", "host": "192.0.2.7", "enabled": true},
      {"id": ")" + kStudioID + R"(", "name": "Twin", "port": " 20102\n"},
      {"id": ")" + lower + R"(", "name": "Other", "port": " 20103 ", "receiveAudioBufferMs": 30}
    ],
    "receiveCrosspoints": {
      "a": {"connectionID": ")" + kStudioID + R"(", "receiveChannel": 0, "outputChannel": 1},
      "b": {"connectionID": ")" + kStudioID + R"(", "receiveChannel": 129, "outputChannel": 1},
      "c": {"connectionID": ")" + lower + R"(", "receiveChannel": 1, "outputChannel": 1},
      "d": {"connectionID": ")" + kStudioID + R"(", "receiveChannel": 3, "outputChannel": 4, "mixValue": 5}
    },
    "startupDelaySeconds": 33,
    "localConnectionStreamIDs": {"not-a-uuid": 5, ")" + kStudioID + R"(": 0, ")" + lower + R"(": 9},
    "transmitGains": {"r|1": 1.5, "r|2": -0.5, "r|3": 0.25},
    "portCheckBackendURL": " https://user@check.example/ ",
    "autoSaveIntervalRaw": "M5",
    "showInDock": false
  })";
  storeConfiguration(m, text, true);
  // The rows in the text carry no password, so the one expected for Studio can come only from this
  // entry, found under "connection/" and the row's id. It has to be there before the state is
  // built.
  m.secrets->write("connection/" + std::string(kStudioID), "from-the-store");
  BridgeAppState state(m.platform());

  // The bell character is dropped but the trailing space stays in the name itself; the identity
  // used for comparison is trimmed as well.
  EXPECT_EQ(state.localName(), "Main Room ");
  EXPECT_EQ(state.lastAppliedLocalNameIdentity(), "Main Room");
  // " 20102 " is trimmed and then held as empty text, the same as for the rows below, where
  // parseUDPPort reads an empty port as the default.
  EXPECT_EQ(state.udpListenPort(), "");
  ASSERT_EQ(state.connections().size(), 3u);
  const auto& studio = state.connections()[0];
  EXPECT_EQ(studio.id.uuidString(), kStudioID);
  EXPECT_EQ(studio.port, "");  // "20102" became the default port, stored empty
  EXPECT_EQ(parseUDPPort(studio.port), kDefaultUDPPort);
  EXPECT_EQ(studio.password, "from-the-store");
  EXPECT_EQ(studio.status, ArdvexConnectionStatus::unknown);
  const auto& twin = state.connections()[1];
  // The first row keeps the id and the later one gives way, so the password and crosspoints stored
  // under that id stay with Studio.
  EXPECT_NE(twin.id, studio.id) << "a repeated id gets a fresh one";
  EXPECT_EQ(twin.port, "");
  EXPECT_TRUE(m.logged("Bridge", "Connection id " + std::string(kStudioID) +
                                     " appears more than once in the configuration; the later row is " +
                                     twin.id.uuidString()));
  const auto& other = state.connections()[2];
  EXPECT_EQ(other.id.uuidString(), kOtherID);
  EXPECT_EQ(other.port, "20103");
  EXPECT_EQ(other.receiveAudioBufferMs, 20);  // snapped to the option list
  // The text names no selection, so the first row is selected.
  EXPECT_EQ(state.selectedConnectionID(), studio.id);

  // Crosspoints: channel 0 and 129 and a lower-case connection id drop; the
  // rest is keyed by its own id.
  ASSERT_EQ(state.receiveCrosspoints().size(), 1u);
  EXPECT_EQ(state.receiveCrosspoints().begin()->first, std::string(kStudioID) + ":3->4");
  EXPECT_EQ(state.startupDelaySeconds(), 35);
  // Of three entries, one has a key that is no UUID and one has the stream id 0; both drop. The
  // lower-case key is accepted here and comes out in upper case.
  ASSERT_EQ(state.runtimeTables().localConnectionStreamIDs.size(), 1u);
  EXPECT_EQ(state.runtimeTables().localConnectionStreamIDs.begin()->first.uuidString(), kOtherID);
  // Gains are clamped to the range 0 to 1: 1.5 becomes 1, -0.5 becomes 0, and 0.25 passes
  // unchanged.
  EXPECT_EQ(state.transmitGains(), (TransmitGains{{"r|1", 1.0f}, {"r|2", 0.0f}, {"r|3", 0.25f}}));
  // The address is https but carries a user part, which makes it unusable, so the built-in one
  // applies.
  EXPECT_EQ(state.portCheckBackendURL(), std::string(builtInPortCheckBackendURL()));
  // "M5" does not select an interval and falls back to off, without making the rest of the text
  // fail to load.
  EXPECT_EQ(state.autoSaveInterval(), AutoSaveInterval::off);
  EXPECT_FALSE(state.showInDock());
  // The text has no sample rate, so this is the value an absent field gets.
  EXPECT_EQ(state.incomingSampleRate(), ConnectSampleRate::rate48000);

  // A trimmed https address is kept; an absent delay applies as 0; the
  // trimmed port 20103 stays.
  ConnectConfiguration c;
  c.udpListenPort = " 20103 ";
  c.portCheckBackendURL = " https://check.example/ ";
  state.applyConfiguration(c);
  EXPECT_EQ(state.udpListenPort(), "20103");
  EXPECT_EQ(state.portCheckBackendURL(), "https://check.example/");
  EXPECT_EQ(state.startupDelaySeconds(), 0);
  // Applying replaces what was there and does not merge: the three rows, the selection and the
  // crosspoint all go. No default row is added on this path, unlike at launch.
  EXPECT_TRUE(state.connections().empty());
  EXPECT_FALSE(state.selectedConnectionID());
  EXPECT_TRUE(state.receiveCrosspoints().empty());
}

// The port-check backend a site names stands in for the built-in one: a
// fresh state starts with it, and a configuration without a usable address
// of its own falls back to it.
TEST(BridgeAppStateConfigurationTest, TheSitesPortCheckBackendIsTheDefault) {
  TestMachine m;
  auto p = m.platform();
  // The address is put into the platform services before they are moved into the state, since the
  // first expectation looks at the value right after construction.
  p.portCheckBackendURL = "https://check.site.example";
  BridgeAppState state(std::move(p));
  EXPECT_EQ(state.portCheckBackendURL(), "https://check.site.example");
  // An absent address and a plain http one both lead to the site's address; an https address in
  // the configuration wins over it.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://check.site.example"},
      {"http://plain.example", "https://check.site.example"},
      {"https://own.example", "https://own.example"},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    ConnectConfiguration c;
    c.portCheckBackendURL = stored;
    state.applyConfiguration(c);
    EXPECT_EQ(state.portCheckBackendURL(), expected);
  }
}

TEST(BridgeAppStateConfigurationTest, DebouncedSaveOnASteppedClock) {
  TestMachine m;
  BridgeAppState state(m.platform());
  auto& settings = test::fakeSettings(m);
  // Construction has already written the configuration, for the default row, so the test counts
  // from here and not from zero.
  const int before = settings.writeCount(kConfigurationSettingsKey);
  // Each request restarts the wait. The last of the ten falls at 900 ms and the loop ends at 1000
  // ms, so 100 ms have passed since it; 249 more make 349 and nothing is written, and one more
  // reaches 350. Were the wait not restarted, the first request would have fired inside the loop.
  for (int i = 0; i < 10; ++i) {
    state.scheduleConfigurationSave();
    m.scheduler->advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), before);
  m.scheduler->advance(std::chrono::milliseconds(249));
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), before);
  m.scheduler->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), before + 1) << "350 ms after the last request";
  EXPECT_FALSE(state.configurationSavePending());

  state.scheduleConfigurationSave();
  m.scheduler->advance(std::chrono::milliseconds(100));
  state.saveConfiguration();
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), before + 2);
  // Two seconds go well past the 350 ms at which the scheduled save would have fired, so a timer
  // left running would show up as a third write.
  m.scheduler->advance(std::chrono::seconds(2));
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), before + 2) << "the save cancelled the pending one";

  // A pending save dies with the state.
  {
    BridgeAppState other(m.platform());
    other.scheduleConfigurationSave();
  }
  // Read after the inner state is gone, so whatever its construction wrote is already counted and
  // only a timer outliving it could add to the number. Such a timer would also call into a
  // destroyed object.
  const int after = settings.writeCount(kConfigurationSettingsKey);
  m.scheduler->advance(std::chrono::seconds(1));
  EXPECT_EQ(settings.writeCount(kConfigurationSettingsKey), after);
}

// Two states run one after the other on the same TestMachine, as two launches of the program
// would. The first sets a value in many fields and saves; the second must produce an equal
// snapshot, apart from the figures that describe a live connection.
TEST(BridgeAppStateConfigurationTest, SaveThenLoadGivesTheSettingsBack) {
  TestMachine m;
  platform::InterfaceAddressRecord eth0;
  eth0.name = "eth0";
  eth0.flags = IFF_UP;
  eth0.family = AF_INET;
  eth0.address = "192.0.2.20";
  eth0.netmask = "255.255.255.0";
  // Set on the machine and not on a state, so the eth0 chosen below is present in both launches.
  m.interfaces->records = std::vector<platform::InterfaceAddressRecord>{eth0};
  ConnectConfiguration saved;
  {
    BridgeAppState state(m.platform());
    state.setLocalName("Main Room");
    state.setUdpListenPort("40000");
    state.setEngineEnabled(true);
    state.setStartAtLogin(true);
    state.setOutgoingSampleRate(ConnectSampleRate::rate96000);
    devices::CoreAudioDeviceInfo device;
    // The numeric id is what the running state selects by; the uid is what the configuration
    // stores. That is why the second launch has a preferred uid but no selected id.
    device.id = 42;
    device.uid = "usb-interface";
    device.inputChannels = 8;
    state.setAudioDevices({device});
    state.setSelectedInputDeviceID(42);
    state.setSelectedNetworkInterfaceID("eth0");
    // A copy of the default row that construction left. Changes to it have no effect until
    // applyConnectionChange hands it back.
    auto row = state.connections()[0];
    row.name = "Studio";
    row.host = "192.0.2.7";
    row.password = "hunter2";
    row.transmitMode = TransmitStreamMode::pcm24;
    state.applyConnectionChange(row);
    // Copied again after the change was applied, so that setConnections does not put back the row
    // as it was before the edit.
    auto rows = state.connections();
    rows[0].txMbps = 3.5;
    rows[0].status = ArdvexConnectionStatus::subscribed;
    state.setConnections(rows);
    const std::string id = rows[0].id.uuidString();
    // The map key has to match the crosspoint's own id, connection:receive->output, or the entry
    // would come back from the load under another key.
    state.setReceiveCrosspoints({{id + ":1->2", ReceiveCrosspoint{id, 1, 2, 7.5}}});
    state.bridgeRouting().toggleRoute({devices::InternalAudioEndpoint::Kind::coreAudioInput, "usb-interface", "In", 1},
                                      {devices::InternalAudioEndpoint::Kind::connectionOutput,
                                       BridgeAppState::connectionRouteID(rows[0].id), "Studio", 1});
    state.setTransmitGains({{"r|1", 0.5f}});
    state.setChannelLabels({{"coreAudioInput-connection-" + id + "-1", "Kick"}});
    state.setAutomaticLatencyAdjustmentEnabled(true);
    state.setStartupDelaySeconds(10);
    state.runtimeTables().localConnectionStreamIDs[rows[0].id] = 77;
    state.setAutoSaveInterval(AutoSaveInterval::h2);
    state.setAutoSaveFolderPath(" /backups ");
    state.saveConfiguration();
    saved = state.configurationSnapshot();
    EXPECT_EQ(saved.selectedInputDeviceUID, "usb-interface");
  }
  BridgeAppState state(m.platform());
  auto loaded = state.configurationSnapshot();
  // Device choices come back as the preferred UIDs, not as selections.
  EXPECT_FALSE(state.selectedInputDeviceID());
  EXPECT_EQ(state.preferredInputDeviceUID(), "usb-interface");
  EXPECT_EQ(loaded.selectedInputDeviceUID, "usb-interface");
  // Live figures come back cleared; everything else as it was.
  EXPECT_EQ(state.connections()[0].txMbps, 0);
  EXPECT_EQ(state.connections()[0].status, ArdvexConnectionStatus::unknown);
  // The settings text is written without passwords, so this value has made the trip through the
  // machine's secret store.
  EXPECT_EQ(state.connections()[0].password, "hunter2");
  // Brings the two live fields of the expected side to their cleared values, so that the whole
  // configurations can be compared in one step.
  saved.connections[0].txMbps = 0;
  saved.connections[0].status = ArdvexConnectionStatus::unknown;
  EXPECT_EQ(loaded, saved);
}

// A save and a backup write the live fields straight into the text without
// building the snapshot first: the text must be exactly the snapshot's,
// whatever the settings hold.
TEST(BridgeAppStateConfigurationTest, SaveAndBackupWriteExactlyTheSnapshotsText) {
  using Kind = devices::InternalAudioEndpoint::Kind;
  // Fills a state with rowCount times 128 times outputsPerChannel crosspoints: 512 for two rows
  // and two outputs, 8192 for sixteen rows and four. Names mix a combining accent and a non-Latin
  // character so that both ways of writing must encode such text alike.
  const auto patch = [](BridgeAppState& state, size_t rowCount, int outputsPerChannel) {
    std::vector<ArdvexConnection> rows(rowCount);
    ReceiveCrosspoints crosspoints;
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].name = "Stu\u0301dio \u6f14 " + std::to_string(r);
      rows[r].password = "pw" + std::to_string(r);
      const std::string id = rows[r].id.uuidString();
      for (int channel = 1; channel <= 128; ++channel) {
        for (int k = 0; k < outputsPerChannel; ++k) {
          // The output stays within 1 to 128: channel 1 with k = 1 gives 9, and channel 128 with k
          // = 0 wraps to 1. Steps of 7 keep one channel's outputs distinct, so emplace drops none
          // of them as a duplicate.
          ReceiveCrosspoint x{id, channel, (channel + k * 7) % 128 + 1, 0.25 * k};
          crosspoints.emplace(x.id(), x);
        }
        // Routes entered out of order: the stored order is sorted.
        state.bridgeRouting().toggleRoute({Kind::coreAudioInput, "usb \u00e9", "In", 129 - channel},
                                          {Kind::connectionOutput, BridgeAppState::connectionRouteID(rows[r].id),
                                           rows[r].name, 129 - channel});
      }
      state.runtimeTables().localConnectionStreamIDs[rows[r].id] = uint32_t(1000 + r);
    }
    state.setConnections(rows);
    state.setReceiveCrosspoints(crosspoints);
  };
  const struct {
    const char* name;
    std::function<void(BridgeAppState&)> set;
  } cases[] = {
      {"as constructed", [](BridgeAppState&) {}},
      {"no rows",
       [](BridgeAppState& state) {
         state.setConnections({});
         state.setReceiveCrosspoints({});
       }},
      {"preferred devices, none selected",
       [](BridgeAppState& state) {
         ConnectConfiguration c;
         c.selectedInputDeviceUID = "in \u00e9";
         // An empty uid beside a filled one: a present but empty value must be written alike by
         // both paths.
         c.selectedOutputDeviceUID = "";
         state.applyConfiguration(c);
       }},
      {"every setting",
       [&](BridgeAppState& state) {
         patch(state, 2, 2);
         state.setLocalName("Caf\u00e9 \U0001F3B5 \"A\"\\");
         state.setUdpListenPort("40000");
         state.setEngineEnabled(true);
         state.setStartAtLogin(true);
         // The qualified name picks the setter of BridgeAppStateFields itself, whatever
         // BridgeAppState declares under the same name.
         state.BridgeAppStateFields::setShowInDock(false);
         state.setIncomingSampleRate(ConnectSampleRate::rate44100);
         state.setOutgoingSampleRate(ConnectSampleRate::rate96000);
         devices::CoreAudioDeviceInfo device;
         device.id = 42;
         device.uid = "usb-interface";
         device.inputChannels = 8;
         state.setAudioDevices({device});
         state.setSelectedInputDeviceID(42);
         state.setSelectedNetworkInterfaceID("eth0");
         // JSON has no form for NaN, so the encoder must replace the second gain and report it.
         // This is what gives the replacedNonFiniteFields comparison below something to compare.
         state.setTransmitGains({{"r|1", 0.5f}, {"r|2", std::numeric_limits<float>::quiet_NaN()}});
         state.setChannelLabels({{"coreAudioOutput-Y-1", "Left \u6f14"}, {"coreAudioOutput-Y-2", ""}});
         state.setOpenExclusiveAccess(true);
         state.setAutomaticLatencyAdjustmentEnabled(true);
         state.setStartupDelaySeconds(10);
         state.setAutoSaveInterval(AutoSaveInterval::h2);
       }},
      {"many crosspoints", [&](BridgeAppState& state) { patch(state, 16, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    BridgeAppState state(m.platform());
    c.set(state);
    const fs::path backups = m.settingsFolder / "backups";
    fs::create_directories(backups);
    // Set before the save, so nothing in the state changes between the saved text, the snapshot
    // and the backup that are compared with each other.
    state.setAutoSaveFolderPath(backups.string());

    state.saveConfiguration();
    const auto snapshot = state.configurationSnapshot();
    // The routing table's hash order never reaches the text: by destination
    // kind, device and channel number.
    ASSERT_TRUE(snapshot.transmitRoutes);
    EXPECT_TRUE(std::is_sorted(snapshot.transmitRoutes->begin(), snapshot.transmitRoutes->end(),
                               [](const devices::InternalRoute& a, const devices::InternalRoute& b) {
                                 return std::tie(a.destination.kind, a.destination.deviceUID, a.destination.channel) <
                                        std::tie(b.destination.kind, b.destination.deviceUID, b.destination.channel);
                               }));
    // The reference text comes from the snapshot. The settings entry, the direct encoding and the
    // backup file must each equal it byte for byte, so a field added to only one of the two
    // encoding paths fails here.
    const auto stored = encodeConfiguration(snapshot, {.writePasswords = false});
    EXPECT_EQ(m.settings->textValue(kConfigurationSettingsKey), stored.text);
    const auto direct = state.encodedConfiguration({.writePasswords = false});
    EXPECT_EQ(direct.text, stored.text);
    EXPECT_EQ(direct.replacedNonFiniteFields, stored.replacedNonFiniteFields);
    // Repeats the comparison with the encoder's default options, so the paths are compared under a
    // second set of options too.
    EXPECT_EQ(state.encodedConfiguration({}).text, encodeConfiguration(snapshot).text);

    state.writeAutoSave();
    ASSERT_TRUE(state.lastAutoSavePath());
    std::ifstream file(*state.lastAutoSavePath(), std::ios::binary);
    // Read in binary so that the bytes are compared untouched; the empty braces stand for the
    // end-of-stream iterator. The backup equals the text encoded without passwords.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), stored.text);
  }
}

TEST(BridgeAppStateConfigurationTest, SettingsFileIsPrivateAndHoldsNoPassword) {
  TestMachine m;
  m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
  {
    BridgeAppState state(m.platform());
    auto row = state.connections()[0];
    row.password = "studio-secret";
    state.applyConnectionChange(row);
    // The file is read from disk right after this block, so pending writes have to be carried out
    // first.
    state.flushStorage();
  }
  const fs::path file = m.settingsFolder / "settings.json";
  EXPECT_EQ(TestMachine::readFile(file).find("studio-secret"), std::string::npos);
  // One secret in the store shows that the password was moved there and not simply lost from the
  // settings.
  EXPECT_EQ(m.secrets->secrets().size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask removes the file-type bits that st_mode also carries. The file is readable and
  // writable by its owner alone; the folder below needs the execute bit as well, or the owner
  // could not open anything in it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(m.settingsFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(BridgeAppStateConfigurationTest, AnUnreadableSettingsFileIsKeptAndTheFailureShownOnce) {
  TestMachine m;
  // A directory in the file's place opens but never reads, as a file the
  // user may not read would (the tests may run as root, who reads anything).
  fs::create_directories(m.settingsFolder / "settings.json" / "inside");
  m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
  BridgeAppState state(m.platform());
  EXPECT_EQ(state.loadOutcome(), ConfigurationLoadOutcome::unreadable);
  EXPECT_TRUE(m.logged("Bridge", "Saved configuration could not be read \u2014 starting from a clean default"));
  state.flushStorage();
  // A second failing save, so that the count below can show that the failure is not reported
  // again.
  state.saveConfiguration();
  state.flushStorage();
  // The failure reaches the status line through events, so both the Qt queue and the state's own
  // queue are emptied before it is read.
  QCoreApplication::processEvents();
  state.deliverThreadEvents();
  EXPECT_TRUE(state.statusText().starts_with("Settings could not be saved: ")) << state.statusText();
  int shown = 0;
  // Adds 1 for each log line equal to the status text.
  for (const auto& line : m.lines("Bridge")) shown += line == state.statusText();
  EXPECT_EQ(shown, 1);
  // The inner folder still exists, so the save did not clear the path to make room for its own
  // file.
  EXPECT_TRUE(fs::is_directory(m.settingsFolder / "settings.json" / "inside"));
}

TEST(BridgeAppStateConfigurationTest, AnUnavailableSecretStoreDeletesNothingAndWritesNoFile) {
  TestMachine m;
  storeConfiguration(m, std::string(R"({"connections": [{"id": ")") + kStudioID + R"(", "name": "Studio"}]})", true);
  m.secrets->write("connection/" + std::string(kStudioID), "kept");
  // Comes after the write above, which needs the store to be available, and before the state is
  // built, so that the launch itself meets the failure.
  m.secrets->setUnavailable(true);
  // With a device to find, the construction's device refresh leaves the
  // status line to the failure.
  const test::RegisteredTestDevice device;
  BridgeAppState state(m.platform());
  EXPECT_EQ(state.statusText(), "Connection passwords could not be read from the secret store");
  EXPECT_TRUE(m.logged("Bridge", "Connection passwords could not be read from the secret store"));
  EXPECT_EQ(state.connections()[0].password, "");

  // Taken after construction, whose own failed read may be among the operations. The save must add
  // none at all, not even a refused write.
  const auto before = m.secrets->operations().size();
  state.saveConfiguration();
  EXPECT_EQ(m.secrets->operations().size(), before) << "an unread secret is never overwritten by an empty one";
  state.removeSelectedConnection();  // Cancel answers
  EXPECT_EQ(state.connections().size(), 1u);
  // Queues the alert's second button, the one that confirms the removal. The call before had no
  // answer queued and counted as Cancel, so the row stayed.
  m.ui->alertAnswers.push_back({platform::UiServices::kFirstButtonResponse + 1, std::nullopt});
  state.removeSelectedConnection();
  EXPECT_TRUE(state.connections().empty());
  // The row is gone but its secret stays, as the store could not be reached. The check after it
  // makes sure that no secrets file was written in its place.
  EXPECT_EQ(m.secrets->secrets().at("connection/" + std::string(kStudioID)), "kept");
  EXPECT_FALSE(fs::exists(m.settingsFolder / "secrets.json"));
}

// Passwords through the state with a provider (the fake) and the secrets
// file behind it, as the program runs where a secret provider answers.
// Each case ends with a second launch: its password must be the newest
// the user had, wherever the provider failed on the way.
TEST(BridgeAppStateConfigurationTest, PasswordsAreNeverLostAndNeverStale) {
  using namespace std::chrono_literals;
  const std::string account = "connection/" + std::string(kStudioID);
  struct Case {
    const char* what;
    std::function<void(TestMachine&)> before;    // before the first launch
    std::function<void(BridgeAppState&, TestMachine&)> first;  // during it
    std::string second;  // the password the second launch has
  };
  // Left open after the name, so a case can close it at once with "}]}" or first add a clear
  // password to the row.
  const std::string oneRow = std::string(R"({"connections": [{"id": ")") + kStudioID + R"(", "name": "Studio")";
  auto edit = [](BridgeAppState& state, const std::string& password) {
    auto row = state.connections()[0];
    row.password = password;
    state.applyConnectionChange(row);
  };
  const Case cases[] = {
      {"the store refuses the write of an edited password",
       [&](TestMachine& m) {
         storeConfigurationFile(m, oneRow + "}]}");
         // Refusal is set before the launch, so the edit made during it finds the provider
         // refusing and ends up in the secrets file.
         m.secrets->setWritesRefused(true);
       },
       [&](BridgeAppState& state, TestMachine& m) {
         edit(state, "edited");
         state.deliverThreadEvents();
         EXPECT_TRUE(state.statusText().starts_with("Secret store write failed: ")) << state.statusText();
         EXPECT_TRUE(state.secretRetryPending());
         EXPECT_EQ(FileSecretStoreReader(m).read(account), "edited");
       },
       "edited"},
      {"a clear password of an older configuration, the store unreadable at launch",
       [&](TestMachine& m) {
         storeConfigurationFile(m, oneRow + R"(, "password": "clear-old"}]})");
         m.secrets->setUnavailable(true);
       },
       [&](BridgeAppState& state, TestMachine& m) {
         EXPECT_EQ(state.connections()[0].password, "clear-old");
         // The save must take the clear password out of the settings file even though the provider
         // is down. The second launch then shows that it was kept elsewhere.
         state.saveConfiguration();
         state.flushStorage();
         EXPECT_EQ(TestMachine::readFile(m.settingsFolder / "settings.json").find("clear-old"), std::string::npos);
         m.secrets->setUnavailable(false);
       },
       "clear-old"},
      {"a move from the file the store refused, then a newer password it takes",
       [&](TestMachine& m) {
         storeConfigurationFile(m, oneRow + "}]}");
         // Puts the old password into the file alone. The provider refuses the move, so the first
         // launch still has to read it from there.
         platform::FileSecretStore(m.settingsFolder / "secrets.json").write(account, "old");
         m.secrets->setWritesRefused(true);
       },
       [&](BridgeAppState& state, TestMachine& m) {
         EXPECT_EQ(state.connections()[0].password, "old");
         m.secrets->setWritesRefused(false);
         // The provider now takes "new" while the file may still hold "old". A second launch that
         // preferred the file would bring back the stale password.
         edit(state, "new");
       },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine m;
    // One settings file for both launches.
    m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
    c.before(m);
    // Each launch gets a new FallbackSecretStore over the same provider and the same file, so
    // nothing remembered in memory helps the second one.
    auto launch = [&] {
      auto p = m.platform();
      p.secrets = std::make_shared<platform::FallbackSecretStore>(m.secrets, m.settingsFolder / "secrets.json");
      return std::make_unique<BridgeAppState>(std::move(p));
    };
    {
      auto state = launch();
      c.first(*state, m);
    }
    // Lifts a refusal a case may have left on; otherwise the provider could not take the password
    // and the checks after the retry would fail.
    m.secrets->setWritesRefused(false);
    auto state = launch();
    EXPECT_EQ(state->connections()[0].password, c.second);
    // The provider takes it (at once, or on the retry after a refusal) and
    // the file keeps no copy.
    m.scheduler->advance(BridgeAppState::kSecretRetryDelay);
    state->flushStorage();
    // A lost password fails this row and leaves the next rows to run.
    const auto held = m.secrets->secrets();
    const auto kept = held.find(account);
    EXPECT_EQ(kept == held.end() ? std::optional<std::string>() : std::optional(kept->second), c.second);
    EXPECT_EQ(FileSecretStoreReader(m).read(account), std::nullopt);
  }
}

// A store that keeps refusing (a keyring the user declined to create or
// unlock, which asks again at each write) is tried again later and later:
// 30 s, then twice as long each round, never longer than 30 min; a second
// refusal within a round does not put the round off.
TEST(BridgeAppStateConfigurationTest, ARefusingStoreIsAskedLessAndLessOften) {
  using namespace std::chrono_literals;
  TestMachine m;
  m.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
  storeConfigurationFile(m, std::string(R"({"connections": [{"id": ")") + kStudioID + R"(", "name": "Studio"}]})");
  m.secrets->setWritesRefused(true);
  auto p = m.platform();
  p.secrets = std::make_shared<platform::FallbackSecretStore>(m.secrets, m.settingsFolder / "secrets.json");
  BridgeAppState state(std::move(p));
  // Counts every operation on the provider, not just writes, so a round that also read from it
  // would fail the test too.
  const auto attempts = [&] { return m.secrets->operations().size(); };
  auto row = state.connections()[0];
  row.password = "edited";
  state.applyConnectionChange(row);
  state.deliverThreadEvents();
  ASSERT_TRUE(state.secretRetryPending());
  // The waits double from 30 s up to 960 s. The next would be 1920 s, which is over the limit, so
  // it becomes 1800 s; the second 1800 s shows that it then stays there.
  const std::chrono::milliseconds rounds[] = {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
  for (const auto wait : rounds) {
    SCOPED_TRACE(wait.count());
    const size_t before = attempts();
    // Stops one millisecond short of the round to show that nothing is asked early. The last
    // millisecond then brings exactly one more operation, and a further retry is pending because
    // the store still refuses.
    m.scheduler->advance(wait - 1ms);
    state.deliverThreadEvents();
    EXPECT_EQ(attempts(), before) << "asked again too soon";
    m.scheduler->advance(1ms);
    state.deliverThreadEvents();
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_TRUE(state.secretRetryPending());
  }
  // Taken at last: kept in the store, not in the file.
  m.secrets->setWritesRefused(false);
  // The wait has already reached its longest value, so advancing by that much is enough to reach
  // the next attempt, which now succeeds and ends the retries.
  m.scheduler->advance(BridgeAppState::kSecretRetryLongest);
  state.deliverThreadEvents();
  EXPECT_EQ(m.secrets->secrets().at("connection/" + std::string(kStudioID)), "edited");
  EXPECT_FALSE(state.secretRetryPending());
}

}  // namespace
}  // namespace ardvex::app
