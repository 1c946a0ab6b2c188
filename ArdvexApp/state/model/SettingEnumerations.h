#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The small choices a connection and the settings pages store, by raw text
// (sample rates by their integer in Hz). Pure; any thread.
namespace ardvex::app {

// The encoding of the stream sent to one connection.
enum class TransmitStreamMode { audio, voice, pcm16, pcm24, pcmFloat32 };
// What the pages offer: pcmFloat32 is stored but not offered.
inline constexpr std::array kOfferedTransmitStreamModes = {TransmitStreamMode::audio, TransmitStreamMode::voice,
                                                           TransmitStreamMode::pcm16, TransmitStreamMode::pcm24};
std::string_view rawValue(TransmitStreamMode mode);
std::optional<TransmitStreamMode> transmitStreamModeFromRawValue(std::string_view text);
// Every stored mode goes through this: the texts of older versions ("Opus
// Audio", "PCM / Uncompressed", ...) map to their case, any other text to
// audio. Never fails on a text.
TransmitStreamMode decodeLenientTransmitStreamMode(std::string_view text);

// The Opus bit rate per channel of the Audio and Voice modes.
enum class EncoderBitRate {
  defaultRate, kbps64, kbps96, kbps128, kbps160, kbps192, kbps224, kbps256,
  kbps288, kbps320, kbps352, kbps384, kbps416, kbps448, kbps480, kbps512,
};
inline constexpr size_t kEncoderBitRateCount = 16;
std::array<EncoderBitRate, kEncoderBitRateCount> allEncoderBitRates();
std::string_view rawValue(EncoderBitRate rate);
std::optional<EncoderBitRate> encoderBitRateFromRawValue(std::string_view text);
// "Low" and "High" of older versions map to 64 and 128 kbps; any unknown
// text to defaultRate.
EncoderBitRate decodeLenientEncoderBitRate(std::string_view text);
int32_t bitsPerSecondPerChannel(EncoderBitRate rate);

// The period of the automatic configuration backup.
enum class AutoSaveInterval { off, m1, m5, m10, m20, m40, m60, h2, h4, h6, h12, h24 };
inline constexpr size_t kAutoSaveIntervalCount = 12;
std::array<AutoSaveInterval, kAutoSaveIntervalCount> allAutoSaveIntervals();
std::string_view rawValue(AutoSaveInterval interval);
std::optional<AutoSaveInterval> autoSaveIntervalFromRawValue(std::string_view text);
std::optional<std::chrono::seconds> interval(AutoSaveInterval interval);
std::string_view label(AutoSaveInterval interval);

// A session sample rate, stored as its integer in Hz.
enum class ConnectSampleRate : int32_t { rate44100 = 44100, rate48000 = 48000, rate96000 = 96000 };
inline constexpr std::array kAllConnectSampleRates = {ConnectSampleRate::rate44100, ConnectSampleRate::rate48000,
                                                      ConnectSampleRate::rate96000};
inline constexpr int32_t rawValue(ConnectSampleRate rate) { return static_cast<int32_t>(rate); }
std::optional<ConnectSampleRate> connectSampleRateFromRawValue(int64_t hz);
std::string_view label(ConnectSampleRate rate);

// The page the main window shows; not stored.
enum class WorkspaceTab { general, connections, receive, transmit };
inline constexpr std::array kAllWorkspaceTabs = {WorkspaceTab::general, WorkspaceTab::connections,
                                                 WorkspaceTab::receive, WorkspaceTab::transmit};
std::string_view rawValue(WorkspaceTab tab);
std::optional<WorkspaceTab> workspaceTabFromRawValue(std::string_view text);

}  // namespace ardvex::app
