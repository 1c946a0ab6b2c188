#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace ardvex::engine {

// One block fitted with its own sine (IEEE 1057's four-parameter fit:
// amplitude, phase, offset and frequency, the frequency refined from a
// first guess by a few Gauss-Newton steps): its level and what it leaves.
struct SineFit {
  double amplitude = 0;
  double snrDb = 0;
};
inline SineFit fitSine(const float* x, size_t n, double cyclesPerFrame) {
  double omega = 2 * std::numbers::pi * cyclesPerFrame;
  double a = 0, b = 0, c = 0;
  const auto solve = [](std::array<std::array<double, 5>, 4> m) {
    for (int i = 0; i < 4; ++i) {
      int p = i;
      for (int r = i + 1; r < 4; ++r) {
        if (std::abs(m[r][i]) > std::abs(m[p][i])) p = r;
      }
      std::swap(m[i], m[p]);
      for (int r = 0; r < 4; ++r) {
        if (r == i) continue;
        const double f = m[r][i] / m[i][i];
        for (int k = i; k < 5; ++k) m[r][k] -= f * m[i][k];
      }
    }
    return std::array<double, 4>{m[0][4] / m[0][0], m[1][4] / m[1][1], m[2][4] / m[2][2], m[3][4] / m[3][3]};
  };
  const double centre = static_cast<double>(n - 1) / 2;
  for (int iteration = 0; iteration < 6; ++iteration) {
    std::array<std::array<double, 5>, 4> m{};
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) - centre;
      const double s = std::sin(omega * t), k = std::cos(omega * t);
      // The fourth column is the frequency's derivative at the last fit
      // (zero on the first pass, which fits three parameters).
      const double d = iteration == 0 ? 0.0 : t * (a * k - b * s);
      const std::array<double, 4> row{s, k, 1.0, d};
      for (int r = 0; r < 4; ++r) {
        for (int q = 0; q < 4; ++q) m[r][q] += row[r] * row[q];
        m[r][4] += row[r] * x[i];
      }
    }
    if (iteration == 0) m[3][3] = 1.0;
    const auto p = solve(m);
    a = p[0], b = p[1], c = p[2];
    omega += p[3];
  }
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) - centre;
    const double fitted = a * std::sin(omega * t) + b * std::cos(omega * t) + c;
    signal += (fitted - c) * (fitted - c);
    noise += (x[i] - fitted) * (x[i] - fitted);
  }
  return {std::hypot(a, b), 10 * std::log10(signal / std::max(noise, 1e-30))};
}

}  // namespace ardvex::engine
