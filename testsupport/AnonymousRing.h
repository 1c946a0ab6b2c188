#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>

#include "ArdvexCore/native/SharedAudioRing.h"

namespace ardvex::test {

// A shared ring region in this process (anonymous shared memory),
// initialised as its creator does; for the ring readers' and writers' tests.
struct AnonymousRing {
  AnonymousRing() {
    void* address = ::mmap(nullptr, native::SharedAudioRingLayout::kBytes, PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(address, MAP_FAILED);
    base = static_cast<std::byte*>(address);
    view().initialise();
  }
  ~AnonymousRing() { ::munmap(base, native::SharedAudioRingLayout::kBytes); }
  AnonymousRing(const AnonymousRing&) = delete;
  AnonymousRing& operator=(const AnonymousRing&) = delete;
  native::SharedAudioRingView view() const { return native::SharedAudioRingView(base); }
  std::byte* base;
};

}  // namespace ardvex::test
