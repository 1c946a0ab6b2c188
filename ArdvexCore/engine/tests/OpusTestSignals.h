/*
 * Gives the Opus tests a 48 kHz encoder whose creation is checked, and sine samples that can be
 * cut from any point of one continuous wave.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "ArdvexCore/engine/OpusEncoder.h"

namespace ardvex::engine {

inline OpusEncoder makeTestEncoder(OpusApplication application, int32_t channels = 1) {
  auto made = OpusEncoder::create(48000, channels, application);
  EXPECT_TRUE(made.ok()) << made.error().description();
  return std::move(made).value();
}

// `frames` samples at 48 kHz of a sine, starting `startFrame` samples into it.
inline std::vector<float> testTone(double hertz, double amplitude, size_t frames, size_t startFrame = 0) {
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Time counts from the start of the wave, so calls with startFrame 0, 960 and 1920 join
    // without a phase jump.
    const double t = static_cast<double>(startFrame + i) / 48000.0;
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * t));
  }
  return samples;
}

}  // namespace ardvex::engine
