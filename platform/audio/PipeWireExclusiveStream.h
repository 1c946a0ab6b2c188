#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct pw_core;
struct pw_stream;
struct pw_thread_loop;

namespace ardvex::audio {

// Exclusive access to one sink, PipeWire's way: a silent mono playback
// stream of ours asking for node.exclusive (also node.lock-rate and
// node.dont-reconnect) with target.object the sink's node.name. The session
// manager links it only to a sink nothing else is linked to, and then links
// nothing else there; it refuses by destroying the stream. Links made by
// ourselves or by programs linking ports directly are not kept out.
//
// Threads: every call with the thread loop locked, from a thread other than
// the loop's. `onLost` runs on the loop thread when a held stream is taken
// away later (the sink went, the server dropped it).
class PipeWireExclusiveStream {
 public:
  enum class Outcome { pending, linked, refused };

  PipeWireExclusiveStream(pw_core* core, pw_thread_loop* loop, std::function<void()> onLost);
  ~PipeWireExclusiveStream();
  PipeWireExclusiveStream(const PipeWireExclusiveStream&) = delete;
  PipeWireExclusiveStream& operator=(const PipeWireExclusiveStream&) = delete;

  // Connects the stream aimed at `targetNodeName` and waits up to `timeout`
  // for the session manager: kAudioOK once linked, -16 when it refused,
  // -110 when it did not answer in time, another negative errno when the
  // stream could not be made. Anything but kAudioOK leaves nothing behind.
  int take(const std::string& targetNodeName, uint32_t rate, std::chrono::milliseconds timeout);
  bool held() const { return outcome_ == Outcome::linked; }

 private:
  struct Hooks;
  void destroy();
  void onStateChanged(int state);

  pw_core* core_;
  pw_thread_loop* loop_;
  std::function<void()> onLost_;
  pw_stream* stream_ = nullptr;
  Hooks* hooks_ = nullptr;
  Outcome outcome_ = Outcome::pending;
};

}  // namespace ardvex::audio
