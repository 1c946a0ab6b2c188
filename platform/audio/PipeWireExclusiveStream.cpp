/*
 * Holds a sink by connecting a silent playback stream to it and waiting for the outcome. take
 * builds the stream and sleeps on the thread loop, while state events pass through Hooks to
 * onStateChanged, which sets outcome_ and wakes it. Once linked, the stream plays zeros until
 * destroy tears it down, and a later error or disconnect is passed to onLost_.
 */
#include "platform/audio/PipeWireExclusiveStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace ardvex::audio {

// The data pointer for both callbacks, so it has to outlive the listener; the process callback
// needs only `stream` and never touches the owner.
struct PipeWireExclusiveStream::Hooks {
  spa_hook listener{};
  PipeWireExclusiveStream* owner = nullptr;
  pw_stream* stream = nullptr;
};

namespace {

// Silence for whatever the sink asks: the stream is only there to hold it.
void playSilence(void* data) {
  auto* stream = static_cast<pw_stream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (buffer == nullptr) return;
  spa_buffer* spa = buffer->buffer;
  if (spa->n_datas > 0 && spa->datas[0].data != nullptr) {
    // One mono float is one frame. With no request the whole buffer is filled: a maxsize of 4096
    // bytes gives 1024 frames. A request for 2000 frames, 8000 bytes, is cut to 4096.
    const uint32_t frames =
        buffer->requested > 0 ? static_cast<uint32_t>(buffer->requested) : spa->datas[0].maxsize / sizeof(float);
    const uint32_t bytes = std::min<uint32_t>(frames * sizeof(float), spa->datas[0].maxsize);
    std::memset(spa->datas[0].data, 0, bytes);
    spa->datas[0].chunk->offset = 0;
    spa->datas[0].chunk->stride = sizeof(float);
    spa->datas[0].chunk->size = bytes;
  }
  // Queued even when there was no memory to fill, since a dequeued buffer that is kept would be
  // lost to the stream.
  pw_stream_queue_buffer(stream, buffer);
}

}  // namespace

PipeWireExclusiveStream::PipeWireExclusiveStream(pw_core* core, pw_thread_loop* loop, std::function<void()> onLost)
    : core_(core), loop_(loop), onLost_(std::move(onLost)) {}

PipeWireExclusiveStream::~PipeWireExclusiveStream() { destroy(); }

void PipeWireExclusiveStream::destroy() {
  if (stream_ != nullptr) {
    // The listener goes first, so that the state change caused by destroying the stream cannot
    // reach onStateChanged and count as a loss.
    spa_hook_remove(&hooks_->listener);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  delete hooks_;
  hooks_ = nullptr;
  outcome_ = Outcome::pending;
}

void PipeWireExclusiveStream::onStateChanged(int state) {
  const Outcome before = outcome_;
  if (state == PW_STREAM_STATE_STREAMING && outcome_ == Outcome::pending) {
    outcome_ = Outcome::linked;
  } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    outcome_ = Outcome::refused;
  }
  pw_thread_loop_signal(loop_, false);
  // Only a fall from linked is a loss; a refusal while still pending is told by take's result. As
  // outcome_ is then refused, a second error or disconnect does not call again.
  if (before == Outcome::linked && outcome_ == Outcome::refused && onLost_) onLost_();
}

int PipeWireExclusiveStream::take(const std::string& targetNodeName, uint32_t rate, std::chrono::milliseconds timeout) {
  destroy();
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME, "ardvex-exclusive-access",
      PW_KEY_NODE_EXCLUSIVE, "true", PW_KEY_NODE_LOCK_RATE, "true", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_TARGET_OBJECT, targetNodeName.c_str(), nullptr);
  stream_ = pw_stream_new(core_, "ardvex-exclusive-access", props);
  if (stream_ == nullptr) return -errno;
  hooks_ = new Hooks;
  hooks_->owner = this;
  hooks_->stream = stream_;
  // State changes come on the loop thread, the silence is made on the data
  // thread; both only read what is fixed before the connect.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
      static_cast<Hooks*>(data)->owner->onStateChanged(state);
    };
    e.process = [](void* data) { playSilence(static_cast<Hooks*>(data)->stream); };
    return e;
  }();
  pw_stream_add_listener(stream_, &hooks_->listener, &events, hooks_);

  uint8_t buffer[256];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.channels = 1;
  info.rate = rate;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int connected = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (connected < 0) {
    destroy();
    return connected;
  }
  timespec deadline{};
  // An absolute deadline, taken once, so wakeups that settle nothing do not lengthen the wait.
  pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(timeout).count());
  while (outcome_ == Outcome::pending) {
    // The wait releases the loop's lock, which lets the state callback run and change outcome_.
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  // Copied before destroy, which resets outcome_ to pending and would turn a refusal into a
  // timeout.
  const Outcome outcome = outcome_;
  if (outcome == Outcome::linked) return 0;
  destroy();
  return outcome == Outcome::refused ? -EBUSY : -ETIMEDOUT;
}

}  // namespace ardvex::audio
