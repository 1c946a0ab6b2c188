/*
 * Checks what AllocationCounter counts and on which threads. The plain form is tried on the thread
 * that makes it, with one scope nested in another. The kMarkedThreadsOnly form counts a thread
 * once that thread has called markCurrentThread, which is tried on a fake device's thread and on a
 * worker that outlives its counter. Counts are read after the thread involved has been stopped or
 * has reached a known step.
 */
#include "testsupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::audio {
namespace {

using test::AllocationCounter;

// The compiler may drop an allocation whose result nobody reads; a volatile
// sink keeps each one real.
void* volatile gSink = nullptr;

TEST(AllocationCounterTest, CountsEveryAllocationFunctionOnItsThread) {
  struct Case {
    const char* what;
    void (*allocateAndFree)();
    uint64_t frees;
  };
  const Case cases[] = {
      {"malloc", [] { gSink = std::malloc(24); std::free(gSink); }, 1},
      {"calloc", [] { gSink = std::calloc(3, 8); std::free(gSink); }, 1},
      {"realloc of null", [] { gSink = std::realloc(nullptr, 40); std::free(gSink); }, 1},
      {"aligned_alloc", [] { gSink = std::aligned_alloc(64, 128); std::free(gSink); }, 1},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         ASSERT_EQ(posix_memalign(&p, 64, 100), 0);
         gSink = p;
         std::free(gSink);
       },
       1},
      {"operator new", [] { gSink = new int(7); delete static_cast<int*>(gSink); }, 1},
      {"aligned operator new[]",
       [] {
         // Alignment 128 is above what plain operator new promises, so this expression picks the
         // overload that takes an alignment.
         struct alignas(128) Wide {
           char bytes[128];
         };
         gSink = new Wide[2];
         delete[] static_cast<Wide*>(gSink);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made after SCOPED_TRACE, so memory the trace takes is not counted. It must still read 1
    // after the inner checks, so passing expectations must not allocate either.
    AllocationCounter outer;
    {
      AllocationCounter inner;
      c.allocateAndFree();
      EXPECT_EQ(inner.count(), 1u);
      EXPECT_EQ(inner.freeCount(), c.frees);
    }
    EXPECT_EQ(outer.count(), 1u) << "nested scopes both count";
    std::free(nullptr);
    EXPECT_EQ(outer.freeCount(), c.frees) << "free of null is not counted";
  }
}

TEST(AllocationCounterTest, SeesAllocationsOfADeviceThreadItMarked) {
  // The proc allocates in cycles 5 to 9 and then reports completion; the
  // device's own cycle must add nothing.
  struct Allocating {
    std::mutex mutex;
    std::condition_variable finished;
    int calls = 0;
    static AudioStatus proc(AudioDeviceID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                            AudioBufferList*, const AudioTimeStamp*, void* client) {
      auto* self = static_cast<Allocating*>(client);
      std::unique_lock lock(self->mutex, std::defer_lock);
      const int call = self->calls;  // only this thread writes it before `done`
      if (call >= 5 && call < 10) {
        gSink = std::malloc(32);
        std::free(gSink);
      }
      // The increment is made under the mutex because the waiting test reads calls under it;
      // otherwise the wake-up could slip between its check and its sleep.
      lock.lock();
      ++self->calls;
      lock.unlock();
      self->finished.notify_all();
      return kAudioOK;
    }
  };

  // Declared before the device and so destroyed after it: the cycle hook holds a reference to it.
  AllocationCounter counter(AllocationCounter::kMarkedThreadsOnly);
  FakeAudioDeviceConfig config;
  config.clock = FakeAudioClock::paced;
  config.periodFrames = 48;
  config.inputLayout = AudioBufferLayout::planar(4);
  config.outputLayout = AudioBufferLayout::interleaved(2);
  config.outputRecordCapacityFrames = 4800;
  FakeAudioDevice device(config);
  device.setInputScript([](uint64_t first, uint32_t frames, uint32_t channel, float* samples) {
    // For example, first 98, f 3 and channel 2 give 101 % 100 = 1, so the sample is 0.01 + 2 =
    // 2.01.
    for (uint32_t f = 0; f < frames; ++f) samples[f] = static_cast<float>((first + f) % 100) * 0.01f + channel;
  });
  device.setCycleHook([&](const FakeAudioCycle&) { counter.markCurrentThread(); });
  Allocating allocating;
  AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
  ASSERT_EQ(device.createIOProcID(&Allocating::proc, &allocating, &id), kAudioOK);
  ASSERT_EQ(device.startIOProc(id), kAudioOK);
  {
    std::unique_lock lock(allocating.mutex);
    // Fifteen calls, 0 to 14, put cycles without a malloc in the proc on both sides of the five
    // with one, so an allocation by the device itself would raise the count.
    allocating.finished.wait(lock, [&] { return allocating.calls >= 15; });
  }
  ASSERT_EQ(device.stopIOProc(id), kAudioOK);
  EXPECT_EQ(counter.count(), 5u);
  EXPECT_EQ(counter.freeCount(), 5u);

  // A thread that is not marked is not seen.
  std::thread([] {
    gSink = std::malloc(8);
    std::free(gSink);
  }).join();
  // The test thread is unmarked too, so what it allocates to start the thread stays out as well.
  EXPECT_EQ(counter.count(), 5u);
}

TEST(AllocationCounterTest, AThreadMarkedForAGoneCounterCountsNowhere) {
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  auto waitFor = [&](int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step >= wanted; });
  };
  auto advance = [&](int to) {
    {
      std::lock_guard lock(mutex);
      step = to;
    }
    changed.notify_all();
  };

  auto first = std::make_unique<AllocationCounter>(AllocationCounter::kMarkedThreadsOnly);
  std::thread worker([&] {
    first->markCurrentThread();
    gSink = std::malloc(8);
    std::free(gSink);
    advance(1);
    waitFor(2);
    gSink = std::malloc(8);  // its counter is gone; the next one must not see this
    std::free(gSink);
    advance(3);
  });
  waitFor(1);
  EXPECT_EQ(first->count(), 1u);
  // Destroyed while the worker waits for step 2, so the worker wakes with a mark whose counter is
  // gone and with second already in place.
  first.reset();
  AllocationCounter second(AllocationCounter::kMarkedThreadsOnly);
  advance(2);
  waitFor(3);
  worker.join();
  EXPECT_EQ(second.count(), 0u);
}

}  // namespace
}  // namespace ardvex::audio
