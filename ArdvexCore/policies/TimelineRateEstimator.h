#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ardvex {

// How fast a timeline of audio frames advances against the local clock,
// from moments at which a known position of it was seen: a sender's packets
// (each one's position on the sender's timeline against its arrival), or a
// device's periods (the frames played so far against the time each period
// began).
//
// What delays a sighting (network queues, a late thread, a burst after a
// stall, a reordered datagram) only ever makes it later, never earlier. So
// the estimate rests on the earliest sighting of each window of
// kWindowSeconds: with u = time - position / nominalRate, the window's
// lowest u, for the windows of the last 32 s (kWindows). The line under all
// of them that comes closest to them on the whole (the edge of their lower
// convex hull over their mean time, the classic estimate of a clock's skew
// from one-way delays) has the timeline's rate error against the local
// clock, negated, for its slope: least squares through the windows' lowest
// points instead took each window's share of the jitter for slope, 4 ppm
// off after 32 s of +-20 ms. A window far above the envelope (every
// sighting in it late: a stall) is left out; a lasting shift of the
// envelope (a sender whose graph lost a cycle, a route that changed) moves
// the windows before it by the same amount, so the history stays one line
// and the slope is kept.
//
// Exact sightings (a stepped test clock) give the rate at once.
//
// A plain value: no lock, no allocation; its owner calls it from one thread
// at a time (or under its own lock). The estimate is read from the same.
class TimelineRateEstimator {
 public:
  static constexpr double kWindowSeconds = 0.25;
  static constexpr int kWindows = 128;
  // Windows a shift of the envelope must hold for before it counts as one
  // (a stall that lasts shorter is left out); the windows before it it is
  // told from.
  static constexpr int kShiftWindows = 16;
  static constexpr int kReferenceWindows = 8;

  // `exactPatterns`: sightings may come exact to the microsecond (a clock
  // read where the frames are made, its bursts' phases coming round), and
  // windows that touch the envelope then say the slope is as good as the
  // span's resolution. A timeline seen only through a network never comes
  // so: there, a few windows whose earliest sightings happened to line up
  // claimed 0.1 ppm of an estimate 16 ppm off.
  //
  //
  // `windowSeconds`: how long each window gathers sightings before its
  // earliest is kept (kWindowSeconds unless told; the history is kWindows
  // of them). Where every sighting may come late by what a loaded machine
  // does to a thread (a graph's cycle, a worker's wake, a receive), the
  // window's earliest is the envelope only when one of its sightings met
  // none of it, and the more sightings a window holds the likelier that
  // is: a sender's host clock read against ours on one machine under a
  // load of 12 on 8 cores wandered by +-10 ppm in windows of 0.25 s (a
  // dozen of a sender's bursts each) and by +-3 in windows of 1 s. Longer
  // windows take longer to give a first estimate (kMinimumWindows) and to
  // take a shift (kShiftWindows).
  //
  // `Line::averaged`: the rate from the least-squares line through the
  // windows' earliest sightings (but those far above the envelope's own
  // line: a loaded moment's windows stay out), not the envelope's edge.
  // For sightings each late by a fresh draw of the same delays, and no
  // pattern of their own to come round (a sender's host clock, from when
  // its datagrams left, against their arrival): the time a datagram says it
  // left is a whole millisecond, so a window's earliest sighting is the one
  // both little delayed and sent early in its millisecond, and lies some
  // tenth of a millisecond above the envelope, by chance. The edge rests on
  // the two lowest windows and took their chance for slope: 5 to 6 ppm off
  // for the first 30 s of +-5 ms of variation between two programs on one
  // host clock, where the line through them all was within 2 to 4.
  enum class Line { envelope, averaged };
  explicit TimelineRateEstimator(double nominalRate = 48000, bool exactPatterns = true,
                                 double windowSeconds = kWindowSeconds, Line line = Line::envelope);

  // Forgets every sighting (a new timeline); the last estimate stays
  // readable until a new one is made (lastEstimate).
  void reset();
  // A new nominal rate; forgets every sighting.
  void setNominalRate(double rate);
  double nominalRate() const noexcept { return nominalRate_; }

  // One sighting: `position` frames of the timeline were due at `seconds`
  // of the local clock (or later). Returns true when it closed a window,
  // and so refitted the estimate.
  bool observe(double seconds, double position);

  struct Estimate {
    // Parts per million the timeline runs faster than the local clock at
    // the nominal rate.
    double ppm = 0;
    // How far off it may be, ppm: what the span allows for a microsecond's
    // rounding where several windows touch the envelope; otherwise what the
    // lines under parts of the history, or without one of the windows the
    // line rests on, say of it (a rough measure: now and then a few times
    // short of the error made under jitter).
    double errorPpm = 0;
    // Seen through a network, how far the line may lean by what the load
    // left on the windows' earliest sightings (kScatterLeanFactor times
    // their mean height above it, over the span), whatever the halves and
    // quarters say; 0 for exact sightings. A host clock read against itself
    // on a loaded machine claimed an error of 1.4 ppm of an estimate 7.8
    // ppm off; in 1000 runs of such a clock none was more than 2 ppm off
    // while within 2 ppm of both. It stays wide long after a steady
    // jitter's rate is good (+-20 ms of uniform variation), so it bounds
    // only what is taken at once, never what is followed.
    double leanPpm = 0;
    // The line under the newer half of the windows alone, ppm as `ppm`
    // (`ppm` itself where the windows touch the envelope, or are too few
    // to halve). A lasting drift reads the same in both halves; a delay
    // that fell for a while and then stayed (a loaded machine's start-up)
    // reads as a drift in the whole line long after the newer half has
    // gone flat.
    double recentPpm = 0;
    // Windows fitted, and the seconds they span.
    int windows = 0;
    double spanSeconds = 0;
    bool valid = false;
  };
  // The estimate of the windows seen since the last reset; not valid before
  // kMinimumWindows of them span kMinimumSpanSeconds, nor while its error
  // is above kMaximumErrorPpm.
  const Estimate& estimate() const noexcept { return estimate_; }
  // The last valid estimate, across resets.
  const Estimate& lastEstimate() const noexcept { return last_; }
  // The last valid estimate as a rate to hold: where the windows since the
  // last reset are enough for a fit but it has lost its footing (its error
  // beyond kMaximumErrorPpm: the newer windows off the older ones' line),
  // with that fit's error where wider and its newer half. A least delay
  // that fell for the first seconds and then stayed was read as 43 +- 10
  // ppm; once the flat windows came, the fit claimed 21 and its newer half
  // read one clock, while the last valid estimate held on to 43.
  Estimate heldEstimate() const noexcept;
  static constexpr int kMinimumWindows = 6;
  static constexpr double kMinimumSpanSeconds = 1.0;
  static constexpr double kMaximumErrorPpm = 20;

  // How far the latest closed window's earliest sighting lay above the
  // fitted line (seconds; 0 before a fit): what the timeline's lateness is
  // measured from.
  double envelopeAt(double seconds) const noexcept;
  // Whether a line has been fitted since the last reset.
  bool fitted() const noexcept { return fitted_; }
  // Whether the last closed window lay beyond the envelope, left out of
  // the fit (every sighting in it late: a stall, or a shift not yet taken).
  bool lastWindowExcluded() const noexcept {
    return closed_ > 0 && windows_[static_cast<size_t>((next_ - 1 + kWindows) % kWindows)].excluded;
  }
  // Windows closed since the last reset, and envelope shifts taken.
  int64_t windowsClosed() const noexcept { return closed_; }
  int64_t shifts() const noexcept { return shifts_; }

 private:
  struct Window {
    double seconds = 0;  // when its earliest sighting came
    double u = 0;        // that sighting's time - position / rate
    double height = 0;   // how far above the envelope it closed
    bool excluded = false;  // in a run beyond the envelope not yet taken
  };
  void closeWindow();
  void takeStep(const Window& closing);
  void fit();
  // The averaged line over the `n` windows of `kept` (Line::averaged), in
  // place of the envelope's line `slope` and `intercept`, with its error
  // and its newer half's slope.
  void averagedLine(const int* kept, int n, double& slope, double& intercept, double& error,
                    double& recentSlope) const;
  bool exactPatterns_ = true;
  double windowSeconds_ = kWindowSeconds;
  Line line_ = Line::envelope;

  double nominalRate_;
  std::array<Window, kWindows> windows_{};
  int count_ = 0;       // windows held (at most kWindows)
  int next_ = 0;        // slot of the next closed window
  int64_t closed_ = 0;
  int64_t shifts_ = 0;
  // The run of windows beyond the envelope on one side (1 above, -1 below).
  int runSide_ = 0;
  int runLength_ = 0;
  bool open_ = false;
  double openStart_ = 0;
  Window openLowest_{};
  // The line through the held windows: u = intercept + slope (t - origin).
  double origin_ = 0, intercept_ = 0, slope_ = 0;
  // The mean height of the fitted windows above the line, seconds.
  double scatter_ = 0;
  bool fitted_ = false;
  Estimate estimate_{};
  Estimate last_{};
};

}  // namespace ardvex
