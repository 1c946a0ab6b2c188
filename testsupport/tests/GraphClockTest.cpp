// Two private PipeWire servers, each graph driven by a TestGraphDriver at a
// rate of its own (+50 and -50 ppm), at once: a follower in each graph
// (a recorder linked to a null sink of the driver's group) reads its cycles
// against CLOCK_MONOTONIC, and each graph runs at its rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/GraphRate.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"
#include "testsupport/TestGraphDriver.h"

namespace ardvex::test {
namespace {

constexpr double kNominalRate = 48000;
constexpr double kMeasuredSeconds = 30;

// One server with its driver, a null sink in the driver's group and a
// recorder of the sink's monitor.
struct ClockedGraph {
  explicit ClockedGraph(double ppm, const std::string& name) {
    server = std::make_unique<PrivatePipeWire>(PrivatePipeWireOptions{.adopt = false});
    if (!server->skipReason().empty()) return;
    TestGraphDriverOptions options;
    options.remote = server->socket();
    options.ppm = ppm;
    options.group = name + "-clock";
    driver = std::make_unique<TestGraphDriver>(options);
    maker = std::make_unique<NodeMaker>(server->socket());
    maker->nullDevice(name + "-sink", "Audio/Sink", 1, {}, {{"node.group", options.group}, {"priority.driver", "1000"}});
    maker->sync();
    reader = std::make_unique<TestFilter>(*maker, name + "-reader", TestFilter::Kind::reader, 1, nullptr,
                                          size_t((kMeasuredSeconds + 5) * kNominalRate));
    // Ports come a little after their nodes.
    for (int look = 0; look < 100 && !linked; ++look) {
      linked = runToEnd({"pw-link", "-r", server->socket(), name + "-sink:monitor_AUX0", name + "-reader:in_1"}) == 0;
      if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Gone in reverse: the recorder, its client, the driver, then the server
  // with everything made on it.
  std::unique_ptr<PrivatePipeWire> server;
  std::unique_ptr<TestGraphDriver> driver;
  std::unique_ptr<NodeMaker> maker;
  std::unique_ptr<TestFilter> reader;
  bool linked = false;
};

// Whether every cycle the graph's recorder met lately was `quantum` frames
// long, looked at for up to 5 s.
bool runsAtQuantum(ClockedGraph& graph, uint64_t quantum) {
  for (int look = 0; look < 50; ++look) {
    graph.reader->rewind();
    if (graph.reader->take(size_t(kNominalRate / 10), std::chrono::seconds(5)).empty()) return false;
    const auto cycles = graph.reader->cycles();
    if (!cycles.empty() &&
        std::all_of(cycles.begin(), cycles.end(), [&](const auto& c) { return c.duration == quantum; })) {
      return true;
    }
  }
  return false;
}

TEST(GraphClockTest, TwoServersRunAtTheirOwnDriversRates) {
  ClockedGraph fast(+50, "clock-fast");
  ClockedGraph slow(-50, "clock-slow");
  for (ClockedGraph* graph : {&fast, &slow}) {
    if (!graph->server->skipReason().empty()) GTEST_SKIP() << graph->server->skipReason();
    ASSERT_EQ(graph->driver->problem(), "");
    ASSERT_TRUE(graph->linked);
    ASSERT_TRUE(graph->driver->waitDriving(20, 10)) << "the driver never drove its graph";
    EXPECT_TRUE(runsAtQuantum(*graph, 1024));
  }
  // The stretch that is measured, in both graphs at once: the first of up
  // to three in which both graphs ran every cycle their clocks counted (a
  // machine that holds even realtime threads for tens of milliseconds now
  // and then stalls a graph; a stretch with a stall shows nothing about
  // the rate).
  const auto frames = size_t(kMeasuredSeconds * kNominalRate);
  struct Measured {
    std::vector<TestFilter::Cycle> cycles;
    GraphRate rate;
  };
  std::map<ClockedGraph*, Measured> measured;
  for (int stretch = 0; stretch < 3; ++stretch) {
    fast.reader->rewind();
    slow.reader->rewind();
    ASSERT_FALSE(fast.reader->take(frames, std::chrono::seconds(int(kMeasuredSeconds) + 20)).empty());
    ASSERT_FALSE(slow.reader->take(frames, std::chrono::seconds(int(kMeasuredSeconds) + 20)).empty());
    bool keptUp = true;
    for (ClockedGraph* graph : {&fast, &slow}) {
      auto& m = measured[graph];
      m.cycles = graph->reader->cycles();
      std::vector<GraphReading> readings;
      for (const auto& c : m.cycles) readings.push_back({c.monotonicNanos, c.position, c.duration});
      const auto rate = measureGraphRate(readings, kNominalRate);
      ASSERT_TRUE(rate);
      m.rate = *rate;
      keptUp = keptUp && rate->framesProcessed == rate->framesCounted;
      std::cout << "stretch " << stretch + 1 << ", driver at " << graph->driver->options().ppm
                << " ppm: follower measured " << rate->ppm << " ppm over " << rate->seconds << " s; frames processed "
                << rate->framesProcessed << " of " << rate->framesCounted << "; driver late "
                << graph->driver->lateCycles() << ", skipped " << graph->driver->skippedCycles() << ", unanswered "
                << graph->driver->unansweredCycles() << " of " << graph->driver->cycles()
                << (graph->driver->realtime() ? ", realtime" : ", not realtime") << "\n";
    }
    if (keptUp) break;
  }
  for (ClockedGraph* graph : {&fast, &slow}) {
    const double ppm = graph->driver->options().ppm;
    SCOPED_TRACE(ppm);
    const auto& [cycles, rate] = measured[graph];
    // The graph ran every cycle its clock counted.
    EXPECT_EQ(rate.framesProcessed, rate.framesCounted) << "the machine stalled the graph in every stretch";
    // The clock the driver keeps: deadlines at exactly its rate, and no
    // cycle before its deadline.
    std::vector<GraphReading> deadlines;
    for (size_t i = 0; i + 1 < cycles.size(); ++i) {
      ASSERT_GE(cycles[i].monotonicNanos, cycles[i].clockNanos);
      if (cycles[i + 1].position > cycles[i].position) {
        deadlines.push_back({cycles[i].clockNanos, cycles[i].position, cycles[i + 1].position - cycles[i].position});
      }
    }
    ASSERT_TRUE(measureGraphRate(deadlines, kNominalRate));
    EXPECT_NEAR(measureGraphRate(deadlines, kNominalRate)->ppm, ppm, 0.01);
    // The follower's own clock readings show the rate, within the wander
    // of its wake-ups: on this machine, loaded by other work, the earliest
    // wake-up of a half second moves by up to 0.3 ms over a stretch, 10 ppm
    // of 30 s (GraphRate.h). The counts above are the exact part.
    EXPECT_NEAR(rate.ppm, rate.processedPpm(ppm), 10.0);
  }
  // The quantum the server settles on is the one the driver runs.
  for (ClockedGraph* graph : {&fast, &slow}) {
    ASSERT_TRUE(graph->server->setSetting("clock.force-quantum", "128"));
    EXPECT_TRUE(runsAtQuantum(*graph, 128));
    EXPECT_EQ(graph->driver->quantum(), 128u);
  }
}

}  // namespace
}  // namespace ardvex::test
