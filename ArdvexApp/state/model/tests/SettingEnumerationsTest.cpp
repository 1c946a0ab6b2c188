/*
 * Checks how stored texts and numbers become the settings' enumerations, by two kinds of decoder.
 * The lenient ones take several spellings and turn an unknown text into a default, while the
 * fromRawValue functions take the exact value or return none. Labels, durations and the bits per
 * second of each encoder rate are checked beside them.
 */
#include "ArdvexApp/state/model/SettingEnumerations.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

TEST(SettingEnumerationsTest, LenientModeDecoding) {
  // Two spellings may share a mode, as "Audio" and "Opus Audio" do. One space too many is enough
  // to miss: "PCM  16" falls back to audio.
  const std::pair<const char*, TransmitStreamMode> cases[] = {
      {"Audio", TransmitStreamMode::audio},         {"Opus Audio", TransmitStreamMode::audio},
      {"Opus Voice", TransmitStreamMode::voice},    {"PCM 16", TransmitStreamMode::pcm16},
      {"PCM 24", TransmitStreamMode::pcm24},        {"PCM", TransmitStreamMode::pcmFloat32},
      {"PCM / Uncompressed", TransmitStreamMode::pcmFloat32},
      {"voice", TransmitStreamMode::audio},  // exact comparison: falls back
      {"PCM  16", TransmitStreamMode::audio},       {"", TransmitStreamMode::audio},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeLenientTransmitStreamMode(text), mode);
  }
  EXPECT_EQ(rawValue(TransmitStreamMode::pcmFloat32), "PCM Float32");
  // The lenient decoder takes this spelling, but it is not a raw value.
  EXPECT_FALSE(transmitStreamModeFromRawValue("Opus Audio"));
  // The table above reaches five modes, so at least one can be decoded without being offered.
  EXPECT_EQ(kOfferedTransmitStreamModes.size(), 4u);
}

TEST(SettingEnumerationsTest, LenientBitRateDecodingAndRates) {
  const std::pair<const char*, EncoderBitRate> cases[] = {
      {"Default", EncoderBitRate::defaultRate}, {"High", EncoderBitRate::kbps128}, {"Low", EncoderBitRate::kbps64},
      {"512 kbps", EncoderBitRate::kbps512},    {"100 kbps", EncoderBitRate::defaultRate},
      {"64 KBPS", EncoderBitRate::defaultRate},
  };
  for (const auto& [text, rate] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeLenientEncoderBitRate(text), rate);
  }
  EXPECT_EQ(rawValue(decodeLenientEncoderBitRate("Low")), "64 kbps");
  // Apart from the default, the rates must come in rising order, 32000 apart from 64000 on: 512
  // kbps is 14 steps up. A rate added out of order or off this grid fails here. The default is
  // skipped without moving the expected value.
  int32_t expected = 64000;
  for (auto rate : allEncoderBitRates()) {
    if (rate == EncoderBitRate::defaultRate) {
      EXPECT_EQ(bitsPerSecondPerChannel(rate), 128000);
      continue;
    }
    SCOPED_TRACE(rawValue(rate));
    EXPECT_EQ(bitsPerSecondPerChannel(rate), expected);
    expected += 32000;
  }
}

TEST(SettingEnumerationsTest, SettingsRawValues) {
  EXPECT_FALSE(autoSaveIntervalFromRawValue("M5"));
  EXPECT_EQ(autoSaveIntervalFromRawValue("m60"), AutoSaveInterval::m60);
  EXPECT_EQ(label(AutoSaveInterval::m60), "1 h");
  EXPECT_EQ(interval(AutoSaveInterval::h24), std::chrono::seconds(86400));
  // Off has no duration at all, rather than one of zero.
  EXPECT_FALSE(interval(AutoSaveInterval::off));
  EXPECT_FALSE(connectSampleRateFromRawValue(88200));
  EXPECT_EQ(connectSampleRateFromRawValue(48000), ConnectSampleRate::rate48000);
  EXPECT_EQ(label(ConnectSampleRate::rate44100), "44.1 kHz");
  // The raw value is the tab's full title, so the enumerator's own name is refused below.
  EXPECT_EQ(workspaceTabFromRawValue("General Settings"), WorkspaceTab::general);
  EXPECT_FALSE(workspaceTabFromRawValue("general"));
}

}  // namespace
}  // namespace ardvex::app
