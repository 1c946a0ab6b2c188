/*
 * Checks the device when procs run on a thread other than the test's, either the paced device's
 * own or one that steps it. Two kinds of client take part: Ticker counts calls and lets a test
 * wait for more, and Blocking holds its first call open so that a stop or destroy can be caught
 * waiting for it. The tests coordinate through condition variables and atomics instead of timed
 * sleeps. Clients live on the test's stack, so their procs must be stopped or destroyed before the
 * scope ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::audio {
namespace {

// Counts cycles and lets a test wait for a number of them, without sleeping.
struct Ticker {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t calls = 0;
  std::vector<AudioTimeStamp> nows;
  // Filled together with nows under the same lock, so equal indexes belong to the same call.
  std::vector<uint64_t> calledAt;

  static AudioStatus proc(AudioDeviceID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* self = static_cast<Ticker*>(client);
    // Read before taking the lock. Time spent waiting for the mutex would make the call look later
    // and could hide one that came too early.
    const uint64_t at = hostTimeNowNanos();
    {
      std::lock_guard lock(self->mutex);
      ++self->calls;
      // The reserved capacity is the limit, so a push never allocates during a call. A Ticker with
      // nothing reserved merely counts.
      if (self->nows.size() < self->nows.capacity()) {
        self->nows.push_back(*now);
        self->calledAt.push_back(at);
      }
    }
    self->changed.notify_all();
    return kAudioOK;
  }

  // Has no timeout: if the device stops calling the proc, the test hangs here instead of failing.
  void waitFor(uint64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls >= count; });
  }
  uint64_t count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(FakeAudioDeviceThreadTest, PacedDeviceWakesOnItsOwnClock) {
  FakeAudioDeviceConfig config;
  config.clock = FakeAudioClock::paced;
  config.periodFrames = 48;  // 1 ms
  config.rateErrorPpm = 200;
  config.inputLayout = AudioBufferLayout::interleaved(2);
  FakeAudioDevice device(config);
  Ticker ticker;
  // Must come before the start, since the proc reads the capacity on another thread as soon as it
  // runs.
  ticker.nows.reserve(20);
  ticker.calledAt.reserve(20);
  AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
  ASSERT_EQ(device.createIOProcID(&Ticker::proc, &ticker, &id), kAudioOK);
  ASSERT_EQ(device.startIOProc(id), kAudioOK);
  ticker.waitFor(20);
  ASSERT_EQ(device.stopIOProc(id), kAudioOK);
  // Stop has returned, so no call is in progress and the vectors can be read below without the
  // lock.
  const uint64_t calls = ticker.count();
  EXPECT_GE(device.cycleCount(), calls);

  // 48 frames at 48009.6 frames per second last about 999,800 ns, 200 ns less than a nominal
  // millisecond.
  const double periodNanos = 48 * 1e9 / (48000 * 1.0002);
  for (size_t k = 0; k < ticker.nows.size(); ++k) {
    SCOPED_TRACE(k);
    // Never called before the moment its buffer is complete.
    EXPECT_GE(ticker.calledAt[k], ticker.nows[k].hostTime);
    // The spacing is compared only while the device has counted no overload, so a busy machine
    // does not fail the test.
    if (k > 0 && device.overloadCount() == 0) {
      EXPECT_NEAR(static_cast<double>(ticker.nows[k].hostTime - ticker.nows[k - 1].hostTime), periodNanos, 1.0);
    }
  }
  // Restarting from the stopped state runs again on a fresh clock.
  ASSERT_EQ(device.startIOProc(id), kAudioOK);
  ticker.waitFor(calls + 3);
  // Destroys the proc while it is running, with no stop before it. Once this returns the ticker
  // can go out of scope.
  ASSERT_EQ(device.destroyIOProcID(id), kAudioOK);
}

// A proc whose first call blocks until the test releases it, and which
// notes any call that begins, or is still running, after stop returned.
struct Blocking {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Atomic because the proc and the stopping thread use these without holding the mutex.
  std::atomic<bool> stopReturned{false};
  std::atomic<int> callsAfterStop{0};
  std::atomic<int> runningAfterStop{0};
  int calls = 0;

  static AudioStatus proc(AudioDeviceID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* self = static_cast<Blocking*>(client);
    // Looked at on entry here and again at the end. A call that begins before stop returns and
    // finishes after it is caught only by the second look.
    if (self->stopReturned.load()) ++self->callsAfterStop;
    {
      std::unique_lock lock(self->mutex);
      if (++self->calls == 1) {
        self->entered = true;
        self->changed.notify_all();
        // Waiting gives up the mutex, which lets the test take it and set released. Later calls
        // skip this branch and return at once.
        self->changed.wait(lock, [&] { return self->released; });
      }
    }
    if (self->stopReturned.load()) ++self->runningAfterStop;
    return kAudioOK;
  }
};

TEST(FakeAudioDeviceThreadTest, StopAndDestroyReturnOnlyAfterTheRunningCallAndNoneFollows) {
  struct Case {
    const char* what;
    FakeAudioClock clock;
    bool destroy;
  };
  const Case cases[] = {
      {"paced, stop", FakeAudioClock::paced, false},
      {"paced, destroy", FakeAudioClock::paced, true},
      {"stepped on another thread, stop", FakeAudioClock::stepped, false},
      {"stepped on another thread, destroy", FakeAudioClock::stepped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioDeviceConfig config;
    config.clock = c.clock;
    config.periodFrames = 48;
    config.outputLayout = AudioBufferLayout::interleaved(2);
    FakeAudioDevice device(config);
    Blocking blocking;
    Ticker ticker;
    AudioDeviceIOProcID blocked = AudioDeviceIOProcID::none, ticking = AudioDeviceIOProcID::none;
    ASSERT_EQ(device.createIOProcID(&Blocking::proc, &blocking, &blocked), kAudioOK);
    ASSERT_EQ(device.createIOProcID(&Ticker::proc, &ticker, &ticking), kAudioOK);
    ASSERT_EQ(device.startIOProc(blocked), kAudioOK);
    ASSERT_EQ(device.startIOProc(ticking), kAudioOK);

    std::atomic<bool> done{false};
    std::thread runner;
    if (c.clock == FakeAudioClock::stepped) {
      // A stepped device cycles on the caller's thread, and the first call blocks that thread.
      // Running it here leaves the test thread free to release the call.
      runner = std::thread([&] {
        while (!done.load()) device.runCycles(1);
      });
    }
    {
      std::unique_lock lock(blocking.mutex);
      blocking.changed.wait(lock, [&] { return blocking.entered; });
    }

    // Starts as an error, so a stop that never ran cannot pass. The stopper thread writes it and
    // the test reads it after the join, so it needs no lock.
    AudioStatus status = kAudioUnspecifiedError;
    std::thread stopper([&] {
      status = c.destroy ? device.destroyIOProcID(blocked) : device.stopIOProc(blocked);
      blocking.stopReturned.store(true);
    });
    // The proc is marked stopped before stop waits for the cycle.
    while (device.runningIOProcCount() != 1) std::this_thread::yield();
    // The proc is still held open at this point, so a stop that waits properly cannot have
    // returned yet.
    EXPECT_FALSE(blocking.stopReturned.load()) << "returned while the proc was still running";
    {
      std::lock_guard lock(blocking.mutex);
      blocking.released = true;
    }
    blocking.changed.notify_all();
    stopper.join();
    EXPECT_EQ(status, kAudioOK);

    // The device goes on cycling for the other proc; the stopped one is
    // never called again.
    ticker.waitFor(ticker.count() + 5);
    // Ends the stepping loop. The runner is joined before the device and the flag it refers to
    // leave scope.
    done.store(true);
    ASSERT_EQ(device.stopIOProc(ticking), kAudioOK);
    if (runner.joinable()) runner.join();
    EXPECT_EQ(blocking.callsAfterStop.load(), 0);
    EXPECT_EQ(blocking.runningAfterStop.load(), 0);
    // Stop keeps a proc registered and destroy removes it. The ticking proc has been stopped but
    // still counts, which gives 2 or 1.
    EXPECT_EQ(device.ioProcCount(), c.destroy ? 1u : 2u);
  }
}

}  // namespace
}  // namespace ardvex::audio
