#pragma once

// One step of the clamped proportional-integral controller of drift
// correction: a buffer-level error in blocks becomes a resampling ratio.
// Stateless; the caller keeps the integral between steps. ppm = parts per
// million of the ratio.
namespace ardvex::ArdvexASRCControlPolicy {

struct Gains {
  double integralPpmPerBlockTick = 0;  // ppm added to the integral per block of error per tick
  double proportionalPpmPerBlock = 0;  // ppm per block of error
  double deadbandBlocks = 0;           // |error| at most this gets no proportional term
  double maxPpm = 0;                   // limit of the integral, the target and the output, +/-
  double maxPpmStepPerTick = 0;        // largest change of the output per tick, +/-

  friend bool operator==(const Gains&, const Gains&) = default;
};

struct Output {
  double ratio = 1.0;       // 1 + ppm / 1000000
  double integralPpm = 0;   // the integral to pass to the next step

  friend bool operator==(const Output&, const Output&) = default;
};

// The gains of the engine's drift correction.
inline constexpr Gains driftCorrectionGains{20.0, 2000.0, 0.0, 3000.0, 20.0};

// Moves the ratio toward integral + proportional term, by at most
// maxPpmStepPerTick, within +/- maxPpm. While the output is saturated the
// integral is not allowed to grow further into the limit (anti-windup).
Output step(const Gains& gains, double errorBlocks, double currentRatio, double integralPpm);

}  // namespace ardvex::ArdvexASRCControlPolicy
