/*
 * Turns the arrival times of I/O periods into a smoothed sample rate. Construction and
 * reconfigure() clamp their inputs before deriving the gains, since both gains and nominal period
 * divide by the rate. update() then corrects the prediction t1_ and the period e2_ from one shared
 * error, and the rate and drift are computed from e2_.
 */
#include "ArdvexCore/policies/ClockDLL.h"

#include <algorithm>

namespace ardvex {

namespace {

// A floor that also replaces NaN: std::max(NaN, floor) would keep the NaN.
double atLeast(double value, double floor) { return value >= floor ? value : floor; }

constexpr double kTwoPi = 6.283185307179586;
// Deliberately this 14-digit literal and not the correctly rounded √2: the
// loop's gains are defined with it.
constexpr double kSqrtTwo = 1.4142135623731;

constexpr double kMinBandwidthHz = 0.0001;

}  // namespace

ClockDLL::ClockDLL(int64_t samplesPerPeriod, double nominalSampleRate, double bandwidthHz)
    : samplesPerPeriod_(static_cast<double>(std::max<int64_t>(samplesPerPeriod, 1))),
      bandwidthHz_(atLeast(bandwidthHz, kMinBandwidthHz)),
      nominalSampleRate_(atLeast(nominalSampleRate, 1.0)),
      e2_(0.0) {
  computeGains();
  e2_ = nominalPeriodSeconds();
}

void ClockDLL::computeGains() {
  // For 256 frames at 48000 Hz and 0.05 Hz, omega is about 0.001676, giving b_ near 0.00237 and c_
  // near 0.0000028.
  const double omega = (samplesPerPeriod_ / nominalSampleRate_) * (bandwidthHz_ * kTwoPi);
  b_ = omega * kSqrtTwo;
  c_ = omega * omega;
}

void ClockDLL::reseed(double timeSeconds) {
  e2_ = nominalPeriodSeconds();
  t0_ = timeSeconds;
  t1_ = timeSeconds + e2_;
  seeded_ = true;
}

void ClockDLL::reconfigure(int64_t samplesPerPeriod, double nominalSampleRate, std::optional<double> bandwidthHz,
                           double timeSeconds) {
  samplesPerPeriod_ = static_cast<double>(std::max<int64_t>(samplesPerPeriod, 1));
  nominalSampleRate_ = atLeast(nominalSampleRate, 1.0);
  if (bandwidthHz) bandwidthHz_ = atLeast(*bandwidthHz, kMinBandwidthHz);
  computeGains();
  reseed(timeSeconds);
}

double ClockDLL::update(double timeSeconds) {
  if (!seeded_) {
    reseed(timeSeconds);
  } else {
    const double err = timeSeconds - t1_;
    const double oldE2 = e2_;
    t0_ = t1_;
    // Uses the period from before this correction, so the error reaches t1_ through c_ only on the
    // following update.
    t1_ = t1_ + b_ * err + oldE2;
    e2_ = oldE2 + c_ * err;
    // A very early time can push the period to zero or below; the nominal period replaces it,
    // while t1_ stays.
    if (e2_ <= 0.0) e2_ = nominalPeriodSeconds();
  }
  return filteredSampleRate();
}

double ClockDLL::filteredSampleRate() const { return e2_ > 0.0 ? samplesPerPeriod_ / e2_ : nominalSampleRate_; }

double ClockDLL::driftPPM() const {
  if (!(nominalSampleRate_ > 0.0)) return 0.0;
  return (filteredSampleRate() - nominalSampleRate_) / nominalSampleRate_ * 1000000.0;
}

}  // namespace ardvex
