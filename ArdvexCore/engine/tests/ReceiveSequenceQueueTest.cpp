#include "ArdvexCore/engine/ReceiveSequenceQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace ardvex::engine {
namespace {

std::vector<uint32_t> order(const ReceiveSequenceQueue& q, uint32_t stream) {
  std::vector<uint32_t> out;
  for (const PacketAssembly* a = q.oldest(stream); a; a = a->newer) out.push_back(a->key.sequenceNumber);
  return out;
}

// Each stream keeps its own arrival order; a sequence is found by its key
// alone, across the 32-bit wrap and whichever stream; what is unlinked is
// neither found nor walked, and comes back free.
TEST(ReceiveSequenceQueueTest, FindsByKeyAndWalksEachStreamInArrivalOrder) {
  ReceiveSequenceQueue q(16);
  q.addStream(1);
  q.addStream(2);
  for (uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) ASSERT_NE(q.push({1, s}, 1.0), nullptr);
  ASSERT_NE(q.push({2, 0}, 1.0), nullptr);
  PacketAssembly* late = q.push({1, 0xFFFFFFFDu}, 2.0);  // arrives last, sorts first
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(order(q, 1), (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 0xFFFFFFFDu}));
  EXPECT_EQ(order(q, 2), (std::vector<uint32_t>{0u}));
  EXPECT_EQ(q.count(1), 5);
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(q.find({1, 0xFFFFFFFDu}), late);
  EXPECT_NE(q.find({2, 0}), q.find({1, 0}));
  EXPECT_EQ(q.find({2, 1}), nullptr);

  q.release(q.find({1, 0}));  // from the middle
  EXPECT_EQ(q.find({1, 0}), nullptr);
  EXPECT_EQ(order(q, 1), (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 0xFFFFFFFDu}));
  EXPECT_EQ(q.newest(1), late);
  EXPECT_EQ(q.freeCount(), 16u - 5u);

  std::vector<PacketAssembly*> taken;
  q.removeStream(1, taken);
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(q.find({1, 1}), nullptr);
  EXPECT_EQ(q.push({1, 7}, 3.0), nullptr);  // the stream is gone
  for (PacketAssembly* a : taken) q.release(a);
  EXPECT_EQ(q.freeCount(), 15u);
  EXPECT_EQ(q.size(), 1u);
}

// With every assembly in use nothing more is queued (and nothing is made on
// the way); a resize adds assemblies while keeping what is queued findable,
// gives back only free ones when it shrinks, and is refused once another
// resize got there first.
TEST(ReceiveSequenceQueueTest, CapacityChangesOnlyThroughAResize) {
  ReceiveSequenceQueue q(4);
  q.addStream(9);
  for (uint32_t s = 0; s < 4; ++s) ASSERT_NE(q.push({9, s}, 0), nullptr);
  EXPECT_EQ(q.push({9, 4}, 0), nullptr);
  EXPECT_EQ(q.acquireLoose(0), nullptr);

  auto grow = ReceiveSequenceQueue::prepareResize(q.capacity(), 1000);
  auto stale = ReceiveSequenceQueue::prepareResize(q.capacity(), 50);
  ASSERT_TRUE(q.adopt(grow));
  EXPECT_FALSE(q.adopt(stale));
  EXPECT_EQ(q.capacity(), 1000u);
  // A random mix of pushes and releases against a model of the queue.
  std::mt19937 random(5);
  std::set<uint32_t> model{0, 1, 2, 3};
  for (int i = 0; i < 20000; ++i) {
    const auto s = static_cast<uint32_t>(random() % 1500);
    if (PacketAssembly* a = q.find({9, s})) {
      ASSERT_TRUE(model.contains(s));
      q.release(a);
      model.erase(s);
    } else {
      ASSERT_FALSE(model.contains(s));
      if (q.push({9, s}, 0)) model.insert(s);
    }
  }
  EXPECT_EQ(q.size(), model.size());
  for (uint32_t s = 0; s < 1500; ++s) EXPECT_EQ(q.find({9, s}) != nullptr, model.contains(s)) << s;

  auto shrink = ReceiveSequenceQueue::prepareResize(q.capacity(), 10);
  ASSERT_TRUE(q.adopt(shrink));
  EXPECT_EQ(q.capacity(), std::max<size_t>(10, model.size()));
  EXPECT_EQ(shrink.surplus.size(), 1000u - q.capacity());
  EXPECT_EQ(q.size(), model.size());
  for (const uint32_t s : model) EXPECT_NE(q.find({9, s}), nullptr) << s;
}

}  // namespace
}  // namespace ardvex::engine
