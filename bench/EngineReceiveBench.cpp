// The receive ingress per packet (a 1171-byte PCM24 datagram's packet, and a
// packed Opus one; and with 100 or 8000 sequences queued), and Opus decoding
// of 128 channels at 10 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/OpusEncoder.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"

using namespace ardvex;
using namespace ardvex::engine;

namespace {

// Both the installed routes and the packets carry this ID, and BM_ReceiveWithQueued also passes it
// to count and trim the queue, so change it only here to keep them all equal.
constexpr uint32_t kStream = 5;

// Gives one route per channel, all on kStream. The peer is only a local handle on the bridge: it
// goes when this returns, and what it set has to live in the bridge itself.
std::shared_ptr<CoreAudioPCMBridge> routedEngine(int channels) {
  auto bridge = CoreAudioPCMBridge::create();
  bridge->configure(480, 48000, 48000, false, 20);
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  peer.setPlaybackOutputActive(true);
  std::vector<PCMReceiveRoute> routes;
  // Receive channels count from 1, while the firstChannel passed to opusPacket counts from 0: 128
  // channels are routes 1 to 128, but offsets 0 to 127.
  for (int c = 1; c <= channels; ++c) {
    PCMReceiveRoute r;
    r.streamID = kStream;
    r.receiveChannel = c;
    routes.push_back(r);
  }
  peer.installReceiveRoutes(routes);
  return bridge;
}

// Encodes one sine block whose pitch depends on c: the phase step is 0.01 * (c + 1) radians a
// sample, about 76 Hz at 48 kHz for c = 0 and about 611 Hz for c = 7. The encoder keeps state
// between calls, so the bytes also depend on the frames it encoded before.
std::vector<uint8_t> opusFrame(engine::OpusEncoder& encoder, int frames, int c) {
  std::vector<float> pcm(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.01f * (c + 1) * i);
  // The full size is the room the encoder may write into; the next line cuts the vector to the
  // length it returned.
  std::vector<uint8_t> out(1500);
  out.resize(static_cast<size_t>(encoder.encode(pcm, frames, out).value()));
  return out;
}

// Packs the frames back to back into one payload and notes where each one lies, one blob per
// channel in the order given. The payload channel count is therefore the number of frames.
wire::NativeAudioPacket opusPacket(uint32_t sequence, int firstChannel, const std::vector<std::vector<uint8_t>>& frames,
                                   int frameCount) {
  std::vector<uint8_t> bytes;
  std::vector<wire::ByteRange> ranges;
  for (const auto& f : frames) {
    // The range is taken before the append, while bytes.size() is still this blob's start; its end
    // is exclusive. Blobs of 120 and 118 bytes give 0 to 120 and 120 to 238.
    ranges.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size() + f.size())});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  wire::NativeAudioPacket::Fields f;
  f.streamID = kStream;
  f.sequenceNumber = sequence;
  // The step of 0.01 s fits blocks of 480 frames at 48000 Hz; another frameCount would need
  // another step.
  f.timestamp = sequence * 0.01;
  f.codec = Codec::opus;
  f.sampleRate = 48000;
  f.frameCount = static_cast<uint16_t>(frameCount);
  f.channelOffset = firstChannel;
  f.payloadChannelCount = static_cast<int64_t>(frames.size());
  f.opusBlobRanges = ranges;
  f.opusPayloadData = wire::DatagramBuffer::copyOf(bytes);
  return wire::NativeAudioPacket(std::move(f));
}

// A PCM24 datagram of 1171 bytes carries 1103 payload bytes: 367 frames of
// one channel at 3 bytes a sample.
void BM_ReceivePacketPCM24(benchmark::State& state) {
  auto bridge = routedEngine(2);
  std::vector<float> samples(367, 0.1f);
  uint32_t sequence = 1;
  for (auto _ : state) {
    // receivePacket consumes its packet, so each pass needs a new one with the next sequence
    // number. Building it, with its copy of the samples, stays outside the timed part.
    state.PauseTiming();
    wire::NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = sequence++;
    f.codec = Codec::pcm24;
    f.sampleRate = 48000;
    f.frameCount = 367;
    f.payloadChannelCount = 1;
    f.samples = samples;
    wire::NativeAudioPacket packet(std::move(f));
    state.ResumeTiming();
    bridge->receivePacket(std::move(packet));
  }
}
BENCHMARK(BM_ReceivePacketPCM24);

void BM_ReceivePacketOpus(benchmark::State& state) {
  auto bridge = routedEngine(8);
  auto encoder = engine::OpusEncoder::create(48000, 1, OpusApplication::audio).value();
  (void)encoder.setBitrate(96000);
  std::vector<std::vector<uint8_t>> frames;
  for (int c = 0; c < 8; ++c) frames.push_back(opusFrame(encoder, 480, c));
  // Never received itself: it only supplies the ranges and payload for the packets below, so the
  // encoder runs once, before the loop.
  const auto templ = opusPacket(0, 0, frames, 480);
  uint32_t sequence = 1;
  for (auto _ : state) {
    state.PauseTiming();
    wire::NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = sequence++;
    f.codec = Codec::opus;
    f.sampleRate = 48000;
    f.frameCount = 480;
    f.payloadChannelCount = 8;
    f.opusBlobRanges = templ.opusBlobRanges();
    f.opusPayloadData = templ.opusPayloadData();
    wire::NativeAudioPacket packet(std::move(f));
    state.ResumeTiming();
    bridge->receivePacket(std::move(packet));
  }
}
BENCHMARK(BM_ReceivePacketOpus);

// The ingress of one new sequence with `queued` sequences already waiting
// (a receive buffer of seconds at 2.5 ms queues thousands): 120-frame
// packets of one of a stream's two routed channels, so that none completes
// and nothing drains; between packets (untimed) the oldest sequence goes,
// so the queue stays at its length.
void BM_ReceiveWithQueued(benchmark::State& state) {
  const auto queued = static_cast<uint32_t>(state.range(0));
  auto bridge = CoreAudioPCMBridge::create();
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  // A block of 120 frames at 48000 Hz is 2.5 ms, the size of the packets below, so 8000 queued
  // sequences stand for 20 s of audio.
  bridge->configure(120, 48000, 48000, false, 60000);
  peer.setPlaybackOutputActive(true);
  PCMReceiveRoute a;
  a.streamID = kStream;
  a.receiveChannel = 1;
  PCMReceiveRoute b = a;
  b.receiveChannel = 2;
  peer.installReceiveRoutes({a, b});
  std::vector<float> samples(120, 0.1f);
  const auto packet = [&](uint32_t sequence) {
    wire::NativeAudioPacket::Fields f;
    f.streamID = kStream;
    f.sequenceNumber = sequence;
    f.timestamp = sequence * 0.0025;
    f.codec = Codec::pcm24;
    f.sampleRate = 48000;
    f.frameCount = 120;
    f.payloadChannelCount = 1;
    f.samples = samples;
    return wire::NativeAudioPacket(std::move(f));
  };
  uint32_t sequence = 1;
  // Leaves sequence at queued + 1: with 100 queued, 1 to 100 are waiting and the first timed
  // packet is 101.
  for (; sequence <= queued; ++sequence) bridge->receivePacket(packet(sequence));
  // After this error the measuring loop runs no passes, so a short queue can't yield a plausible
  // time.
  if (bridge->queuedSequenceCount(kStream) != queued) state.SkipWithError("the queue did not fill");
  for (auto _ : state) {
    state.PauseTiming();
    wire::NativeAudioPacket p = packet(sequence++);
    state.ResumeTiming();
    bridge->receivePacket(std::move(p));
    state.PauseTiming();
    peer.trimQueue(kStream, queued);
    // The timer must be running again when the pass ends, since the next one starts by pausing it.
    state.ResumeTiming();
  }
  state.counters["queued"] = static_cast<double>(bridge->queuedSequenceCount(kStream));
}
BENCHMARK(BM_ReceiveWithQueued)->Arg(100)->Arg(8000)->Unit(benchmark::kMicrosecond);

// The clock read is the whole process's, so work on other threads counts too. Only the difference
// between two readings is of use.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 128 channels of 10 ms frames, decoded as the drain does it (one packed
// datagram per 11 channels); reports process CPU (all lanes) per second of
// audio.
void BM_OpusDecode128x10ms(benchmark::State& state) {
  auto bridge = routedEngine(128);
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  auto encoder = engine::OpusEncoder::create(48000, 1, OpusApplication::audio).value();
  (void)encoder.setBitrate(64000);
  std::vector<std::vector<uint8_t>> all;
  for (int c = 0; c < 128; ++c) all.push_back(opusFrame(encoder, 480, c));
  std::vector<wire::NativeAudioPacket> out;
  out.reserve(64);
  uint32_t sequence = 1;
  double cpu = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    const double before = threadCPUSeconds();
    // Makes 12 packets: first runs 0, 11, up to 121, and the last group holds the 7 channels 121
    // to 127, where std::min stops it at the end. All 12 carry the same sequence, as they are
    // parts of one 10 ms block.
    for (int first = 0; first < 128; first += 11) {
      std::vector<std::vector<uint8_t>> group(all.begin() + first, all.begin() + std::min(first + 11, 128));
      state.PauseTiming();
      auto p = opusPacket(sequence, first, group, 480);
      state.ResumeTiming();
      peer.decodeOpus(p, out);
      out.clear();
    }
    cpu += threadCPUSeconds() - before;
    ++sequence;
    ++blocks;
  }
  // Each block is 0.01 s of audio: 200 blocks are 2 s, so 0.5 s of CPU would report 0.25.
  state.counters["cpu_per_audio_second"] = cpu / (static_cast<double>(blocks) * 0.01);
}
BENCHMARK(BM_OpusDecode128x10ms)->Unit(benchmark::kMicrosecond);

}  // namespace
