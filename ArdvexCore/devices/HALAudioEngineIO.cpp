// The unit callbacks and what they do once per I/O thread: scheduling and
// the device's workgroup.
#include <algorithm>
#include <cstring>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::devices {

// These slots are static, so engines in the process share one workgroup per direction. A slot
// holds the reference it was given until fetchDeviceWorkgroup or releaseWorkgroupSlot swaps it out
// and releases it.
std::atomic<OSWorkgroup*> HALAudioEngine::inputIOWorkgroup{nullptr};
std::atomic<OSWorkgroup*> HALAudioEngine::outputIOWorkgroup{nullptr};
// Raised by the I/O threads on a successful join and emptied by takeWorkgroupJoinCounts.
std::atomic<int64_t> HALAudioEngine::inputWorkgroupJoinCount{0};
std::atomic<int64_t> HALAudioEngine::outputWorkgroupJoinCount{0};

namespace {

constexpr int64_t kMaxCallbackFrames = 2880;

// An all-ones address that stands for "join failed, do not retry". It points at no object, so it
// must not be dereferenced or deleted. A mark thus has three states: null (not tried or to be
// retried), this marker, or a real token.
OSWorkgroupJoinToken* const kJoinFailed = reinterpret_cast<OSWorkgroupJoinToken*>(~uintptr_t{0});

// An I/O thread's join token (or the failure marker) per direction. A
// joined thread stays in its workgroup for its lifetime; the token is freed
// when the thread ends.
struct JoinMarks {
  OSWorkgroupJoinToken* input = nullptr;
  OSWorkgroupJoinToken* output = nullptr;
  ~JoinMarks() {
    // Deleting a null token does nothing, so only the marker needs a test.
    for (OSWorkgroupJoinToken* token : {input, output}) {
      if (token != kJoinFailed) delete token;
    }
  }
};

// Shared by both directions: a thread that serves input and output sets its scheduling once, while
// joinMarks keeps a separate mark for each.
thread_local bool ioThreadPrepared = false;
thread_local JoinMarks joinMarks;

void zeroBufferList(audio::AudioBufferList& list) {
  for (audio::AudioBuffer& buffer : list.span()) {
    if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.byteSize);
  }
}

}  // namespace

// ---- Workgroups.

void HALAudioEngine::fetchDeviceWorkgroup(std::optional<uint32_t> device, std::atomic<OSWorkgroup*>& slot,
                                          const char* scope) {
  // Stays null for a missing device or ID 0, so the exchange below then just clears the slot.
  OSWorkgroup* workgroup = nullptr;
  if (device && *device != 0) {
    workgroup = options_.copyDeviceIOWorkgroup(*device);
    log(std::string("event=workgroup-fetch scope=") + scope + " deviceID=" + std::to_string(*device) +
        " result=" + (workgroup != nullptr ? "available" : "unavailable"));
  }
  // One atomic step publishes the new workgroup and takes back the old one, so two callers can't
  // both end up releasing the same reference.
  releaseWorkgroup(slot.exchange(workgroup, std::memory_order_acq_rel));
}

void HALAudioEngine::releaseWorkgroupSlot(std::atomic<OSWorkgroup*>& slot) {
  releaseWorkgroup(slot.exchange(nullptr, std::memory_order_acq_rel));
}

// Reading and zeroing are one step per counter, so a join made meanwhile is reported by this call
// or the next and not lost. The two counters are not taken at the same instant.
std::pair<int64_t, int64_t> HALAudioEngine::takeWorkgroupJoinCounts() {
  return {inputWorkgroupJoinCount.exchange(0, std::memory_order_relaxed),
          outputWorkgroupJoinCount.exchange(0, std::memory_order_relaxed)};
}

OSWorkgroup* HALAudioEngine::currentInputWorkgroup() { return inputIOWorkgroup.load(std::memory_order_acquire); }
OSWorkgroup* HALAudioEngine::currentOutputWorkgroup() { return outputIOWorkgroup.load(std::memory_order_acquire); }

void HALAudioEngine::joinInputWorkgroupIfNeeded() const { joinWorkgroupIfNeeded(true); }
void HALAudioEngine::joinOutputWorkgroupIfNeeded() const { joinWorkgroupIfNeeded(false); }

void HALAudioEngine::joinWorkgroupIfNeeded(bool input) const {
  // A reference to this thread's own mark, so the assignments below are remembered for its later
  // callbacks.
  OSWorkgroupJoinToken*& token = input ? joinMarks.input : joinMarks.output;
  // True for a real token and for the failure marker alike. A thread that has joined therefore
  // keeps its workgroup even when the slot later holds another one.
  if (token != nullptr) return;
  OSWorkgroup* workgroup = (input ? inputIOWorkgroup : outputIOWorkgroup).load(std::memory_order_acquire);
  if (workgroup == nullptr) return;  // the next callback looks again
  int32_t error = 0;
  if (OSWorkgroupJoinToken* joined = joinWorkgroup(workgroup, &error)) {
    token = joined;
    (input ? inputWorkgroupJoinCount : outputWorkgroupJoinCount).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (error == 0) return;  // transient: try again next callback
  token = kJoinFailed;
  // Once per thread: the one allocation of a failed join.
  log(std::string("event=workgroup-join-failed scope=") + (input ? "input" : "output") +
      " errno=" + std::to_string(error));
}

void HALAudioEngine::applyIOThreadTimeConstraint(uint32_t frames) const {
  if (ioThreadPrepared) return;
  // Set before the policy is applied, so a thread makes one attempt, using the frame count of its
  // first callback. Later changes of the frame count do not apply it again.
  ioThreadPrepared = true;
  // PipeWire's data thread runs under the server's own realtime policy.
  if (options_.ioThreadScheduling == IOThreadScheduling::applyRealtimePolicy) {
    native::applyRealtimeThreadPolicy(frames, "Ardvex.HAL.IO");
  }
}

// ---- Callbacks.

audio::AudioStatus HALAudioEngine::inputRenderCallback(void* refCon, audio::AudioUnitRenderActionFlags* flags,
                                                       const audio::AudioTimeStamp* timeStamp, uint32_t bus,
                                                       uint32_t frames, audio::AudioBufferList*) {
  // refCon is the engine pointer that makeConfiguredUnit put in the callback struct, so the engine
  // must outlive the running unit.
  auto& engine = *static_cast<HALAudioEngine*>(refCon);
  // Thread setup comes before the running check in captureInput, so it also happens on a callback
  // that then does nothing.
  engine.applyIOThreadTimeConstraint(frames);
  engine.joinInputWorkgroupIfNeeded();
  return engine.captureInput(flags, timeStamp, bus, frames);
}

audio::AudioStatus HALAudioEngine::captureInput(audio::AudioUnitRenderActionFlags* flags,
                                                const audio::AudioTimeStamp* timeStamp, uint32_t bus,
                                                uint32_t frames) {
  // The acquire pairs with the release store in markRunning: a callback that sees 1 also sees the
  // buffer list set up before it.
  if (ioRunning_.load(std::memory_order_acquire) == 0) return audio::kAudioOK;
  inputCallbackFrames_.store(frames, std::memory_order_relaxed);
  engine::CoreAudioPCMBridge& bridge = *compatibility_;
  if (!inputUnit_ || inputBufferList_ == nullptr || inputChannelCount_ < 1 || maxInputFrames_ < frames) {
    // Too small a list fails fast: allocating here would stall the device.
    bridge.recordHALInputCallback(frames, audio::kAudioUnitErr_TooManyFramesToProcess);
    return audio::kAudioUnitErr_TooManyFramesToProcess;
  }
  bridge.recordHALInputCallback(frames, audio::kAudioOK);
  // Set anew each cycle because the frame count may differ and the list is read back after the
  // render. 512 frames of 2 channels give 512 * 2 * 4 = 4096 bytes; the check against
  // maxInputFrames_ above keeps this within the allocated samples.
  inputBuffer_.byteSize = frames * inputChannelCount_ * 4;
  const audio::AudioStatus status = inputUnit_->render(flags, timeStamp, bus, frames, inputBufferList_);
  if (status != audio::kAudioOK) {
    // The cycle was already recorded as OK before the render, so a failed render adds a second
    // record with its status.
    bridge.recordHALInputCallback(frames, status);
    return status;
  }
  const std::optional<int64_t> listed = engine::CoreAudioPCMBridge::bufferListFrameCount(inputBufferList_);
  // The size left in the list after the render decides, not the frames asked for. A listed 4096 is
  // cut to 2880, a listed 0 is raised to 1, and a list without a usable count is taken as 128.
  const int64_t count = listed ? std::clamp<int64_t>(*listed, 1, kMaxCallbackFrames) : 128;
  // The cycle's moment on the host clock: the datagrams built from it say
  // when their audio was complete by it.
  if (timeStamp != nullptr && timeStamp->hasHostTime()) {
    bridge.noteCapturedCycle(count, static_cast<double>(timeStamp->hostTime) / 1'000'000'000.0);
  }
  bridge.handleCaptureInput(inputBufferList_, count);
  return audio::kAudioOK;
}

audio::AudioStatus HALAudioEngine::outputRenderCallback(void* refCon, audio::AudioUnitRenderActionFlags*,
                                                        const audio::AudioTimeStamp* timeStamp, uint32_t,
                                                        uint32_t frames, audio::AudioBufferList* ioData) {
  auto& engine = *static_cast<HALAudioEngine*>(refCon);
  engine.applyIOThreadTimeConstraint(frames);
  engine.joinOutputWorkgroupIfNeeded();
  return engine.renderOutput(frames, ioData, timeStamp);
}

audio::AudioStatus HALAudioEngine::renderOutput(uint32_t frames, audio::AudioBufferList* ioData,
                                                const audio::AudioTimeStamp* timeStamp) {
  if (ioData == nullptr) return audio::kAudioOK;
  if (ioRunning_.load(std::memory_order_acquire) == 0) {
    // The buffer must still be filled here, or whatever it held would go to the device.
    zeroBufferList(*ioData);
    return audio::kAudioOK;
  }
  // fadeOutRunningOutput reads this to work out how long to wait for the fade.
  outputCallbackFrames_.store(frames, std::memory_order_relaxed);
  compatibility_->recordHALOutputCallback(frames, audio::kAudioOK);
  // The cycle's moment on the host clock: the device's clock against it
  // is what every sender's drift is set against.
  if (timeStamp != nullptr && timeStamp->hasHostTime()) {
    compatibility_->updatePlaybackClock(static_cast<int64_t>(frames),
                                        static_cast<double>(timeStamp->hostTime) / 1'000'000'000.0);
  }
  const int64_t listed = audio::audioBufferListFrames(*ioData);
  // An empty list counts as 128 frames; otherwise the count is held to 1 to 2880, as on the input
  // side.
  const int64_t count = ioData->bufferCount == 0 ? 128 : std::clamp<int64_t>(listed, 1, kMaxCallbackFrames);
  compatibility_->renderPlaybackOutput(ioData, count);
  // Applied after the bridge has written its samples, since the fade has to act on what will be
  // heard.
  outputFade_.apply(*ioData, static_cast<uint32_t>(count));
  return audio::kAudioOK;
}

}  // namespace ardvex::devices
