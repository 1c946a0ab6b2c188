// The PipeWire device unit's process callback for 128 channels x 256
// frames: the port buffers into the unit's interleaved capture slice and
// its playback slice back out to the ports, around a stubbed engine.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/PipeWireIOStream.h"

namespace {

using namespace ardvex::audio;

// One cycle is 128 channels of 256 frames, 32768 samples, at 48 kHz. The device layout, stream
// format, port arrays and stub slice are all sized from these three constants, so they have to
// change together.
constexpr uint32_t kChannels = 128;
constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000;

// A device that has both sides and hands the unit's I/O proc to the bench,
// which then drives it through the stream's cycle as the data thread would.
class CapturedProcDevice final : public AudioDevice {
 public:
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;

  // Nothing here calls the callback. It is only kept, with its client data, so that the bench can
  // pass both to the stream once the unit has registered.
  AudioStatus createIOProcID(AudioDeviceIOProc p, void* data, AudioDeviceIOProcID* outID) override {
    proc = p;
    clientData = data;
    *outID = static_cast<AudioDeviceIOProcID>(1);
    return kAudioOK;
  }
  // Start, stop and destroy just report success: this device has no thread or clock, so cycles run
  // only when the bench asks for one.
  AudioStatus destroyIOProcID(AudioDeviceIOProcID) override { return kAudioOK; }
  AudioStatus startIOProc(AudioDeviceIOProcID) override { return kAudioOK; }
  AudioStatus stopIOProc(AudioDeviceIOProcID) override { return kAudioOK; }
  // Only the selector is compared, so the input and output sides get the same answer.
  bool hasProperty(const AudioPropertyAddress& address) const override {
    return address.selector == AudioDeviceProperty::kStreamConfiguration;
  }
  AudioStatus getPropertyDataSize(const AudioPropertyAddress& address, uint32_t* outSize) const override {
    if (!hasProperty(address)) return kAudioUnknownPropertyError;
    *outSize = sizeof(uint32_t) * kChannels;
    return kAudioOK;
  }
  AudioStatus getPropertyData(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const override {
    if (!hasProperty(address)) return kAudioUnknownPropertyError;
    // The layout is one entry per buffer, each holding one channel: 128 planar buffers, 512 bytes
    // in all.
    const std::vector<uint32_t> planar(kChannels, 1);
    *ioSize = std::min<uint32_t>(*ioSize, sizeof(uint32_t) * kChannels);
    // The size was clamped first, so a caller with less room gets the leading entries and the
    // reduced size.
    std::memcpy(outData, planar.data(), *ioSize);
    return kAudioOK;
  }
  AudioStatus setPropertyData(const AudioPropertyAddress&, uint32_t, const void*) override {
    return kAudioUnknownPropertyError;
  }
};

// Supplies no core, loop or ports. The bench passes its own port arrays straight to the stream's
// cycle.
class NoHost final : public PipeWireStreamHost {
 public:
  pw_core* core() override { return nullptr; }
  pw_thread_loop* threadLoop() override { return nullptr; }
  bool roundtrip() override { return false; }
  std::vector<uint32_t> nodePorts(uint32_t, bool, bool) const override { return {}; }
  void inputStarved(AudioDeviceID, uint64_t) override {}
};

// The engine, stubbed: takes the captured slice and hands it back to play.
struct StubEngine {
  AudioUnit* unit = nullptr;
  // Interleaved room for exactly one cycle of kFrames. Both callbacks index it by the frame count
  // they are given, which must not exceed that.
  std::vector<float> slice = std::vector<float>(kChannels * kFrames);
};

// The input callback arrives without samples, so it pulls them by calling the unit's render with a
// list that points at the slice. A failed pull is returned to the unit.
AudioStatus engineCapture(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, uint32_t bus,
                          uint32_t frames, AudioBufferList*) {
  auto* engine = static_cast<StubEngine*>(refCon);
  AudioBuffer buffer{kChannels, frames * kChannels * 4, engine->slice.data()};
  AudioBufferList list{1, &buffer};
  return engine->unit->render(flags, time, bus, frames, &list);
}

// Plays whatever the last capture left in the slice, which is zeros before the first one. The copy
// is a single block because both sides are interleaved.
AudioStatus engineRender(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                         AudioBufferList* ioData) {
  auto* engine = static_cast<StubEngine*>(refCon);
  std::memcpy(ioData->buffers[0].data, engine->slice.data(), size_t{frames} * kChannels * sizeof(float));
  return kAudioOK;
}

void BM_UnitCycle128x256(benchmark::State& state) {
  auto device = std::make_shared<CapturedProcDevice>();
  AudioDeviceRegistration registration(device);
  DeviceIOProcAudioUnit unit;
  StubEngine engine;
  engine.unit = &unit;
  const uint32_t on = 1;
  const uint32_t frames = kFrames;
  const AudioDeviceID id = registration.id();
  // Packed float, interleaved: 4 x 128 = 512 bytes for a frame, with one frame to a packet.
  const AudioStreamBasicDescription format{kRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                           4 * kChannels, 1, 4 * kChannels, kChannels, 32, 0};
  const AURenderCallbackStruct capture{&engineCapture, &engine};
  const AURenderCallbackStruct render{&engineRender, &engine};
  unit.setProperty(AudioUnitProperty::kEnableIO, AudioUnitScope::input, 1, &on, 4);
  unit.setProperty(AudioUnitProperty::kEnableIO, AudioUnitScope::output, 0, &on, 4);
  unit.setProperty(AudioUnitProperty::kCurrentDevice, AudioUnitScope::global, 0, &id, 4);
  unit.setProperty(AudioUnitProperty::kMaximumFramesPerSlice, AudioUnitScope::global, 0, &frames, 4);
  // Both client-facing sides get the same format: what capture on bus 1 delivers and what playback
  // on bus 0 takes. The stub's plain memcpy depends on this match.
  unit.setProperty(AudioUnitProperty::kStreamFormat, AudioUnitScope::output, 1, &format, sizeof format);
  unit.setProperty(AudioUnitProperty::kStreamFormat, AudioUnitScope::input, 0, &format, sizeof format);
  unit.setProperty(AudioUnitProperty::kSetInputCallback, AudioUnitScope::global, 0, &capture, sizeof capture);
  unit.setProperty(AudioUnitProperty::kSetRenderCallback, AudioUnitScope::input, 0, &render, sizeof render);
  if (unit.initialize() != kAudioOK || device->proc == nullptr) {
    state.SkipWithError("the unit did not initialise");
    return;
  }

  NoHost host;
  // Built only after initialize, because the callback and its client data are read from the device
  // here.
  PipeWireIOStream stream(host, id, device->proc, device->clientData);
  stream.prepare({1, kChannels}, {1, kChannels});
  // 0.25 is exact in binary floating point, so the check after the loop can compare for equality.
  // The output ports start at zero, so samples that never arrive show up there.
  std::vector<std::vector<float>> inPorts(kChannels, std::vector<float>(kFrames, 0.25f));
  std::vector<std::vector<float>> outPorts(kChannels, std::vector<float>(kFrames));
  std::vector<const float*> inputs;
  std::vector<float*> outputs;
  for (uint32_t c = 0; c < kChannels; ++c) {
    inputs.push_back(inPorts[c].data());
    outputs.push_back(outPorts[c].data());
  }
  uint64_t nanos = 0;
  for (auto _ : state) {
    stream.runCycle(inputs.data(), outputs.data(), kFrames, nanos, kRate, 1.0);
    // One period in whole nanoseconds: 256 / 48000 s is 5.333333 ms.
    nanos += 5333333;
    benchmark::DoNotOptimize(outPorts[kChannels - 1].data());
  }
  // The last frame of the last channel is the far corner of the block, reached only if the full
  // width and length were carried.
  if (outPorts[kChannels - 1][kFrames - 1] != 0.25f) state.SkipWithError("the cycle did not carry the samples");
  // Share of one core the callback takes at 48 kHz (a cycle every 256/48000 s).
  state.counters["cpu_percent_at_48k"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kFrames / kRate) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Items are frames, so the reported rate divided by 48000 is the multiple of real time. A cycle
  // of 53.3 microseconds gives 4.8 million frames a second, 100 times real time, and a counter of
  // 1 percent.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_UnitCycle128x256);

}  // namespace
