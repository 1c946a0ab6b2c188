#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace ardvex::engine {

// sin(omega t) and cos(omega t) at t, t + 1, t + 2, ...: each step turns
// the pair by omega, and every 256 steps it is taken afresh, so the
// rounding of the turns stays below 1e-13 (far under the 1e-6 of a 120 dB
// fit). A sine and a cosine per frame, six passes over each 100 ms block,
// were most of what the judges of the engine's roads cost.
class SineSteps {
 public:
  SineSteps(double omega, double t) : omega_(omega), t_(t), turnSine_(std::sin(omega)), turnCosine_(std::cos(omega)) {
    anchor();
  }
  double sine() const { return sine_; }
  double cosine() const { return cosine_; }
  void next() {
    t_ += 1;
    if (++sinceAnchor_ == kAnchorSteps) {
      anchor();
      return;
    }
    const double s = sine_ * turnCosine_ + cosine_ * turnSine_;
    cosine_ = cosine_ * turnCosine_ - sine_ * turnSine_;
    sine_ = s;
  }

 private:
  static constexpr int kAnchorSteps = 256;
  void anchor() {
    sine_ = std::sin(omega_ * t_);
    cosine_ = std::cos(omega_ * t_);
    sinceAnchor_ = 0;
  }
  double omega_;
  double t_;
  double turnSine_;
  double turnCosine_;
  double sine_ = 0;
  double cosine_ = 1;
  int sinceAnchor_ = 0;
};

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
    // The normal equations' sums, one per distinct entry of the symmetric
    // matrix (rows s, k, 1, d) and one per entry of the right-hand side.
    double ss = 0, sk = 0, s1 = 0, sd = 0, kk = 0, k1 = 0, kd = 0, d1 = 0, dd = 0;
    double xs = 0, xk = 0, x1 = 0, xd = 0;
    SineSteps wave(omega, -centre);
    for (size_t i = 0; i < n; ++i, wave.next()) {
      const double t = static_cast<double>(i) - centre;
      const double s = wave.sine(), k = wave.cosine();
      // The fourth column is the frequency's derivative at the last fit
      // (zero on the first pass, which fits three parameters).
      const double d = iteration == 0 ? 0.0 : t * (a * k - b * s);
      const double xi = x[i];
      ss += s * s, sk += s * k, s1 += s, sd += s * d;
      kk += k * k, k1 += k, kd += k * d;
      d1 += d, dd += d * d;
      xs += xi * s, xk += xi * k, x1 += xi, xd += xi * d;
    }
    const auto count = static_cast<double>(n);
    std::array<std::array<double, 5>, 4> m{{{ss, sk, s1, sd, xs},
                                            {sk, kk, k1, kd, xk},
                                            {s1, k1, count, d1, x1},
                                            {sd, kd, d1, dd, xd}}};
    if (iteration == 0) m[3][3] = 1.0;
    const auto p = solve(m);
    a = p[0], b = p[1], c = p[2];
    omega += p[3];
  }
  double signal = 0, noise = 0;
  SineSteps wave(omega, -centre);
  for (size_t i = 0; i < n; ++i, wave.next()) {
    const double fitted = a * wave.sine() + b * wave.cosine() + c;
    signal += (fitted - c) * (fitted - c);
    noise += (x[i] - fitted) * (x[i] - fitted);
  }
  return {std::hypot(a, b), 10 * std::log10(signal / std::max(noise, 1e-30))};
}

}  // namespace ardvex::engine
