/*
 * Checks how resamplers are keyed, sized and cached. An owning key and its borrowed form must
 * compare and hash alike, because an entry stored under one is looked up with the other. The
 * capacity functions turn a block size and two rates into buffer sizes, and the cache hands an
 * entry out again only while those sizes cover the request. Lookup and creation are separate
 * steps: find returns null when nothing fits and leaves the cache as it was, while findOrCreate
 * may add or replace an entry.
 */
#include "ArdvexCore/engine/ResamplerCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ArdvexCore/engine/ResamplerKey.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::engine {
namespace {

// Each case differs from the base in one field, so a comparison that skipped that field would fail
// under its own name. The receive case keeps channel 3 and the rates, which shows that the kind of
// owner counts too.
TEST(ResamplerKeyTest, EqualityCoversKindPayloadRatesAndChannelCount) {
  const ResamplerKey base{ResamplerOwner::tx("session-a", 3), 44100, 48000, 1};
  struct Case {
    const char* name;
    ResamplerKey other;
    bool equal;
  };
  const Case cases[] = {
      {"same", {ResamplerOwner::tx("session-a", 3), 44100, 48000, 1}, true},
      {"other session", {ResamplerOwner::tx("session-b", 3), 44100, 48000, 1}, false},
      {"other channel", {ResamplerOwner::tx("session-a", 4), 44100, 48000, 1}, false},
      {"receive owner, same channel", {ResamplerOwner::rx(0, 3), 44100, 48000, 1}, false},
      {"other source rate", {ResamplerOwner::tx("session-a", 3), 48000, 48000, 1}, false},
      {"other target rate", {ResamplerOwner::tx("session-a", 3), 44100, 96000, 1}, false},
      {"other channel count", {ResamplerOwner::tx("session-a", 3), 44100, 48000, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(base.ref() == c.other.ref(), c.equal);
    // Hashes are compared for equal keys only, since unequal keys may collide. The owned and the
    // borrowed form must hash alike, or a lookup by reference would miss an entry stored under the
    // full key.
    if (c.equal) {
      EXPECT_EQ(ResamplerKeyHash{}(base), ResamplerKeyHash{}(c.other));
      EXPECT_EQ(ResamplerKeyHash{}(base), ResamplerKeyHash{}(c.other.ref()));
    }
  }

  // A receive owner compares its stream ID; the session ID is not part of it.
  EXPECT_EQ(ResamplerOwner::rx(7, -1), ResamplerOwner::rx(7, -1));
  EXPECT_FALSE(ResamplerOwner::rx(7, 0) == ResamplerOwner::rx(8, 0));
  // Going from key to reference and back loses no field.
  EXPECT_EQ(ResamplerKey::from(base.ref()), base);
}

TEST(ResamplerCapacitiesTest, EachUserSizesFromItsLargestBlock) {
  struct Case {
    const char* name;
    ResamplerCapacities got;
    ResamplerCapacities expected;
  };
  // Outputs are (input x target + source / 2) / source + 16.
  const Case cases[] = {
      // 2880 session frames are 2646 capture frames at 44.1 kHz.
      {"transmit, small block", transmitResamplerCapacities(441, 44100, 48000), {2646, 2896}},
      {"transmit, block above 2880's worth", transmitResamplerCapacities(3000, 48000, 96000), {3000, 6016}},
      {"transmit, 2880 session frames from 48k to 96k", transmitResamplerCapacities(480, 48000, 96000), {1440, 2896}},
      {"receive, small packet", receiveResamplerCapacities(512, 44100, 48000), {2880, 3151}},
      {"receive, large packet", receiveResamplerCapacities(4096, 48000, 48000), {4096, 4112}},
      {"playout re-render, little buffered", playoutRerenderResamplerCapacities(100, 48000, 44100), {256, 251}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

class ResamplerCacheTest : public ::testing::Test {
 protected:
  // Longer than the small-string buffer, so building a std::string of it
  // would allocate.
  const std::string sessionID = "3f2a9c1e-7b4d-4e8a-9f61-2c5d8e0b7a13";
  // Built from sessionID, so it must stay declared after it: members are initialised in
  // declaration order.
  const ResamplerKeyRef key = ResamplerKeyRef::tx(sessionID, 5, 44100, 48000, 1);
  const ResamplerCapacities sizes = transmitResamplerCapacities(441, 44100, 48000);  // 2646 in, 2896 out
  ResamplerCache cache;
};

TEST_F(ResamplerCacheTest, ReusesAnEntryWhileItsCapacitiesSufficeAndReplacesItOtherwise) {
  VResampler* first = cache.findOrCreate(key, 441, 480, sizes);
  ASSERT_NE(first, nullptr);
  EXPECT_GT(first->latencyFrames(), 0);  // made primed
  EXPECT_EQ(cache.find(key, 441, 480), first);

  struct Case {
    const char* name;
    int64_t inputFrames;
    int64_t wantedFrames;
    bool reused;
  };
  // An entry fits while the input is at most 2646 and the wanted output plus 16 is at most 2896.
  // So 2880 wanted frames just fit, and 2881 would need 2897.
  const Case cases[] = {
      {"input at the capacity", 2646, 480, true},
      {"output at the capacity less the slack", 441, 2880, true},
      {"input above the capacity", 2647, 480, false},
      {"output within the slack", 441, 2881, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.find(key, c.inputFrames, c.wantedFrames) == first, c.reused);
    EXPECT_EQ(cache.find(key, c.inputFrames, c.wantedFrames) == nullptr, !c.reused);
  }
  EXPECT_EQ(cache.size(), 1u);

  // One frame more than the entry holds, under the same key: the larger resampler takes the old
  // one's place, so the size stays 1.
  VResampler* larger = cache.findOrCreate(key, 2647, 480, {2647, 2897});
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(larger->inputCapacity, 2647);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(key, 2647, 480), larger);

  const ResamplerKeyRef otherChannel = ResamplerKeyRef::tx(sessionID, 6, 44100, 48000, 1);
  EXPECT_EQ(cache.find(otherChannel, 441, 480), nullptr);
  EXPECT_NE(cache.findOrCreate(otherChannel, 441, 480, sizes), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find(key, 441, 480), nullptr);
}

TEST_F(ResamplerCacheTest, FailedCreationKeepsTheSmallerEntry) {
  VResampler* first = cache.findOrCreate(key, 441, 480, sizes);
  ASSERT_NE(first, nullptr);
  // 3000 input frames exceed the 2646 held, so a new resampler is tried, and an output capacity of
  // 0 makes that fail. The old entry must survive, as it still serves smaller blocks.
  EXPECT_EQ(cache.findOrCreate(key, 3000, 480, {3000, 0}), nullptr);
  EXPECT_EQ(cache.find(key, 441, 480), first);
}

// The realtime lookup with a borrowed session ID builds no string and makes
// nothing, found or not.
TEST_F(ResamplerCacheTest, FindAllocatesNothing) {
  ASSERT_NE(cache.findOrCreate(key, 441, 480, sizes), nullptr);
  // The entry and this string are made before the counter starts, so their own allocations are not
  // counted.
  const std::string otherSession = sessionID + "-other";
  test::AllocationCounter counter;
  EXPECT_NE(cache.find(key, 441, 480), nullptr);
  EXPECT_EQ(cache.find(ResamplerKeyRef::tx(otherSession, 5, 44100, 48000, 1), 441, 480), nullptr);
  // The key is present here but its entry is too small, a third way through the lookup that must
  // not allocate either.
  EXPECT_EQ(cache.find(key, 5000, 480), nullptr);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace ardvex::engine
