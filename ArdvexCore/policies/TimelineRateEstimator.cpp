#include "ArdvexCore/policies/TimelineRateEstimator.h"

#include <algorithm>
#include <cmath>

namespace ardvex {

namespace {

// A window's earliest sighting this far above the envelope, and eight times
// the median window's height, is left out of the fit: every sighting in it
// came late.
constexpr double kOutlierFloorSeconds = 0.0002;
// The smallest shift of the envelope taken as one, and the smallest while
// no drift is known yet.
constexpr double kShiftFloorSeconds = 0.001;
constexpr double kUnknownDriftShiftSeconds = 0.005;
// What a sighting's time is good to at best: the floor of the error.
constexpr double kResolutionSeconds = 1e-6;
// A line whose slope moves by no more than this many resolutions when
// either window it rests on is left out rests on windows that touch the
// envelope.
constexpr double kTouchingResolutions = 4;
// How far, in mean heights of the fitted windows above it, the line under
// windows each late by a random delay may lean over its span. With every
// sighting of 1 s windows late by an exponential delay (mean 0.1 to 10 ms),
// one clock, the halves and quarters claimed 2 ppm or less of an estimate
// more than 2 ppm off in 28 of 1000 runs of 14 s; of those also within
// three heights, 1; within four, none.
constexpr double kScatterLeanFactor = 4;
// An averaged line leaves out the windows more than this many times the
// median height above the envelope's line: what a loaded moment lifted.
// Over fourteen recordings of a host clock through jitter, one window in a
// hundred lay there.
constexpr double kAveragedHeights = 3;
// How many standard errors of its slope an averaged line claims.
constexpr double kAveragedErrors = 2;

}  // namespace

TimelineRateEstimator::TimelineRateEstimator(double nominalRate, bool exactPatterns, double windowSeconds, Line line)
    : exactPatterns_(exactPatterns),
      windowSeconds_(windowSeconds > 0 ? windowSeconds : kWindowSeconds),
      line_(line),
      nominalRate_(nominalRate > 0 ? nominalRate : 1) {}

void TimelineRateEstimator::reset() {
  count_ = 0;
  next_ = 0;
  closed_ = 0;
  runSide_ = 0;
  runLength_ = 0;
  open_ = false;
  fitted_ = false;
  estimate_ = {};
}

void TimelineRateEstimator::setNominalRate(double rate) {
  nominalRate_ = rate > 0 ? rate : 1;
  reset();
}

bool TimelineRateEstimator::observe(double seconds, double position) {
  const double u = seconds - position / nominalRate_;
  if (!open_) {
    open_ = true;
    openStart_ = seconds;
    openLowest_ = {seconds, u};
    return false;
  }
  if (seconds - openStart_ < windowSeconds_) {
    if (u < openLowest_.u) openLowest_ = {seconds, u};
    return false;
  }
  closeWindow();
  // Windows stay aligned to the first sighting; a silence of several
  // windows leaves them empty.
  openStart_ += windowSeconds_ * std::floor((seconds - openStart_) / windowSeconds_);
  openLowest_ = {seconds, u};
  return true;
}

void TimelineRateEstimator::closeWindow() {
  Window closing = openLowest_;
  if (exactPatterns_) takeStep(closing);
  // Windows are compared with the ones before them with the drift taken
  // out where it is known: a window beyond the median of the last few (not
  // themselves beyond) by more than their scatter allows starts, or
  // continues, a run on that side. The run's windows stay out of the fit;
  // once it has lasted kShiftWindows the envelope has shifted (a sender
  // whose graph lost a cycle, a route that changed), and the windows
  // before it move by the run's median, so that the history stays one line.
  // A run that ends sooner was a stall: its windows stay out.
  const double slope = fitted_ && estimate_.valid ? slope_ : 0.0;
  const auto level = [&](const Window& w) { return w.u - slope * (w.seconds - origin_); };
  std::array<double, kReferenceWindows> reference{};
  int references = 0;
  std::array<double, kReferenceWindows * 4> steps{};
  int stepCount = 0;
  double newer = 0;
  for (int k = 0; k < count_; ++k) {
    const Window& w = windows_[static_cast<size_t>((next_ - 1 - k + kWindows) % kWindows)];
    if (w.excluded) continue;
    if (references < kReferenceWindows) reference[static_cast<size_t>(references++)] = level(w);
    if (stepCount > 0 || k > 0) {
      if (stepCount < static_cast<int>(steps.size())) steps[static_cast<size_t>(stepCount++)] = std::abs(level(w) - newer);
    }
    newer = level(w);
    if (references == kReferenceWindows && stepCount == static_cast<int>(steps.size())) break;
  }
  int side = 0;
  double height = 0;
  if (references == kReferenceWindows) {
    std::nth_element(reference.begin(), reference.begin() + kReferenceWindows / 2, reference.end());
    const double median = reference[kReferenceWindows / 2];
    double scale = 0;
    if (stepCount > 0) {
      std::nth_element(steps.begin(), steps.begin() + stepCount / 2, steps.begin() + stepCount);
      scale = steps[static_cast<size_t>(stepCount / 2)];
    }
    // Without a drift known the windows may move by a clock's worth over
    // the ones compared (2000 ppm over two seconds).
    const double limit = std::max({8 * scale, slope != 0.0 || estimate_.valid ? kShiftFloorSeconds : kUnknownDriftShiftSeconds});
    height = level(closing) - median;
    side = height > limit ? 1 : height < -limit ? -1 : 0;
  }
  if (side != 0 && side == runSide_) {
    ++runLength_;
  } else {
    runSide_ = side;
    runLength_ = side != 0 ? 1 : 0;
  }
  closing.excluded = side != 0;
  closing.height = height;
  windows_[static_cast<size_t>(next_)] = closing;
  next_ = (next_ + 1) % kWindows;
  count_ = std::min(count_ + 1, kWindows);
  ++closed_;

  if (runLength_ >= kShiftWindows) {
    // How far the envelope went: from the lowest of the windows before the
    // run to the lowest of the run, as delays only ever lift a window. The
    // run's median height, each height measured against the median of
    // the windows before it, carried what lifted those windows (a loaded
    // moment just before the step): a sender's lost cycle taken 100 us
    // short through a loaded network read as a drift of 5 ppm claiming
    // 0.25 for the 20 s after, over the exact legs that read one clock.
    std::array<double, kShiftWindows> run{};
    double runLowest = 1e300;
    for (int k = 0; k < kShiftWindows; ++k) {
      Window& w = windows_[static_cast<size_t>((next_ - 1 - k + kWindows) % kWindows)];
      run[static_cast<size_t>(k)] = w.height;
      runLowest = std::min(runLowest, level(w));
      w.excluded = false;
    }
    double beforeLowest = 1e300;
    for (int k = kShiftWindows, seen = 0; k < count_ && seen < kReferenceWindows; ++k) {
      const Window& w = windows_[static_cast<size_t>((next_ - 1 - k + kWindows) % kWindows)];
      if (w.excluded) continue;
      beforeLowest = std::min(beforeLowest, level(w));
      ++seen;
    }
    std::nth_element(run.begin(), run.begin() + kShiftWindows / 2, run.end());
    const double shift = beforeLowest < 1e300 ? runLowest - beforeLowest : run[kShiftWindows / 2];
    for (int k = kShiftWindows; k < count_; ++k) {
      windows_[static_cast<size_t>((next_ - 1 - k + kWindows) % kWindows)].u += shift;
    }
    ++shifts_;
    runSide_ = 0;
    runLength_ = 0;
  }
  fit();
}

namespace {

// The line under the points of `order` (indices into `windows`, in time
// order) that lies below all of them and comes closest to them on the
// whole: the edge of their lower convex hull above their mean time (the
// optimum of minimising the sum of the points' heights above a line that
// none lies under). Returns false with fewer than two points.
template <typename Windows>
bool lowerHullLine(const Windows& windows, const int* order, int n, double origin, double& slope, double& intercept,
                   int* edgeFrom = nullptr, int* edgeTo = nullptr) {
  if (n < 2) return false;
  std::array<int, TimelineRateEstimator::kWindows> hull{};
  int h = 0;
  double meanTime = 0;
  for (int k = 0; k < n; ++k) {
    const auto& p = windows[static_cast<size_t>(order[k])];
    meanTime += p.seconds - origin;
    // Andrew's monotone chain, lower half: drop the last point while it
    // lies on or above the line from the one before it to p.
    while (h >= 2) {
      const auto& a = windows[static_cast<size_t>(hull[static_cast<size_t>(h - 2)])];
      const auto& b = windows[static_cast<size_t>(hull[static_cast<size_t>(h - 1)])];
      const double cross = (b.seconds - a.seconds) * (p.u - a.u) - (b.u - a.u) * (p.seconds - a.seconds);
      if (cross > 0) break;
      --h;
    }
    hull[static_cast<size_t>(h++)] = order[k];
  }
  meanTime /= n;
  int edge = 0;
  while (edge + 2 < h && windows[static_cast<size_t>(hull[static_cast<size_t>(edge + 1)])].seconds - origin < meanTime) {
    ++edge;
  }
  const auto& a = windows[static_cast<size_t>(hull[static_cast<size_t>(edge)])];
  const auto& b = windows[static_cast<size_t>(hull[static_cast<size_t>(edge + 1)])];
  if (!(b.seconds > a.seconds)) return false;
  slope = (b.u - a.u) / (b.seconds - a.seconds);
  intercept = a.u - slope * (a.seconds - origin);
  if (edgeFrom) *edgeFrom = hull[static_cast<size_t>(edge)];
  if (edgeTo) *edgeTo = hull[static_cast<size_t>(edge + 1)];
  return true;
}

// How the lines under the older and the newer half of `n` windows, and
// under each quarter of them, disagree: the halves by twice the error where
// the history bends (a shift not yet taken, a least delay that fell and
// stayed), the quarters by about four times it where jitter moves each
// window's earliest sighting. `lineOf(from, count, slope)` fits the line
// under `count` windows from the `from`th and says whether it could.
struct PartsDisagreement {
  bool halvesFitted = false;
  double halvesBy = 0;    // half the halves' difference
  double newerSlope = 0;  // the newer half's slope, where fitted
  double quartersBy = 0;  // a quarter of the quarters' spread; 0 unfitted
};

template <typename LineOf>
PartsDisagreement partsDisagreement(int n, const LineOf& lineOf) {
  PartsDisagreement d;
  const int half = n / 2;
  double older = 0, newer = 0;
  if (half >= 2 && n - half >= 2 && lineOf(0, half, older) && lineOf(half, n - half, newer)) {
    d.halvesFitted = true;
    d.halvesBy = std::abs(newer - older) / 2;
    d.newerSlope = newer;
  }
  if (n >= 12) {
    std::array<double, 4> quarters{};
    double mean = 0;
    for (int q = 0; q < 4; ++q) {
      const int lower = n * q / 4, upper = n * (q + 1) / 4;
      if (!lineOf(lower, upper - lower, quarters[static_cast<size_t>(q)])) return d;
      mean += quarters[static_cast<size_t>(q)] / 4;
    }
    double spread = 0;
    for (const double q : quarters) spread += (q - mean) * (q - mean);
    d.quartersBy = std::sqrt(spread / 3) / 4;
  }
  return d;
}

}  // namespace

void TimelineRateEstimator::takeStep(const Window& closing) {
  // Exact sightings (a sender's audio against its own host clock, a
  // device's periods against ours) are never late by a network's whims:
  // their envelope moves only where the timeline itself skips (a capture or
  // render cycle the graph lost puts the rest of it a period later for
  // good), and from one window to the next by no more than a clock's worth
  // (0.5 ms over a quarter second at 2000 ppm) and the phases of the
  // periods against the packets. So where the last window and this one both
  // lie beyond the one before them, on one side, by more than that, the
  // timeline stepped at the last window, and the windows before it move by
  // the step at once. Waited for over kShiftWindows, a graph that lost a
  // cycle every second or two under load never let a run last, and the
  // staircase read as a rate of thousands of ppm for the 32 s the windows
  // span. One window beyond alone (a few sightings before a stall, a
  // sender's thread late for a moment) is no step.
  if (count_ < 2) return;
  const auto at = [&](int k) -> Window& { return windows_[static_cast<size_t>((next_ - 1 - k + kWindows) % kWindows)]; };
  Window& last = at(0);
  const Window& before = at(1);
  // The last window may have started a run beyond the envelope: that is
  // what a step looks like from one window.
  if (before.excluded) return;
  const double slope = fitted_ && estimate_.valid ? slope_ : 0.0;
  const auto level = [&](const Window& w) { return w.u - slope * (w.seconds - origin_); };
  // What the phases alone move a window by: the median of the moves
  // between the windows before, those under the floor only (the steps
  // themselves, as often as every window where a graph loses one cycle in
  // a hundred, would otherwise set the scale).
  std::array<double, kReferenceWindows * 4> moves{};
  int m = 0;
  for (int k = 0; k + 1 < count_ && k < static_cast<int>(moves.size()); ++k) {
    if (at(k).excluded || at(k + 1).excluded) continue;
    const double move = std::abs(level(at(k)) - level(at(k + 1)));
    if (move < kShiftFloorSeconds) moves[static_cast<size_t>(m++)] = move;
  }
  double scale = 0;
  if (m > 0) {
    std::nth_element(moves.begin(), moves.begin() + m / 2, moves.begin() + m);
    scale = moves[static_cast<size_t>(m / 2)];
  }
  const double limit = std::max(8 * scale, kShiftFloorSeconds);
  const double step = level(last) - level(before);
  const double after = level(closing) - level(before);
  if (std::abs(step) <= limit || std::abs(after) <= limit || (step > 0) != (after > 0)) return;
  ++shifts_;
  runSide_ = 0;
  runLength_ = 0;
  last.excluded = false;
  last.height = 0;
  if (!(fitted_ && estimate_.valid)) {
    // No drift known yet to tell the step from: the drift over the two
    // windows went with it, a seventh of 50 ppm in the first seconds. The
    // timeline starts again at the last window instead.
    const Window kept = last;
    count_ = 1;
    next_ = 1;
    windows_[0] = kept;
    fitted_ = false;
    return;
  }
  // How far: the lowest of the windows on either side, so that the phases
  // of long periods against the packets (a window's lowest sighting up to
  // half a millisecond above the envelope at 1024 frames) do not go with
  // the step, window after window.
  double from = level(before);
  for (int k = 2; k < std::min(count_, 5); ++k) {
    if (!at(k).excluded) from = std::min(from, level(at(k)));
  }
  const double by = std::min(level(last), level(closing)) - from;
  for (int k = 1; k < count_; ++k) at(k).u += by;
}

void TimelineRateEstimator::fit() {
  if (count_ < 2) return;
  // The held windows in time order, oldest first, but those of a run
  // beyond the envelope that has not yet lasted.
  std::array<int, kWindows> order{};
  int held = 0;
  for (int k = 0; k < count_; ++k) {
    const int i = (next_ - count_ + k + kWindows) % kWindows;
    if (!windows_[static_cast<size_t>(i)].excluded) order[static_cast<size_t>(held++)] = i;
  }
  if (held < 2) return;
  const int count = held;
  origin_ = windows_[static_cast<size_t>(order[static_cast<size_t>(count - 1)])].seconds;
  const double first = windows_[static_cast<size_t>(order[0])].seconds;

  // Windows far above the envelope (a stall: every sighting in them late)
  // are left out, judged against a first line through all of them.
  double slope = 0, intercept = 0;
  if (!lowerHullLine(windows_, order.data(), count, origin_, slope, intercept)) return;
  std::array<double, kWindows> heights{};
  for (int k = 0; k < count; ++k) {
    const Window& w = windows_[static_cast<size_t>(order[static_cast<size_t>(k)])];
    heights[static_cast<size_t>(k)] = w.u - (intercept + slope * (w.seconds - origin_));
  }
  std::array<double, kWindows> sorted = heights;
  std::nth_element(sorted.begin(), sorted.begin() + count / 2, sorted.begin() + count);
  const double median = sorted[static_cast<size_t>(count / 2)];
  const double limit = std::max(8 * median, kOutlierFloorSeconds);
  std::array<int, kWindows> kept{};
  int n = 0;
  for (int k = 0; k < count; ++k) {
    if (heights[static_cast<size_t>(k)] <= limit) kept[static_cast<size_t>(n++)] = order[static_cast<size_t>(k)];
  }

  // How well the envelope pins the slope. The line rests on two windows;
  // left without either, it rests on the next one along. Where several
  // windows touch the envelope to the microsecond (exact sightings, or the
  // phases of a sender's bursts coming round again) nothing moves, and the
  // slope is as good as the span's resolution. Otherwise jitter left each
  // window's lowest sighting somewhat above the envelope, and how far the
  // slope may be off shows in how the lines under the halves of the
  // history, and under its quarters, disagree: the halves by twice the
  // error where the envelope bends (a shift not yet taken), the quarters
  // by about four times it where jitter moves the lowest sightings. The
  // swing of one window left out alone claimed a fifth of the error it
  // made, now and then, on 5 ms of jitter; the halves and quarters alone
  // claimed 600 ppm for the first six seconds of 2048-frame bursts exact to
  // the microsecond, each quarter's line resting on windows they had lifted.
  int from = -1, to = -1;
  if (!lowerHullLine(windows_, kept.data(), n, origin_, slope, intercept, &from, &to)) return;
  double swing = 0;
  for (const int leftOut : {from, to}) {
    std::array<int, kWindows> others{};
    int m = 0;
    for (int k = 0; k < n; ++k) {
      if (kept[static_cast<size_t>(k)] != leftOut) others[static_cast<size_t>(m++)] = kept[static_cast<size_t>(k)];
    }
    double otherSlope = slope, unused = 0;
    if (!lowerHullLine(windows_, others.data(), m, origin_, otherSlope, unused)) {
      swing = 1.0;  // a whole clock: nothing claimed
      break;
    }
    swing = std::max(swing, std::abs(otherSlope - slope));
  }
  const double span = origin_ - first;
  const double resolution = span > 0 ? kResolutionSeconds / span : 1.0;
  double error = resolution;
  double recentSlope = slope;
  if (!exactPatterns_ || swing > kTouchingResolutions * resolution) {
    const PartsDisagreement parts = partsDisagreement(n, [&](int from, int count, double& partSlope) {
      double unused = 0;
      return lowerHullLine(windows_, kept.data() + from, count, origin_, partSlope, unused);
    });
    if (parts.halvesFitted) {
      error = std::max(error, parts.halvesBy);
      recentSlope = parts.newerSlope;
    }
    error = std::max(error, parts.quartersBy);
    error = std::max(error, swing);
  }
  double scatter = 0;
  for (int k = 0; k < n; ++k) {
    const Window& w = windows_[static_cast<size_t>(kept[static_cast<size_t>(k)])];
    scatter += w.u - (intercept + slope * (w.seconds - origin_));
  }
  scatter /= n;
  if (line_ == Line::averaged) averagedLine(kept.data(), n, slope, intercept, error, recentSlope);

  intercept_ = intercept;
  slope_ = slope;
  scatter_ = scatter;
  fitted_ = true;
  estimate_.ppm = -slope * 1e6;
  estimate_.errorPpm = error * 1e6;
  estimate_.recentPpm = -recentSlope * 1e6;
  estimate_.leanPpm = !exactPatterns_ && span > 0 ? kScatterLeanFactor * scatter / span * 1e6 : 0.0;
  estimate_.windows = n;
  estimate_.spanSeconds = span;
  estimate_.valid = n >= kMinimumWindows && span >= kMinimumSpanSeconds && estimate_.errorPpm <= kMaximumErrorPpm;
  if (estimate_.valid) last_ = estimate_;
}

namespace {

// The least-squares line through the points of `order` (in time order),
// and its slope's standard error. Returns false with fewer than three
// points or no span.
template <typename Windows>
bool leastSquaresLine(const Windows& windows, const int* order, int n, double origin, double& slope, double& intercept,
                      double& standardError) {
  if (n < 3) return false;
  double meanT = 0, meanU = 0;
  for (int k = 0; k < n; ++k) {
    const auto& w = windows[static_cast<size_t>(order[k])];
    meanT += w.seconds - origin;
    meanU += w.u;
  }
  meanT /= n;
  meanU /= n;
  double stt = 0, stu = 0;
  for (int k = 0; k < n; ++k) {
    const auto& w = windows[static_cast<size_t>(order[k])];
    const double dt = w.seconds - origin - meanT;
    stt += dt * dt;
    stu += dt * (w.u - meanU);
  }
  if (!(stt > 0)) return false;
  slope = stu / stt;
  intercept = meanU - slope * meanT;
  double residuals = 0;
  for (int k = 0; k < n; ++k) {
    const auto& w = windows[static_cast<size_t>(order[k])];
    const double r = w.u - (intercept + slope * (w.seconds - origin));
    residuals += r * r;
  }
  standardError = std::sqrt(residuals / (n - 2) / stt);
  return true;
}

}  // namespace

void TimelineRateEstimator::averagedLine(const int* kept, int n, double& slope, double& intercept, double& error,
                                         double& recentSlope) const {
  // The windows the envelope's line leaves within kAveragedHeights median
  // heights, in time order.
  std::array<double, kWindows> heights{};
  for (int k = 0; k < n; ++k) {
    const Window& w = windows_[static_cast<size_t>(kept[k])];
    heights[static_cast<size_t>(k)] = w.u - (intercept + slope * (w.seconds - origin_));
  }
  std::array<double, kWindows> sorted = heights;
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  const double limit = kAveragedHeights * sorted[static_cast<size_t>(n / 2)];
  std::array<int, kWindows> near{};
  int m = 0;
  for (int k = 0; k < n; ++k) {
    if (heights[static_cast<size_t>(k)] <= limit) near[static_cast<size_t>(m++)] = kept[k];
  }
  double averaged = 0, level = 0, standardError = 0;
  if (!leastSquaresLine(windows_, near.data(), m, origin_, averaged, level, standardError)) return;
  // Where the envelope bends (a least delay that fell for seconds and then
  // stayed), its line runs along the older side and leaves the newer
  // windows above it: a line through the near ones alone then rests on the
  // past. A least delay falling by 300 us over 7 s read as 40 ppm, firm
  // to 5, for the five seconds after the fall. Such a line has lost its
  // footing: most of the newest quarter of the windows left out, its error
  // is at least what the line through all of them disagrees with it by.
  int newest = 0, newestNear = 0;
  for (int k = n - std::max(2, n / 4); k < n; ++k) {
    ++newest;
    if (heights[static_cast<size_t>(k)] <= limit) ++newestNear;
  }
  double bent = 0;
  if (2 * newestNear < newest) {
    double whole = averaged, unusedLevel = 0, unusedWholeError = 0;
    if (leastSquaresLine(windows_, kept, n, origin_, whole, unusedLevel, unusedWholeError)) {
      bent = 2 * std::abs(whole - averaged);
    }
  }
  // A bend in the history shows as halves that disagree. Sightings late
  // together for a while (a loaded moment of either host) leave the
  // windows' scatter no longer independent, and the standard error short
  // of the error made; the quarters, each on its own share of that,
  // disagree by what it really is.
  const PartsDisagreement parts = partsDisagreement(m, [&](int from, int count, double& partSlope) {
    double unusedLevel = 0, unusedError = 0;
    return leastSquaresLine(windows_, near.data() + from, count, origin_, partSlope, unusedLevel, unusedError);
  });
  const double first = windows_[static_cast<size_t>(near[0])].seconds;
  const double span = origin_ - first;
  const double resolution = span > 0 ? kResolutionSeconds / span : 1.0;
  error = std::max({resolution, kAveragedErrors * standardError, parts.halvesBy, parts.quartersBy, bent});
  recentSlope = parts.halvesFitted ? parts.newerSlope : averaged;
  // The envelope under the averaged line: its lowest window.
  double lowest = 1e300;
  for (int k = 0; k < m; ++k) {
    const Window& w = windows_[static_cast<size_t>(near[static_cast<size_t>(k)])];
    lowest = std::min(lowest, w.u - averaged * (w.seconds - origin_));
  }
  slope = averaged;
  intercept = lowest;
}

TimelineRateEstimator::Estimate TimelineRateEstimator::heldEstimate() const noexcept {
  Estimate held = last_;
  if (last_.valid && !estimate_.valid && estimate_.windows >= kMinimumWindows &&
      estimate_.spanSeconds >= kMinimumSpanSeconds) {
    held.errorPpm = std::max(held.errorPpm, estimate_.errorPpm);
    held.recentPpm = estimate_.recentPpm;
  }
  return held;
}

double TimelineRateEstimator::envelopeAt(double seconds) const noexcept {
  return fitted_ ? intercept_ + slope_ * (seconds - origin_) : 0.0;
}

}  // namespace ardvex
