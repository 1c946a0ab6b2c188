/*
 * Checks the routing code that reports on state rather than editing it: audit records, the current
 * input and output device, transmit patches and channel labels. Each test fills a fresh harness
 * through the model's setters and then compares what the readers return. Stored data may be stale
 * or untidy, such as a selected device that has gone or a label made of spaces, and the readers
 * must resolve that on the way out. The device lookup must do so without altering the stored
 * selection.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

TEST(RoutingReadersTest, RuntimeAuditRecords) {
  IdleHarness h;
  // An empty detail list must leave no trailing space after the event name.
  h.state->logRuntimeAudit("engine-stop", {});
  h.state->logRuntimeAudit("engine-start", {"enabledWork=true", "connections=2", "udp=32102", "preserveAudio=false"});
  EXPECT_EQ(h.m.lines("RuntimeAudit"),
            (std::vector<std::string>{"event=engine-stop",
                                      "event=engine-start enabledWork=true connections=2 udp=32102 preserveAudio=false"}));
  {
    // The system lines are read directly from the fake, so its mutex is held here. This copy of
    // the record has two spaces after the event name, unlike the audit line above.
    std::lock_guard lock(h.m.mutex);
    EXPECT_EQ(h.m.systemLines.back(),
              "runtime audit event=engine-start  enabledWork=true connections=2 udp=32102 preserveAudio=false");
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Levels are cut toward zero, so 12.9 gives 12 and -0.5 gives 0 without a sign. NaN and the
  // infinities are written as words, and finite values too large for 64 bits, such as 1e300, stop
  // at the integer limits; converting them directly would be undefined behavior.
  EXPECT_EQ(BridgeAppState::receiveBufferAuditEntries({{7, 40.0}, {8, 12.9}, {9, -0.5}, {10, std::nan("")},
                                                        {11, inf}, {12, -inf}, {13, 1e300}, {14, -1e300}}),
            (std::vector<std::string>{"7:40ms", "8:12ms", "9:0ms", "10:nanms", "11:infms", "12:-infms",
                                      "13:9223372036854775807ms", "14:-9223372036854775808ms"}));
  EXPECT_EQ(BridgeAppState::receiveFlagAuditEntries({{1, true}, {2, false}}), (std::vector<std::string>{"1:on", "2:off"}));
  EXPECT_TRUE(BridgeAppState::receiveBufferAuditEntries({}).empty());
}

devices::CoreAudioDeviceInfo device(uint32_t id, const std::string& uid, int64_t inputs, int64_t outputs) {
  devices::CoreAudioDeviceInfo d;
  d.id = id;
  d.uid = uid;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  return d;
}

TEST(RoutingReadersTest, CurrentDevices) {
  // A selected device wins if it is listed and has inputs. Otherwise the preferred UID is looked
  // up, which still works when a device returns under a new ID: 1 is gone, but "mic" is found as
  // 5. With no match there is no input device.
  struct Case {
    const char* what;
    std::vector<devices::CoreAudioDeviceInfo> devices;
    std::optional<uint32_t> selected;
    std::optional<std::string> preferred;
    std::optional<uint32_t> input;
  } cases[] = {
      {"selected without inputs, no preference", {device(1, "a", 0, 2)}, 1, std::nullopt, std::nullopt},
      {"selected gone, preferred back under a new ID", {device(5, "mic", 2, 0)}, 1, "mic", 5},
      {"nothing selected, preferred there", {device(5, "mic", 2, 0)}, std::nullopt, "mic", 5},
      {"selected and usable", {device(1, "a", 2, 2), device(5, "mic", 2, 0)}, 1, "mic", 1},
      {"empty list", {}, 1, "mic", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IdleHarness h;
    // Starts from the current configuration so that the preferred UID is the one setting that
    // differs.
    ConnectConfiguration configuration = h.state->configurationSnapshot();
    configuration.selectedInputDeviceUID = c.preferred;
    h.state->applyConfiguration(configuration);
    h.state->setAudioDevices(c.devices);
    h.state->setSelectedInputDeviceID(c.selected);
    auto found = h.state->selectedInputDevice();
    EXPECT_EQ(found ? std::optional<uint32_t>(found->id) : std::nullopt, c.input);
    EXPECT_EQ(h.state->selectedInputDeviceID(), c.selected) << "the selection itself is not changed";
  }
  IdleHarness h;
  // The second output device gives a lookup something else to return; the selected entry must come
  // back itself, not a device it might stand for.
  h.state->setAudioDevices({device(0xFFFFFFFF, "default", 0, 2), device(3, "spk", 0, 2)});
  h.state->setSelectedOutputDeviceID(0xFFFFFFFF);
  EXPECT_EQ(h.state->selectedOutputDevice()->id, 0xFFFFFFFFu) << "the System Default Output entry itself";
}

TEST(RoutingReadersTest, TransmitPatchesAndLabels) {
  IdleHarness h;
  ArdvexConnection row;
  ArdvexConnection other;
  // Patched out of order on purpose: the reader must return 1, 2, 64, sorted by number rather than
  // by when they were patched.
  for (int64_t channel : {64, 1, 2}) {
    h.state->bridgeRouting().toggleRoute({Kind::coreAudioInput, "in", "In", channel},
                                         {Kind::connectionOutput, BridgeAppState::connectionRouteID(row.id), "R", channel});
  }
  // A route to another row, whose channel 9 must not appear in the first row's list.
  h.state->bridgeRouting().toggleRoute({Kind::coreAudioInput, "in", "In", 9},
                                       {Kind::connectionOutput, BridgeAppState::connectionRouteID(other.id), "O", 9});
  EXPECT_EQ(h.state->transmitPatchedChannels(row.id), (std::vector<int64_t>{1, 2, 64}));
  EXPECT_TRUE(h.state->transmitPatchedChannels(Uuid::random()).empty());

  const std::string prefix = "coreAudioInput-connection-" + row.id.uuidString() + "-";
  // Three stored forms: " Kick " is trimmed to "Kick", while "2" on channel 2 merely repeats the
  // number and counts as no label, as does a label of spaces.
  h.state->setChannelLabels({{prefix + "1", " Kick "}, {prefix + "2", "2"}, {prefix + "3", "  "}});
  EXPECT_EQ(h.state->transmitChannelLabel(1, row.id), std::nullopt) << "no capture device: no labels";
  // The device's UID "in" matches the source ID of the routes above. Once it is selected, the same
  // stored labels that gave nothing before become readable.
  h.state->setAudioDevices({device(4, "in", 2, 0)});
  h.state->setSelectedInputDeviceID(4);
  EXPECT_EQ(h.state->transmitChannelLabel(1, row.id), "Kick");
  EXPECT_EQ(h.state->transmitChannelLabel(2, row.id), std::nullopt);
  EXPECT_EQ(h.state->transmitChannelLabel(3, row.id), std::nullopt);
  EXPECT_EQ(h.state->transmitChannelLabel(1, std::nullopt), std::nullopt);
  // Channels 2 and 64 are patched too but have no usable label, so they are left out rather than
  // listed with an empty text.
  EXPECT_EQ(h.state->controlChannelLabels(row.id), (std::map<int, std::string>{{1, "Kick"}}));
}

}  // namespace
}  // namespace ardvex::app::test
