#pragma once

#include <cstdint>
#include <optional>

namespace ardvex {

// Second-order delay-locked loop that estimates a device's true sample rate
// from the host times at which its I/O periods arrive. Each arrival is
// compared with the predicted time; the error corrects the next prediction
// (gain b) and the estimated period length (gain c). The filtered rate is
// the period's frame count divided by the estimated period length.
//
// With ω = (frames / rate) x 2π x bandwidth the gains are b = √2 ω and
// c = ω², a loop damped at ζ = 1/√2 whose error decays by about
// √(1 - b + c) per period: at 256 frames, 48 kHz and 0.05 Hz a rate step
// settles to 1/e in roughly 850 periods (4.5 s).
//
// A plain value without locking; its owner calls it from one thread at a
// time.
class ClockDLL {
 public:
  // The engine's bandwidth for its capture and playback loops.
  static constexpr double kEngineBandwidthHz = 0.05;

  // Counts below 1, rates below 1 and bandwidths below 0.0001 (and NaN) are
  // raised to those floors. Unseeded until the first update or reseed.
  ClockDLL(int64_t samplesPerPeriod, double nominalSampleRate, double bandwidthHz);

  // Restarts the loop at `timeSeconds` with the nominal period, keeping the
  // gains.
  void reseed(double timeSeconds);

  // New period size and rate (and bandwidth, when given; otherwise the
  // current one stays), new gains, then reseed at `timeSeconds`.
  void reconfigure(int64_t samplesPerPeriod, double nominalSampleRate, std::optional<double> bandwidthHz,
                   double timeSeconds);

  // Feeds the host time, in seconds, of one I/O period; returns the filtered
  // sample rate in hertz.
  double update(double timeSeconds);

  double samplesPerPeriod() const { return samplesPerPeriod_; }
  double bandwidthHz() const { return bandwidthHz_; }
  double nominalSampleRate() const { return nominalSampleRate_; }
  double b() const { return b_; }
  double c() const { return c_; }
  bool isSeeded() const { return seeded_; }

  double filteredSampleRate() const;
  // Estimated period length in seconds.
  double periodSeconds() const { return e2_; }
  // Time of the period last accounted for (the previous prediction).
  double lastPeriodTime() const { return t0_; }
  // Predicted time of the next period.
  double predictedNextTime() const { return t1_; }
  // (filtered - nominal) / nominal in parts per million.
  double driftPPM() const;

 private:
  void computeGains();
  double nominalPeriodSeconds() const { return samplesPerPeriod_ / nominalSampleRate_; }

  double samplesPerPeriod_;
  double bandwidthHz_;
  double nominalSampleRate_;
  double b_ = 0.0;
  double c_ = 0.0;
  double e2_;
  double t1_ = 0.0;
  double t0_ = 0.0;
  bool seeded_ = false;
};

}  // namespace ardvex
