#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "ArdvexCore/policies/ChannelActivityMask.h"
#include "ArdvexCore/policies/Codec.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ByteRange.h"
#include "ArdvexCore/wire/ByteRangeList.h"
#include "ArdvexCore/wire/DatagramBuffer.h"
#include "ArdvexCore/wire/NativeAudioSamples.h"

namespace ardvex::wire {

// How a receiver came by an audio packet: it arrived as sent, the transport
// rebuilt it from parity, or it came again because the receiver asked for it.
enum class ReceiveOrigin : uint8_t { arrived, rebuilt, replayed };

// One packet of one audio stream: the rectangle of payloadChannelCount
// channels x payloadFrameCount frames that starts at channel channelOffset
// (0-based) and frame frameOffset of a block of frameCount frames, as PCM
// samples or as one Opus packet per channel. It is the payload of every
// datagram of type audio, right behind the 36-byte datagram header.
//
// Invariants (the constructor and the decoder establish them; the encoder
// relies on them):
// - 0 <= channelOffset <= 127, 0 <= payloadChannelCount <= 128 - channelOffset;
// - frameOffset = 0 when frameCount < 2, else 0 <= frameOffset <= frameCount - 1;
//   0 <= payloadFrameCount <= frameCount - frameOffset;
// - PCM codecs and voice: audioSamples holds payloadFrameCount x
//   payloadChannelCount samples channel by channel (carried channel c at
//   c x payloadFrameCount ...), or is empty when that is 0; no Opus data;
// - Opus: no samples; either opusPayloadData is present with exactly
//   payloadChannelCount ranges inside it, or both are empty.
//
// A plain value; copies share the sample buffer and the Opus bytes. Encoding
// and decoding are reentrant: the transport decodes on its receive thread and
// encodes on its queue or the engine's sending thread at the same time; the
// only shared state is the sample-buffer pool.
class NativeAudioPacket {
 public:
  static constexpr size_t headerSize = 32;
  static constexpr int64_t maxChannels = 128;
  static constexpr uint8_t formatVersion = 1;

  // Everything a packet is built from; the constructor normalises it.
  struct Fields {
    uint32_t streamID = 0;
    uint32_t sequenceNumber = 0;
    double timestamp = 0;  // seconds, the engine's time base
    Codec codec = Codec::pcm;
    int64_t sampleRate = 0;  // Hz
    uint16_t frameCount = 0;
    int64_t frameOffset = 0;
    std::optional<int64_t> payloadFrameCount;  // default: the rest of the block
    int64_t channelOffset = 0;
    int64_t payloadChannelCount = 0;
    // Copied into pooled samples unless audioSamples already has exactly the
    // right count; cut or zero-padded to fit.
    std::span<const float> samples;
    NativeAudioSamples audioSamples;
    std::span<const ByteRange> opusBlobRanges;
    DatagramBuffer opusPayloadData;
    bool voiceMode = false;
    bool fecMode = false;
    bool sampleRateMismatch = false;
    std::optional<ChannelActivityMask> activityOverride;
  };

  // The audio header fields, for writing a header in place.
  struct HeaderFields {
    uint32_t streamID = 0;
    uint32_t sequenceNumber = 0;
    Codec codec = Codec::pcm;
    int64_t sampleRate = 0;
    int64_t frameCount = 0;
    int64_t frameOffset = 0;
    int64_t payloadFrameCount = 0;
    int64_t channelOffset = 0;
    int64_t payloadChannelCount = 0;
    double timestamp = 0;
  };

  NativeAudioPacket() = default;
  explicit NativeAudioPacket(Fields fields);

  uint32_t streamID() const { return streamID_; }
  uint32_t sequenceNumber() const { return sequenceNumber_; }
  double timestamp() const { return timestamp_; }
  Codec codec() const { return codec_; }
  int64_t sampleRate() const { return sampleRate_; }
  uint16_t frameCount() const { return frameCount_; }
  int64_t frameOffset() const { return frameOffset_; }
  int64_t payloadFrameCount() const { return payloadFrameCount_; }
  int64_t channelOffset() const { return channelOffset_; }
  int64_t payloadChannelCount() const { return payloadChannelCount_; }
  const NativeAudioSamples& audioSamples() const { return audioSamples_; }
  // Gives the samples away (to recycle them early) and leaves none behind.
  NativeAudioSamples takeAudioSamples() { return std::move(audioSamples_); }
  std::span<const ByteRange> opusBlobRanges() const { return opusBlobRanges_.ranges(); }
  // Absent (false) unless an Opus packet carries blobs.
  const DatagramBuffer& opusPayloadData() const { return opusPayloadData_; }

  // The three status-byte flags and the override travel outside the audio
  // packet, so the receive path and the engine set them after building.
  bool voiceMode() const { return voiceMode_; }
  bool fecMode() const { return fecMode_; }
  bool sampleRateMismatch() const { return sampleRateMismatch_; }
  const std::optional<ChannelActivityMask>& activityOverride() const { return activityOverride_; }
  void setVoiceMode(bool on) { voiceMode_ = on; }
  void setFecMode(bool on) { fecMode_ = on; }
  void setSampleRateMismatch(bool on) { sampleRateMismatch_ = on; }
  void setActivityOverride(std::optional<ChannelActivityMask> mask) { activityOverride_ = mask; }
  // The outer header's sender clock in milliseconds (0: none), as the
  // receive path found it: our senders write when the datagram left.
  // Outside the audio packet and its equality, as the flags above.
  uint64_t headerTimestampMillis() const { return headerTimestampMillis_; }
  void setHeaderTimestampMillis(uint64_t millis) { headerTimestampMillis_ = millis; }
  // Known to the receiving side only (never on the wire, not compared): the
  // transport marks what it rebuilt, the engine what a loss request brought.
  ReceiveOrigin receiveOrigin() const { return receiveOrigin_; }
  void setReceiveOrigin(ReceiveOrigin origin) { receiveOrigin_ = origin; }
  // The sender's sequence of the session frame it came in (transport): a
  // replay is sealed after what the sender sent behind the original.
  const std::optional<uint64_t>& sealSequence() const { return sealSequence_; }
  void setSealSequence(std::optional<uint64_t> sequence) { sealSequence_ = sequence; }
  // When the kernel received its datagram, in the receiver's monotonic
  // seconds (transport): nothing for a socket without receive stamps, an
  // implausible stamp, or a packet rebuilt from parity.
  const std::optional<double>& receivedAtSeconds() const { return receivedAtSeconds_; }
  void setReceivedAtSeconds(std::optional<double> seconds) { receivedAtSeconds_ = seconds; }
  // How many copies of it came over the network so far (engine): none for
  // one rebuilt from parity.
  uint8_t receiveCopies() const { return receiveCopies_; }
  void setReceiveCopies(int64_t n) { receiveCopies_ = static_cast<uint8_t>(n < 0 ? 0 : (n > 255 ? 255 : n)); }

  // Payload bytes: 4, 2 or 3 per sample for pcm/voice, pcm16, pcm24; for Opus
  // the sum of 2 + each carried channel's range length (not limited to 65535).
  int64_t encodedPayloadByteCount() const;
  int64_t encodedByteCount() const { return static_cast<int64_t>(headerSize) + encodedPayloadByteCount(); }

  // Audio header (little-endian, offsets from the start of the audio packet):
  //   0  1  format version, 1
  //   1  1  codec wire code (pcm 1, voice 2, opus 3, pcm16 4, pcm24 5)
  //   2  2  channelOffset, clamped to 0...127
  //   4  4  streamID
  //   8  4  sequenceNumber
  //  12  8  timestamp, IEEE-754 bits
  //  20  2  frameCount
  //  22  2  payloadChannelCount, clamped to 0...128
  //  24  4  sampleRate, at least 1
  //  28  2  frameOffset, clamped to 0...65535
  //  30  2  payloadFrameCount, clamped to 0...65535
  //  32  n  payload: samples channel by channel as float32 / int16 / int24
  //         (three bytes, least significant first); or for Opus, per carried
  //         channel a 16-bit length L and L bytes.
  std::vector<uint8_t> encode() const;
  // Appends the packet to a growable buffer (behind a datagram header).
  void encodeInto(std::vector<uint8_t>& buffer) const;
  // Writes the packet into a caller's buffer without allocating. Returns the
  // bytes written, or 0 (writing nothing) when `out` is too small.
  size_t encodeTo(std::span<uint8_t> out) const;

  // Appends 32 zero bytes and returns where they start.
  static size_t reserveHeader(std::vector<uint8_t>& buffer);
  // Fills in an audio header in place with the clamps above (frameCount
  // clamped to 0...65535). Does nothing and returns false when the offset is
  // negative or the buffer is shorter than offset + 32.
  static bool writeHeader(const HeaderFields& header, std::span<uint8_t> buffer, std::ptrdiff_t offset);

  // Decodes buffer[lower ..< upper], as the receive path does with a parsed
  // datagram's payload range. Strict: exact payload length, ranges checked
  // before any use, nothing on any failure. PCM samples go straight into a
  // pooled buffer (no allocation once the pool is warm). Opus blobs are not
  // copied: the packet keeps a reference to `buffer`, and its blob ranges
  // index into it. Called on the receive thread.
  static std::optional<NativeAudioPacket> decode(const DatagramBuffer& buffer, size_t lower, size_t upper);
  static std::optional<NativeAudioPacket> decode(const DatagramBuffer& buffer, ByteRange range) {
    return decode(buffer, range.lower, range.upper);
  }
  static std::optional<NativeAudioPacket> decode(const DatagramBuffer& buffer) {
    return decode(buffer, 0, buffer.size());
  }
  // For bytes that nothing shares: an Opus packet copies `bytes` (one
  // allocation) so that it can keep them. Ranges index into `bytes`.
  static std::optional<NativeAudioPacket> decode(std::span<const uint8_t> bytes, size_t lower, size_t upper);
  static std::optional<NativeAudioPacket> decode(std::span<const uint8_t> bytes) {
    return decode(bytes, 0, bytes.size());
  }

  // The override when set; otherwise, for PCM with frames and channels, each
  // carried channel whose peak exceeds 0.0001; otherwise each carried channel
  // with a non-empty blob. Channel numbers are channelOffset + c + 1.
  ChannelActivityMask activityMask() const;

  // The datagram header's status byte for this packet as the transport sends
  // it: partial (+ lastPart), active, voice, fec.
  PacketStatus headerStatus() const;

  // Length of blob i, 0 when i is not a valid index.
  int64_t opusBlobLength(int64_t i) const;
  // Blob i's bytes in place; nothing for an invalid index or without data.
  std::optional<std::span<const uint8_t>> opusBlob(int64_t i) const;
  template <typename Body>
  auto withOpusBlob(int64_t i, Body&& body) const
      -> std::optional<std::invoke_result_t<Body, std::span<const uint8_t>>> {
    const auto blob = opusBlob(i);
    if (!blob) return std::nullopt;
    return body(*blob);
  }

  // Every field equal; samples as floats (NaN never equal), Opus data by bytes.
  bool operator==(const NativeAudioPacket& other) const;

 private:
  // `shared` keeps Opus bytes alive without a copy; without it they are copied.
  static std::optional<NativeAudioPacket> decodeRange(std::span<const uint8_t> whole, size_t lower, size_t upper,
                                                      const DatagramBuffer* shared);
  void writePayload(std::span<uint8_t> out) const;
  void normalize(std::span<const float> samples);

  uint32_t streamID_ = 0;
  uint32_t sequenceNumber_ = 0;
  double timestamp_ = 0;
  Codec codec_ = Codec::pcm;
  int64_t sampleRate_ = 0;
  uint16_t frameCount_ = 0;
  int64_t frameOffset_ = 0;
  int64_t payloadFrameCount_ = 0;
  int64_t channelOffset_ = 0;
  int64_t payloadChannelCount_ = 0;
  NativeAudioSamples audioSamples_;
  ByteRangeList opusBlobRanges_;
  DatagramBuffer opusPayloadData_;
  bool voiceMode_ = false;
  bool fecMode_ = false;
  bool sampleRateMismatch_ = false;
  std::optional<ChannelActivityMask> activityOverride_;
  uint64_t headerTimestampMillis_ = 0;
  ReceiveOrigin receiveOrigin_ = ReceiveOrigin::arrived;
  std::optional<double> receivedAtSeconds_;
  uint8_t receiveCopies_ = 1;
  std::optional<uint64_t> sealSequence_;
};

}  // namespace ardvex::wire
