#pragma once

// The rate a PipeWire graph really runs at, from a follower's own readings
// of its cycles: the frames the follower has processed against
// CLOCK_MONOTONIC read when each cycle reached it. A reading is the cycle's
// start plus a latency that never falls below a floor (the hops from the
// driver's wake-up to the follower) and often lies far above it (a loaded
// machine), so only the earliest reading of each half second stands for its
// stretch, and the rate is the median of the slopes between those that lie
// at least a quarter of the run apart (Theil and Sen's estimator): a
// least-squares fit would follow the latency's swings, and a line under
// every reading its single lowest outliers. What remains is the floor's own
// wander: up to 0.3 ms over half a minute on a machine loaded by other
// work, 10 ppm of 30 s.
//
// Frames, not positions: a graph that overruns runs a late follower twice
// in one period, reading the next cycle's position the first time, and a
// cycle its driver skipped is never run; the audio a follower carries is
// the frames it processed. The clock's positions give what the driver
// counted, and the two together what an overloaded graph lost. Header only.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ardvex::test {

struct GraphReading {
  uint64_t monotonicNanos = 0;
  uint64_t position = 0;  // the clock's, frames
  uint64_t duration = 0;  // the cycle's frames
};

struct GraphRate {
  double ppm = 0;      // processed frames a second off the nominal rate
  double seconds = 0;  // the stretch measured
  size_t cycles = 0;
  // Frames the driver's clock advanced over the stretch, and those the
  // follower processed: fewer when the graph lost cycles.
  int64_t framesCounted = 0;
  int64_t framesProcessed = 0;

  // The rate the follower processed frames at, in ppm, for a driver that
  // counts frames at `driverPpm`: exact, from the counts alone.
  double processedPpm(double driverPpm) const {
    return ((1 + driverPpm / 1e6) * double(framesProcessed) / double(framesCounted) - 1) * 1e6;
  }
};

// None with fewer than 64 readings.
inline std::optional<GraphRate> measureGraphRate(const std::vector<GraphReading>& readings, double nominalRate) {
  if (readings.size() < 64) return std::nullopt;
  struct Point {
    double f;
    double t;
  };
  GraphRate rate;
  std::vector<Point> points;
  uint64_t processed = 0;
  for (const GraphReading& r : readings) {
    points.push_back({double(processed), double(int64_t(r.monotonicNanos - readings.front().monotonicNanos))});
    processed += r.duration;
  }
  // The earliest reading of each half second (against the line through
  // the first and last readings, so that a rate far off nominal does not
  // favour one end of a stretch).
  const double slope = (points.back().t - points.front().t) / (points.back().f - points.front().f);
  std::vector<Point> earliest;
  for (size_t i = 0; i < points.size();) {
    size_t best = i;
    size_t j = i;
    for (; j < points.size() && points[j].t < points[i].t + 0.5e9; ++j) {
      if (points[j].t - slope * points[j].f < points[best].t - slope * points[best].f) best = j;
    }
    earliest.push_back(points[best]);
    i = j;
  }
  if (earliest.size() < 8) return std::nullopt;
  std::vector<double> slopes;
  const double apart = (points.back().t - points.front().t) / 4;
  for (size_t i = 0; i < earliest.size(); ++i) {
    for (size_t j = i + 1; j < earliest.size(); ++j) {
      if (earliest[j].t - earliest[i].t >= apart) {
        slopes.push_back((earliest[j].t - earliest[i].t) / (earliest[j].f - earliest[i].f));
      }
    }
  }
  std::nth_element(slopes.begin(), slopes.begin() + long(slopes.size() / 2), slopes.end());
  rate.ppm = (1e9 / slopes[slopes.size() / 2] / nominalRate - 1) * 1e6;
  rate.seconds = points.back().t / 1e9;
  rate.cycles = readings.size();
  rate.framesProcessed = int64_t(processed - readings.back().duration);
  rate.framesCounted = int64_t(readings.back().position - readings.front().position);
  return rate;
}

}  // namespace ardvex::test
