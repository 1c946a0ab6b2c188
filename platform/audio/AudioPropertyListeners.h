#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioProperty.h"
#include "platform/audio/AudioStatus.h"
#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::audio {

// Told that properties of an object changed: `count` addresses (always the
// address it was added for). Runs on the queue given at registration.
using AudioPropertyListenerBlock = std::function<void(uint32_t count, const AudioPropertyAddress* addresses)>;

// The handle of one added listener; unique in the process, never reused.
enum class AudioPropertyListenerID : uint64_t { none = 0 };

// Property listeners by object (a device ID or kAudioObjectSystemObject)
// and address. A notification posts one closure per matching listener to
// that listener's queue; the closure checks, when it starts, that the
// listener is still there. So:
//   - blocks never run on the thread that notifies (a device layer's own
//     loop), only on their queues;
//   - once remove returns, the block never starts again (a block already
//     running may finish);
//   - a block may add and remove listeners, its own included: nothing here
//     is locked while a block runs.
// The queue must outlive the listener's registration: it is posted to
// until remove (or removeObject) returns, never afterwards.
class AudioPropertyListeners {
 public:
  AudioPropertyListenerID add(uint32_t object, const AudioPropertyAddress& address,
                              platform::DispatchQueue& queue, AudioPropertyListenerBlock block);
  // Whether the listener was there (and on that object and address).
  bool remove(uint32_t object, const AudioPropertyAddress& address, AudioPropertyListenerID id);
  // The object went away: its listeners are notified no more, but closures
  // already posted still run unless their listener is removed.
  void removeObject(uint32_t object);
  // Posts to every listener of (object, address). Any thread but a
  // realtime one; never blocks on a listener.
  void notify(uint32_t object, const AudioPropertyAddress& address);

 private:
  struct Slot {
    std::mutex mutex;
    bool removed = false;
    AudioPropertyListenerBlock block;
  };
  struct Entry {
    uint32_t object = 0;
    AudioPropertyAddress address;
    platform::DispatchQueue* queue = nullptr;
    AudioPropertyListenerID id = AudioPropertyListenerID::none;
    std::shared_ptr<Slot> slot;
  };

  static void retire(Slot& slot);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  // Listeners of objects that went away, kept only while a posted closure
  // still holds them, so that remove can still stop those closures.
  std::vector<Entry> detached_;
};

}  // namespace ardvex::audio
