// The device edge: I/O procs, the capture ring, device clock tracking and
// the local input meters.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioHardware.h"

namespace ardvex::engine {
namespace {

// Channels of an interleaved capture buffer taken together: 16 floats are
// one 64-byte cache line of a frame.
constexpr int64_t kCaptureGroup = 16;

void raiseFloatBits(std::atomic<uint32_t>& cell, float value) {
  uint32_t seen = cell.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(seen) < value &&
         !cell.compare_exchange_weak(seen, std::bit_cast<uint32_t>(value), std::memory_order_relaxed)) {
  }
}

float level(float peak) { return peak > 0.0f ? std::min(peak, 1.0f) : 0.0f; }

uint32_t bufferChannels(const audio::AudioBuffer& b) { return b.channelCount == 0 ? 1u : b.channelCount; }

std::optional<double> hostSeconds(const audio::AudioTimeStamp* stamp) {
  // Host time is CLOCK_MONOTONIC nanoseconds: the timebase is 1/1.
  if (!stamp || !stamp->hasHostTime()) return std::nullopt;
  return static_cast<double>(stamp->hostTime) / 1'000'000'000.0;
}

// The smallest (bytes / 4) / channels over the list's buffers.
std::optional<int64_t> minimumFrames(const audio::AudioBufferList* list) {
  if (!list || list->bufferCount == 0 || !list->buffers) return std::nullopt;
  uint32_t frames = UINT32_MAX;
  for (const audio::AudioBuffer& b : list->span()) frames = std::min(frames, (b.byteSize / 4u) / bufferChannels(b));
  return static_cast<int64_t>(frames);
}

}  // namespace

// ---- I/O procs (owner's thread).

audio::AudioDeviceIOProcID CoreAudioPCMBridge::createAndStartIOProc(uint32_t device) {
  audio::AudioDeviceIOProcID proc = audio::AudioDeviceIOProcID::none;
  const audio::AudioStatus created = audio::createIOProcID(device, &CoreAudioPCMBridge::deviceIOProc, this, &proc);
  if (created != audio::kAudioOK || proc == audio::AudioDeviceIOProcID::none) {
    throw PCMBridgeError::coreAudio("AudioDeviceCreateIOProcID failed: " + std::to_string(created));
  }
  const audio::AudioStatus started = audio::startIOProc(device, proc);
  if (started != audio::kAudioOK) {
    audio::destroyIOProcID(device, proc);
    throw PCMBridgeError::coreAudio("AudioDeviceStart failed: " + std::to_string(started));
  }
  return proc;
}

void CoreAudioPCMBridge::stopAndDestroyIOProc(uint32_t device, audio::AudioDeviceIOProcID proc) {
  // Failures are ignored: stop reports nothing, and a device that went away
  // has no proc left to call.
  audio::stopIOProc(device, proc);
  audio::destroyIOProcID(device, proc);
}

// ---- The I/O cycle (device I/O thread).

audio::AudioStatus CoreAudioPCMBridge::deviceIOProc(audio::AudioDeviceID device, const audio::AudioTimeStamp*,
                                                    const audio::AudioBufferList* input,
                                                    const audio::AudioTimeStamp* inputTime,
                                                    audio::AudioBufferList* output,
                                                    const audio::AudioTimeStamp* outputTime, void* clientData) {
  // The bridge destroys its procs before it can go away, so the unretained
  // pointer is valid for every call.
  auto* bridge = static_cast<CoreAudioPCMBridge*>(clientData);
  if (!bridge) return audio::kAudioOK;
  std::optional<int64_t> frames = bufferListFrameCount(input);
  if (!frames) frames = minimumFrames(output).value_or(128);
  const int64_t n = std::clamp<int64_t>(*frames, 1, kMaxFrames);
  // With separate input and output devices each device's proc does its own
  // direction only: the capture ring has a single producer, and an output
  // device's empty input must not add silent blocks to it.
  const bool captures = device == bridge->ioInputDeviceID_.load(std::memory_order_relaxed);
  const bool renders = device == bridge->ioOutputDeviceID_.load(std::memory_order_relaxed);
  if (captures) {
    if (const std::optional<double> t = hostSeconds(inputTime)) bridge->updateCaptureClock(n, *t);
    bridge->handleCaptureInput(input, n);
  }
  if (renders) {
    if (const std::optional<double> t = hostSeconds(outputTime)) bridge->updatePlaybackClock(n, *t);
    bridge->renderPlaybackOutput(output, n);
  }
  return audio::kAudioOK;
}

void CoreAudioPCMBridge::processIOCycle(const audio::AudioBufferList* input, std::optional<double> inputTime,
                                        audio::AudioBufferList* output, std::optional<double> outputTime) {
  std::optional<int64_t> frames = bufferListFrameCount(input);
  if (!frames) frames = output ? minimumFrames(output).value_or(128) : 128;
  const int64_t n = std::clamp<int64_t>(*frames, 1, kMaxFrames);
  if (input) {
    if (inputTime) updateCaptureClock(n, *inputTime);
    handleCaptureInput(input, n);
  }
  if (output) {
    if (outputTime) updatePlaybackClock(n, *outputTime);
    renderPlaybackOutput(output, n);
  }
}

std::optional<int64_t> CoreAudioPCMBridge::bufferListFrameCount(const audio::AudioBufferList* list) {
  return minimumFrames(list);
}

int64_t CoreAudioPCMBridge::bufferListChannelCount(const audio::AudioBufferList* list) {
  if (!list || !list->buffers) return 0;
  int64_t channels = 0;
  for (const audio::AudioBuffer& b : list->span()) channels += bufferChannels(b);
  return channels;
}

void CoreAudioPCMBridge::handleCaptureInput(const audio::AudioBufferList* list, int64_t frames) {
  halInputFramesCount_ += frames;
  native::RTFloatAudioBlock* block = captureRing_.tryBeginWrite();
  if (!block) {
    rtCaptureOverrunCount_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t n = std::min(block->capacityFrames(), frames);
  const int64_t channels = std::min<int64_t>(bufferListChannelCount(list), kChannels);
  if (n < 1 || channels < 1) {
    // Silence: every channel invalid, and the fan-out writes zeros for an
    // invalid channel without reading its samples. Zeroing the samples here
    // as well cost an engine without input a 64 KiB write every period.
    block->invalidate();
    block->frameCount = std::max<int64_t>(n, 0);
  } else {
    block->invalidate();
    float callbackPeak = 0.0f;
    int64_t c = 0;
    for (const audio::AudioBuffer& buffer : list->span()) {
      const uint32_t stride = bufferChannels(buffer);
      const int64_t available = (buffer.byteSize / 4u) / stride;
      const auto* data = static_cast<const float*>(buffer.data);
      // Frames the buffer holds, then silence for the rest.
      const int64_t held = data ? std::clamp<int64_t>(available, 0, n) : 0;
      // An interleaved buffer is taken a group of channels at a time, frame
      // by frame: a frame's group is one cache line of the input, read once.
      // Channel by channel, 128 channels read the whole buffer 128 times at
      // a 512-byte stride, the costliest loop of the device thread.
      for (uint32_t k = 0; k < stride && c < channels;) {
        const int64_t width = std::min<int64_t>({kCaptureGroup, stride - k, channels - c});
        std::array<float*, kCaptureGroup> outs{};
        std::array<float, kCaptureGroup> peaks{};
        for (int64_t j = 0; j < width; ++j) outs[static_cast<size_t>(j)] = block->channelSamples(c + j);
        if (held > 0) {
          const float* in = data + k;
          for (int64_t f = 0; f < held; ++f) {
            const float* frame = in + static_cast<int64_t>(stride) * f;
            for (int64_t j = 0; j < width; ++j) {
              const float x = frame[j];
              outs[static_cast<size_t>(j)][f] = x;
              peaks[static_cast<size_t>(j)] = std::max(peaks[static_cast<size_t>(j)], std::fabs(x));
            }
          }
        }
        for (int64_t j = 0; j < width; ++j, ++c) {
          float* out = outs[static_cast<size_t>(j)];
          const float peak = peaks[static_cast<size_t>(j)];
          std::fill(out + held, out + n, 0.0f);
          block->setFramesValid(c, 0, n);
          block->channelValid()[c] = 1;
          raiseFloatBits(rtLocalLevelBits_[static_cast<size_t>(c)], level(peak));
          callbackPeak = std::max(callbackPeak, peak);
        }
        k += static_cast<uint32_t>(width);
      }
      if (c >= channels) break;
    }
    block->frameCount = n;
    raiseFloatBits(rtInputPeakBits_, level(callbackPeak));
  }
  captureRing_.commitWrite();
  // The worker pointer may be swapped out and the worker freed by a restart
  // meanwhile; the read section keeps it alive until we are done with it.
  // An engine that sends nothing only discards what it captures: the worker
  // is woken for that once the backlog it keeps (8 blocks) is there, not
  // every period (its backstop discards it too).
  if (activeTransmitBucketsAtomic_.load(std::memory_order_relaxed) == 0 &&
      captureRing_.readableCount() < kCaptureBacklogLimitBlocks) {
    return;
  }
  RealtimeReclaimer::ReadSection section(reclaimer_, kCaptureReader);
  if (native::RealtimeWorkerThread* worker = outboundDrainWorkerPointer_.load(std::memory_order_seq_cst)) {
    worker->wake();
  }
}


// ---- Clocks (device I/O thread).

namespace {

void trackClock(std::optional<ClockDLL>& dll, int64_t frames, double rate, double time) {
  if (dll && dll->samplesPerPeriod() == static_cast<double>(frames) && dll->nominalSampleRate() == rate) {
    dll->update(time);
    return;
  }
  dll.emplace(frames, rate, ClockDLL::kEngineBandwidthHz);
  dll->reseed(time);
}

// The drift the diagnostics tick prints: the loop's period rate against
// the nominal one.
double loopDriftPpm(const ClockDLL& dll) {
  const double nominal = dll.nominalSampleRate();
  if (!(nominal > 0)) return 0;
  const double e2 = dll.periodSeconds();
  const double measured = e2 > 0 ? dll.samplesPerPeriod() / e2 : nominal;
  return (measured - nominal) / nominal * 1000000.0;
}

}  // namespace

void CoreAudioPCMBridge::noteCapturedCycle(int64_t frames, double hostSeconds) {
  int64_t rate = captureSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate < 1) rate = playbackSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate <= 0 || frames < 1 || !std::isfinite(hostSeconds)) return;
  capturedAudioEndSeconds_.store(hostSeconds + static_cast<double>(frames) / static_cast<double>(rate),
                                 std::memory_order_release);
}

double CoreAudioPCMBridge::packetBuildTime() const {
  // A sender's clock is read by its receivers from these times against the
  // datagrams' places on its timeline. Read when the outbound worker got to
  // building, each carried how late the graph and the worker ran, and under
  // load that lateness moved by a fraction of a millisecond over seconds:
  // the audio's clock against the host read 6 to 40 ppm off for a minute.
  // The device's stamp of its cycle carries none of it. A stamp from the
  // future or one gone stale (the device stopped, a stamp of another
  // clock) is not this audio's: the moment of building stands in.
  const double t = now();
  const double captured = capturedAudioEndSeconds_.load(std::memory_order_acquire);
  if (captured > 0 && captured <= t + kCapturedStampLeadSeconds && t - captured <= kCapturedStampStaleSeconds) {
    return captured;
  }
  return t;
}

void CoreAudioPCMBridge::updateCaptureClock(int64_t frames, double time) {
  noteCapturedCycle(frames, time);
  int64_t rate = captureSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate < 1) rate = playbackSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  trackClock(captureClockDLL_, frames, static_cast<double>(rate), time);
  if (captureClockDLL_) publishedCaptureDriftPpm_.store(loopDriftPpm(*captureClockDLL_), std::memory_order_relaxed);
}

void CoreAudioPCMBridge::updatePlaybackClock(int64_t frames, double time) {
  pendingRenderStamp_ = time;
  const int64_t rate = playbackSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate < 1) return;
  trackClock(playbackClockDLL_, frames, static_cast<double>(rate), time);
  if (playbackClockDLL_) publishedPlaybackDriftPpm_.store(loopDriftPpm(*playbackClockDLL_), std::memory_order_relaxed);
}

void CoreAudioPCMBridge::observeOutputClock(int64_t frames) {
  const int64_t rate = playbackSampleRateAtomic_.load(std::memory_order_relaxed);
  if (rate < 1) return;
  if (rate != outputClockNominalRate_) {
    outputClockNominalRate_ = rate;
    outputClock_.setNominalRate(static_cast<double>(rate));
    outputClockFrames_ = 0;
  }
  const double t = pendingRenderStamp_.value_or(now());
  pendingRenderStamp_.reset();
  if (outputClock_.observe(t, outputClockFrames_)) {
    const TimelineRateEstimator::Estimate& e = outputClock_.lastEstimate();
    outputClockRate_ = {e.ppm, e.errorPpm, e.valid};
  }
  outputClockFrames_ += static_cast<double>(frames);
}

std::optional<double> CoreAudioPCMBridge::measuredCaptureSampleRate() const {
  if (!captureClockDLL_) return std::nullopt;
  return captureClockDLL_->filteredSampleRate();
}

std::optional<double> CoreAudioPCMBridge::measuredPlaybackSampleRate() const {
  if (!playbackClockDLL_) return std::nullopt;
  return playbackClockDLL_->filteredSampleRate();
}

std::optional<double> CoreAudioPCMBridge::captureClockDriftPPM() const {
  if (!captureClockDLL_) return std::nullopt;
  return captureClockDLL_->driftPPM();
}

std::optional<double> CoreAudioPCMBridge::playbackClockDriftPPM() const {
  if (!playbackClockDLL_) return std::nullopt;
  return playbackClockDLL_->driftPPM();
}

void CoreAudioPCMBridge::recordHALInputCallback(uint32_t frames, int32_t status) {
  if (static_cast<int64_t>(frames) != packetFrameCountAtomic_.load(std::memory_order_relaxed)) {
    rtHALInputIrregularCallbackCount_.fetch_add(1, std::memory_order_relaxed);
  }
  if (status != 0) rtHALRenderErrorCount_.fetch_add(1, std::memory_order_relaxed);
}

void CoreAudioPCMBridge::recordHALOutputCallback(uint32_t frames, int32_t status) {
  rtHALOutputCallbackCount_.fetch_add(1, std::memory_order_relaxed);
  rtHALOutputFrameCount_.fetch_add(frames, std::memory_order_relaxed);
  rtHALOutputLatestFrameCount_.store(frames, std::memory_order_relaxed);
  if (static_cast<int64_t>(frames) != packetFrameCountAtomic_.load(std::memory_order_relaxed)) {
    rtHALOutputIrregularCallbackCount_.fetch_add(1, std::memory_order_relaxed);
  }
  if (status != 0) rtHALRenderErrorCount_.fetch_add(1, std::memory_order_relaxed);
}

// ---- Meters (Meters queue) and the input peak (diagnostics).

void CoreAudioPCMBridge::publishLocalLevels() {
  std::array<float, kChannels> levels{};
  for (size_t c = 0; c < levels.size(); ++c) {
    levels[c] = std::bit_cast<float>(rtLocalLevelBits_[c].exchange(0, std::memory_order_relaxed));
  }
  if (onLocalLevels) onLocalLevels(levels);
}

float CoreAudioPCMBridge::takeInputPeak() {
  return std::bit_cast<float>(rtInputPeakBits_.exchange(0, std::memory_order_relaxed));
}

// ---- Synthetic input (test thread or owner's thread).

namespace {

void injectInterleaved(CoreAudioPCMBridge& bridge, std::vector<float>& samples, int64_t frames, int64_t channels) {
  audio::AudioBuffer buffer;
  buffer.channelCount = static_cast<uint32_t>(channels);
  buffer.byteSize = static_cast<uint32_t>(frames * channels * 4);
  buffer.data = samples.data();
  audio::AudioBufferList list;
  list.bufferCount = 1;
  list.buffers = &buffer;
  const std::optional<int64_t> counted = CoreAudioPCMBridge::bufferListFrameCount(&list);
  bridge.handleCaptureInput(&list, counted ? std::clamp<int64_t>(*counted, 1, 2880) : 128);
}

}  // namespace

void CoreAudioPCMBridge::injectTestTone(int64_t frames, int64_t channels, float amplitude) {
  const int64_t f = std::clamp<int64_t>(frames, 1, kMaxFrames);
  const int64_t ch = std::clamp<int64_t>(channels, 1, kChannels);
  std::vector<float> samples(static_cast<size_t>(f * ch));
  constexpr float kPi = 3.1415925f;
  for (int64_t i = 0; i < f; ++i) {
    const float x = amplitude * std::sin(static_cast<float>(i + i) * kPi * 1000.0f / 48000.0f);
    for (int64_t c = 0; c < ch; ++c) samples[static_cast<size_t>(i * ch + c)] = x;
  }
  injectInterleaved(*this, samples, f, ch);
}

void CoreAudioPCMBridge::injectChannelRamp(int64_t frames, int64_t channels, float amplitude) {
  const int64_t f = std::clamp<int64_t>(frames, 1, kMaxFrames);
  const int64_t ch = std::clamp<int64_t>(channels, 1, kChannels);
  std::vector<float> samples(static_cast<size_t>(f * ch));
  for (int64_t i = 0; i < f; ++i) {
    for (int64_t c = 0; c < ch; ++c) samples[static_cast<size_t>(i * ch + c)] = amplitude * static_cast<float>(c + 1);
  }
  injectInterleaved(*this, samples, f, ch);
}

void CoreAudioPCMBridge::resetCaptureRing() { captureRing_.reset(); }

}  // namespace ardvex::engine
