/*
 * Checks how scripted fake devices become CoreAudioDeviceInfo records, and how those records
 * label, time, compare and hash themselves. The fixture tests register devices through add, adjust
 * single properties on the returned reference, then call the scanner's static functions, which
 * take no device list and so find the devices through the shared registry. That registry outlives
 * each test, so the fixture has to put the default output back. The tests on plain records build
 * them with record and register no device.
 */
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::devices {
namespace {

using audio::AudioBufferLayout;
using audio::AudioPropertyAddress;
using audio::AudioPropertyScope;
using audio::FakeAudioDevice;
using audio::FakeAudioDeviceConfig;
namespace DeviceProperty = audio::AudioDeviceProperty;

// The separator that channelSummary puts between the name, the channel counts and the sample rate.
const std::string kDot = " \u00B7 ";

// Latency, safety offset and data source are held per direction, so their addresses need a scope;
// rate, buffer size and object name are addressed through globalProperty instead.
AudioPropertyAddress scoped(uint32_t selector, AudioPropertyScope scope) { return {selector, scope, 0}; }

// Stores the bytes of the text without a terminating null, so the size given is exactly
// text.size().
void setText(FakeAudioDevice& device, const AudioPropertyAddress& address, const std::string& text) {
  device.properties().set(address, text.data(), static_cast<uint32_t>(text.size()), 1, false);
}

// Scripted devices, registered for the test's lifetime, in the order made.
class InventoryTest : public ::testing::Test {
 protected:
  // The default output belongs to the shared registry, not to this fixture. Without the reset a
  // later test could find the ID of a device that is gone, and
  // NoDevicesGivesOnlyTheSystemDefaultEntry expects no default at all. This body runs before
  // registrations_ is destroyed.
  ~InventoryTest() override { audio::AudioDeviceRegistry::shared().setDefaultDevice(audio::AudioHardwareProperty::kDefaultOutputDevice, 0); }

  // An empty layout gives that direction no channels. The local shared_ptr ends with the call, so
  // the returned reference relies on the registration in registrations_ to keep the device alive.
  FakeAudioDevice& add(const std::string& name, const std::string& uid, AudioBufferLayout in, AudioBufferLayout out,
                       double rate = 48000) {
    FakeAudioDeviceConfig config;
    config.name = name;
    config.uid = uid;
    config.inputLayout = std::move(in);
    config.outputLayout = std::move(out);
    config.sampleRate = rate;
    auto device = std::make_shared<FakeAudioDevice>(config);
    registrations_.emplace_back(device);
    return *device;
  }
  // The index counts add calls from zero and is not checked, so it must be below the number of
  // devices added.
  uint32_t idOf(size_t index) const { return registrations_[index].id(); }

  std::vector<audio::AudioDeviceRegistration> registrations_;
};

// The whole record is compared, so every field not set on expected must keep its default; with no
// device behind the entry there is no sample rate to report, yet two output channels are still
// promised.
TEST_F(InventoryTest, NoDevicesGivesOnlyTheSystemDefaultEntry) {
  const auto devices = CoreAudioDeviceScanner::listDevices();
  ASSERT_EQ(devices.size(), 1u);
  CoreAudioDeviceInfo expected;
  expected.id = 0xFFFFFFFF;
  expected.uid = "__ardvex_system_default_output__";
  expected.name = "System Default Output";
  expected.outputChannels = 2;
  EXPECT_EQ(devices[0], expected);
  EXPECT_FALSE(CoreAudioDeviceScanner::defaultOutputDeviceID());
}

// Once a default output is set, the entry borrows that device's rate and shows its name in
// parentheses, while its own fixed title stays in front.
TEST_F(InventoryTest, SystemDefaultEntryFollowsTheDefaultOutput) {
  add("Speakers", "spk", {}, AudioBufferLayout::interleaved(2), 44100);
  audio::AudioDeviceRegistry::shared().setDefaultDevice(audio::AudioHardwareProperty::kDefaultOutputDevice, idOf(0));
  const CoreAudioDeviceInfo entry = CoreAudioDeviceScanner::systemDefaultOutputDevice();
  EXPECT_EQ(entry.name, "System Default Output (Speakers)");
  EXPECT_EQ(entry.nominalSampleRate, 44100.0);
  EXPECT_EQ(entry.outputChannels, 2);
  EXPECT_EQ(CoreAudioDeviceScanner::defaultOutputDeviceID(), idOf(0));
}

TEST_F(InventoryTest, ScanReadsEveryFieldAndLeavesUnreadableOnesAbsent) {
  // The channel count of a direction is the sum over its buffers: the input has buffers of 2 and 1
  // channels and reports 3, the planar output has four single channels and reports 4.
  FakeAudioDevice& full = add("Interface", "usb-1", AudioBufferLayout{{2, 1}}, AudioBufferLayout::planar(4));
  full.properties().setValue(scoped(DeviceProperty::kLatency, AudioPropertyScope::input), uint32_t{24});
  full.properties().setValue(scoped(DeviceProperty::kLatency, AudioPropertyScope::output), uint32_t{40});
  full.properties().setValue(scoped(DeviceProperty::kSafetyOffset, AudioPropertyScope::output), uint32_t{8});
  setText(full, scoped(DeviceProperty::kDataSourceName, AudioPropertyScope::output), "Line Out");

  FakeAudioDevice& bare = add("Bare", "", {}, AudioBufferLayout::interleaved(2));
  // A property that does not exist must leave its optional field empty rather than zero.
  for (uint32_t selector : {DeviceProperty::kNominalSampleRate, DeviceProperty::kBufferFrameSize}) {
    bare.properties().remove(audio::globalProperty(selector));
  }
  // A property that exists but fails to read is treated like a missing one. The input latency is
  // left alone and reads 0, so bareInfo expects a present zero there and nothing for the output.
  bare.properties().fail(scoped(DeviceProperty::kLatency, AudioPropertyScope::output), audio::kAudioUnspecifiedError);
  FakeAudioDevice& nameless = add("Nameless", "x", {}, AudioBufferLayout::interleaved(2));
  // The name is the one property here whose failure drops the device: three are registered and two
  // come back.
  nameless.properties().fail(audio::globalProperty(DeviceProperty::kObjectName), audio::kAudioUnspecifiedError);

  const auto devices = CoreAudioDeviceScanner::scanDevices();
  ASSERT_EQ(devices.size(), 2u);
  CoreAudioDeviceInfo bareInfo;
  bareInfo.id = idOf(1);
  // An empty UID is replaced by the device ID in decimal, so the record still has something to be
  // identified by.
  bareInfo.uid = std::to_string(idOf(1));
  bareInfo.name = "Bare";
  bareInfo.outputChannels = 2;
  bareInfo.inputLatencyFrames = 0;
  // The result is sorted by name, so "Bare" precedes "Interface" although it was registered
  // second.
  EXPECT_EQ(devices[0], bareInfo);

  CoreAudioDeviceInfo fullInfo;
  fullInfo.id = idOf(0);
  fullInfo.uid = "usb-1";
  fullInfo.name = "Interface";
  fullInfo.inputChannels = 3;
  fullInfo.outputChannels = 4;
  fullInfo.nominalSampleRate = 48000;
  // No line of this test sets 256; it is the buffer size the fake device starts with.
  fullInfo.bufferFrameSize = 256;
  fullInfo.inputLatencyFrames = 24;
  fullInfo.outputLatencyFrames = 40;
  fullInfo.outputSafetyOffsetFrames = 8;
  fullInfo.outputDataSourceName = "Line Out";
  EXPECT_EQ(devices[1], fullInfo);
  EXPECT_EQ(devices[1].channelSummary(), "Interface (Line Out)" + kDot + "3 in / 4 out" + kDot + "48 kHz");
}

// The virtual card is found by its UID in any letter case and goes ahead of the names, so "Zed"
// comes before "A". "Same" and "same" compare equal and keep their registration order. The system
// default entry stays above them all.
TEST_F(InventoryTest, SortPutsTheVirtualCardFirstThenNamesIgnoringCaseStably) {
  add("b", "1", {}, AudioBufferLayout::interleaved(2));
  add("Same", "first", {}, AudioBufferLayout::interleaved(2));
  add("A", "2", {}, AudioBufferLayout::interleaved(2));
  add("same", "second", {}, AudioBufferLayout::interleaved(2));
  add("Zed", "DANTE-virtual-soundcard", {}, AudioBufferLayout::interleaved(2));
  std::vector<std::string> order;
  for (const auto& device : CoreAudioDeviceScanner::listDevices()) order.push_back(device.name + "/" + device.uid);
  EXPECT_EQ(order, (std::vector<std::string>{"System Default Output/__ardvex_system_default_output__",
                                             "Zed/DANTE-virtual-soundcard", "A/2", "b/1", "Same/first",
                                             "same/second"}));
}

// Only the output side is reported: the device has two inputs and an input latency of 99, yet the
// record shows 0 input channels and no input latency. A device without outputs and an unknown ID
// both give no record.
TEST_F(InventoryTest, OutputDeviceInfoUsesTheOutputSideAndItsFallbacks) {
  FakeAudioDevice& duplex = add("", "", AudioBufferLayout::interleaved(2), AudioBufferLayout::interleaved(6));
  duplex.properties().setValue(scoped(DeviceProperty::kLatency, AudioPropertyScope::input), uint32_t{99});
  add("Mic", "mic", AudioBufferLayout::interleaved(1), {});

  const auto info = CoreAudioDeviceScanner::outputDeviceInfo(idOf(0));
  ASSERT_TRUE(info);
  // An empty name or UID does not reject the device here; each has its own replacement text, and
  // the UID's differs from the bare number scanDevices uses.
  EXPECT_EQ(info->name, "Default Output");
  EXPECT_EQ(info->uid, "default:" + std::to_string(idOf(0)));
  EXPECT_EQ(info->inputChannels, 0);
  EXPECT_EQ(info->outputChannels, 6);
  EXPECT_EQ(info->outputLatencyFrames, 0);
  EXPECT_FALSE(info->inputLatencyFrames);
  EXPECT_FALSE(CoreAudioDeviceScanner::outputDeviceInfo(idOf(1)));
  EXPECT_FALSE(CoreAudioDeviceScanner::outputDeviceInfo(0xABCDEF));
}

// The UID repeats the name, so a test that needs them to differ must change one afterwards.
// Leaving out the rate means unknown, which is not the same as 0.
CoreAudioDeviceInfo record(const std::string& name, int64_t in, int64_t out, std::optional<double> rate = {}) {
  CoreAudioDeviceInfo info;
  info.name = name;
  info.uid = name;
  info.inputChannels = in;
  info.outputChannels = out;
  info.nominalSampleRate = rate;
  return info;
}

TEST(CoreAudioDeviceInfoTest, Labels) {
  struct Case {
    const char* label;
    CoreAudioDeviceInfo info;
    std::string expected;
  };
  // Takes the record by value, so each case gets its own changed copy.
  auto withSources = [](CoreAudioDeviceInfo info, std::optional<std::string> in, std::optional<std::string> out) {
    info.inputDataSourceName = std::move(in);
    info.outputDataSourceName = std::move(out);
    return info;
  };
  // The output source is shown when there are output channels, otherwise the input source, even
  // with no channels at all. Rates are shown in kHz with at most one decimal: 96000 gives 96,
  // 44100 gives 44.1 and 22050, which is 22.05, gives 22.1.
  const Case cases[] = {
      {"duplex shows the output source", withSources(record("Box", 2, 2, 48000), "Mic", "Phones"),
       "Box (Phones)" + kDot + "2 in / 2 out" + kDot + "48 kHz"},
      {"input only shows the input source", withSources(record("Box", 2, 0, 44100), "Built-in Mic", "Phones"),
       "Box (Built-in Mic)" + kDot + "2 in" + kDot + "44.1 kHz"},
      {"source equal ignoring case is left out", withSources(record("Box", 2, 0), "BOX", {}), "Box" + kDot + "2 in"},
      {"empty source is left out", withSources(record("Box", 0, 8), {}, ""), "Box" + kDot + "8 out"},
      {"no channels uses the input source", withSources(record("Box", 0, 0, 96000), "In", "Out"),
       "Box (In)" + kDot + "no channels" + kDot + "96 kHz"},
      {"zero rate has no suffix", record("Box", 1, 0, 0.0), "Box" + kDot + "1 in"},
      {"fractional rate keeps one decimal", record("Box", 0, 2, 22050), "Box" + kDot + "2 out" + kDot + "22.1 kHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.info.channelSummary(), c.expected);
  }
}

TEST(CoreAudioDeviceInfoTest, LatencyFigures) {
  CoreAudioDeviceInfo info = record("Box", 2, 2, 48000);
  info.bufferFrameSize = 256;
  info.inputLatencyFrames = 32;
  info.outputLatencyFrames = 4;
  info.outputSafetyOffsetFrames = 4;
  struct Case {
    const char* label;
    std::optional<int64_t> buffer;
    double inputMs;
    double outputMs;
  };
  // Each direction adds buffer, latency and safety offset, then divides by 48 frames per
  // millisecond. Input is (256 + 32) / 48 = 6.0 with its absent safety offset counted as 0; output
  // is (256 + 4 + 4) / 48 = 5.5.
  const Case cases[] = {
      {"device buffer", std::nullopt, 6.0, 5.5},
      {"zero falls back to the device buffer", 0, 6.0, 5.5},
      {"negative falls back to the device buffer", -64, 6.0, 5.5},
      {"given buffer", 512, 544.0 / 48.0, 520.0 / 48.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(info.inputLatencyMs(c.buffer).value(), c.inputMs);
    EXPECT_DOUBLE_EQ(info.outputLatencyMs(c.buffer).value(), c.outputMs);
  }
  // The round trip is the sum of both directions, 6.0 + 5.5, so the buffer counts twice.
  EXPECT_DOUBLE_EQ(info.roundTripLatencyMs().value(), 11.5);

  // A missing buffer size counts as 0 and leaves 48 / 48 = 1 ms, but without a sample rate there
  // is no figure, even when a buffer is given.
  CoreAudioDeviceInfo noBuffer = record("Box", 2, 0, 48000);
  noBuffer.inputLatencyFrames = 48;
  EXPECT_DOUBLE_EQ(noBuffer.inputLatencyMs().value(), 1.0);
  EXPECT_FALSE(record("Box", 2, 2).inputLatencyMs(256));
  EXPECT_FALSE(record("Box", 2, 2).roundTripLatencyMs());
}

TEST(CoreAudioDeviceInfoTest, EqualityAndHashCoverEveryField) {
  const CoreAudioDeviceInfo base = record("Box", 2, 2, 48000);
  // Each copy differs from base in one field only, so a field left out of the comparison would
  // make its variant equal to base. Several variants set 0 or an empty string where base has
  // nothing, since absent and zero must stay distinct.
  std::vector<CoreAudioDeviceInfo> variants(12, base);
  variants[0].id = 7;
  variants[1].uid = "other";
  variants[2].inputChannels = 3;
  variants[3].nominalSampleRate.reset();
  variants[4].bufferFrameSize = 0;
  variants[5].inputLatencyFrames = 0;
  variants[6].outputLatencyFrames = 1;
  variants[7].inputSafetyOffsetFrames = 0;
  variants[8].outputSafetyOffsetFrames = 0;
  variants[9].inputDataSourceName = "";
  variants[10].outputDataSourceName = "x";
  variants[11].name = "box";
  std::unordered_set<CoreAudioDeviceInfo> set{base};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    set.insert(variant);
  }
  EXPECT_EQ(set.size(), variants.size() + 1);
  // Built separately but equal in every field, so it is found only if equal records also give
  // equal hashes.
  CoreAudioDeviceInfo copy = base;
  copy.nominalSampleRate = 48000.0;
  EXPECT_TRUE(set.contains(copy));
}

// A card is recognised by name or UID, ignoring case. Among recognised cards one with 64 channels
// each way wins over an earlier smaller one, and the smaller one is the fallback. Channel count
// alone is not enough: "Speakers" and "DVS" have 64 by 64 and are passed over.
TEST(CoreAudioDeviceScannerTest, PreferredVirtualCardWantsSixtyFourChannelsEachWay) {
  const CoreAudioDeviceInfo small = record("Dante Virtual Soundcard (2)", 2, 2);
  const CoreAudioDeviceInfo large = record("DVS", 64, 64);
  CoreAudioDeviceInfo largeByUID = large;
  largeByUID.uid = "dante-VIRTUAL-64";
  const CoreAudioDeviceInfo plain = record("Speakers", 64, 64);
  EXPECT_EQ(CoreAudioDeviceScanner::preferredDanteVirtualDevice({plain, small, largeByUID}), largeByUID);
  EXPECT_EQ(CoreAudioDeviceScanner::preferredDanteVirtualDevice({plain, small}), small);
  EXPECT_FALSE(CoreAudioDeviceScanner::preferredDanteVirtualDevice({plain, large}));
}

}  // namespace
}  // namespace ardvex::devices
