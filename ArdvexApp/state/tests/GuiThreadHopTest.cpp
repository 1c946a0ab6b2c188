/*
 * Checks the queue that carries events from other threads to the GUI thread. Events wait in a
 * bounded FIFO with optional limits per kind, while route marks and the latest metrics are kept
 * apart from it and coalesce. Draining hands everything to the callbacks given to attach, and
 * after detach nothing is accepted or delivered. Most tests drain by hand; one lets the Qt event
 * loop do it.
 */
#include "ArdvexApp/state/GuiThreadHop.h"

#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"

namespace ardvex::app {
namespace {

struct TestEvent {
  // kindCount comes last so that it equals the number of kinds; it is passed to the hop as a
  // template argument, and kind() has to stay below it.
  enum Kind : size_t { control, status, kindCount };
  Kind k = status;
  uint32_t value = 0;
  size_t kind() const { return k; }
};
struct Metrics {
  uint64_t packets = 0;
};
using Hop = GuiThreadHop<TestEvent, TestEvent::kindCount, Metrics>;

TEST(GuiThreadHopTest, FullQueueDropsNewEventsByKindAndMarksNeverDrop) {
  auto hop = std::make_shared<Hop>();
  hop->setKindLimit(TestEvent::control, 64);
  std::vector<uint32_t> seen;
  std::vector<std::string> log;
  int routeChanges = 0;
  std::optional<Metrics> latest;
  auto now = Hop::Clock::time_point{} + std::chrono::hours(1);
  // The callbacks are, in order, for an event, a route change, the newest metrics, a log line and
  // the clock.
  hop->attach({[&](const TestEvent& e) { seen.push_back(e.value); }, [&] { ++routeChanges; },
               [&](const Metrics& m) { latest = m; }, [&](const std::string& line) { log.push_back(line); },
               [&] { return now; }});
  for (uint32_t i = 0; i < 100; ++i) hop->post({TestEvent::control, i});
  for (uint32_t i = 0; i < Hop::kCapacity; ++i) hop->post({TestEvent::status, 1000 + i});
  hop->markRouteChanged();
  hop->markRouteChanged();
  hop->publishLatest({1});
  hop->publishLatest({2});
  // Control stops at its limit of 64, so 100 posts lose 36. Those 64 slots are then missing for
  // status, which posts a full capacity and loses 64.
  EXPECT_EQ(hop->droppedCount(TestEvent::control), 36u);
  EXPECT_EQ(hop->droppedCount(TestEvent::status), 64u);
  hop->drain();
  ASSERT_EQ(seen.size(), Hop::kCapacity);
  EXPECT_EQ(seen.front(), 0u);   // FIFO order
  EXPECT_EQ(seen[64], 1000u);
  // Two marks collapse into one call, and of two published metrics the newer one is delivered.
  EXPECT_EQ(routeChanges, 1);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->packets, 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"GUI event queue full; dropped kind0=36 kind1=64"}));

  // A second overflow within the second is logged only after it.
  for (uint32_t i = 0; i < 65; ++i) hop->post({TestEvent::control, i});
  hop->drain();
  EXPECT_EQ(log.size(), 1u);
  now += std::chrono::seconds(1);
  hop->drain();
  // The line counts drops since the previous line: 65 posts against a limit of 64 add one, not 37
  // in total. The queue is empty by this drain, so the report does not depend on new events.
  EXPECT_EQ(log.back(), "GUI event queue full; dropped kind0=1");
}

TEST(GuiThreadHopTest, DiscardingKeepsTheRestInOrderAndFreesTheirSlots) {
  auto hop = std::make_shared<Hop>();
  hop->setKindLimit(TestEvent::control, 2);
  std::vector<uint32_t> seen;
  int routeChanges = 0;
  hop->attach({[&](const TestEvent& e) { seen.push_back(e.value); }, [&] { ++routeChanges; }, {}, {},
               [] { return Hop::Clock::now(); }});
  // The waiting events straddle the ring's end, so the kept ones move across it.
  for (uint32_t i = 0; i < Hop::kCapacity - 2; ++i) hop->post({TestEvent::status, i});
  hop->drain();
  seen.clear();
  // Odd values are status and even ones control, so 2 and 4 fill the control limit and 6 is
  // refused.
  for (uint32_t v = 1; v <= 5; ++v) hop->post({v % 2 == 1 ? TestEvent::status : TestEvent::control, v});
  EXPECT_FALSE(hop->post({TestEvent::control, 6})) << "at its limit";
  hop->markRouteChanged();
  EXPECT_EQ(hop->discardIf([](const TestEvent& e) { return e.k == TestEvent::control; }), 2u);
  EXPECT_TRUE(hop->post({TestEvent::control, 7})) << "the discarded ones gave their slots back";
  hop->drain();
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3, 5, 7}));
  // Discarding events leaves the route mark in place.
  EXPECT_EQ(routeChanges, 1);
  // Just the refused 6 counts as dropped; the two discarded events do not.
  EXPECT_EQ(hop->droppedCount(TestEvent::control), 1u);
}

TEST(GuiThreadHopTest, PostingAllocatesNothing) {
  auto hop = std::make_shared<Hop>();
  hop->attach({[](const TestEvent&) {}, {}, {}, {}, [] { return Hop::Clock::now(); }});
  // Counting starts after the hop is built and attached, so setup may allocate while posting may
  // not.
  ardvex::test::AllocationCounter counter;
  for (uint32_t i = 0; i < 1000; ++i) hop->post({TestEvent::status, i});
  hop->publishLatest({3});
  EXPECT_EQ(counter.count(), 0u);
}

TEST(GuiThreadHopTest, PostsFromAnotherThreadArriveThroughTheEventLoop) {
  auto hop = std::make_shared<Hop>();
  uint32_t received = 0;
  QEventLoop loop;
  // The handler runs on the thread that runs the loop, so the plain counter needs no lock. A full
  // queue makes the producer yield and retry, so all 500 events arrive.
  hop->attach({[&](const TestEvent&) {
                 if (++received == 500) loop.quit();
               },
               {}, {}, {}, [] { return Hop::Clock::now(); }});
  std::thread producer([hop] {
    for (uint32_t i = 0; i < 500; ++i) {
      while (!hop->post({TestEvent::status, i})) std::this_thread::yield();
    }
  });
  // A guard against a hang, not a timing assertion.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  producer.join();
  EXPECT_EQ(received, 500u);
}

TEST(GuiThreadHopTest, AHopToADetachedOwnerDoesNothing) {
  auto hop = std::make_shared<Hop>();
  int seen = 0;
  hop->attach({[&](const TestEvent&) { ++seen; }, {}, {}, {}, [] { return Hop::Clock::now(); }});
  hop->detach();
  // The producer learns from the false result that its event was not taken; the mark and the drain
  // after it are harmless no-ops.
  EXPECT_FALSE(hop->post({TestEvent::status, 1}));
  hop->markRouteChanged();
  hop->drain();
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace ardvex::app
