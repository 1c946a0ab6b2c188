#include "ArdvexCore/policies/PSquareQuantileEstimator.h"

#include <algorithm>
#include <cmath>

namespace ardvex {

namespace {

// Insertion sort of at most five values. std::sort over a fixed array with a
// variable end trips a false -Warray-bounds in g++ 12 at -O3, and five
// elements never need more.
template <size_t N>
void sortPrefix(std::array<double, N>& values, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    const double v = values[i];
    size_t j = i;
    for (; j > 0 && v < values[j - 1]; --j) values[j] = values[j - 1];
    values[j] = v;
  }
}

}  // namespace

PSquareQuantileEstimator::PSquareQuantileEstimator(double targetQuantile)
    : p_(std::max(std::min(targetQuantile, kMaxQuantile), kMinQuantile)) {
  if (std::isnan(targetQuantile)) p_ = kMinQuantile;
  n_ = {1, 2, 3, 4, 5};
  increments_ = {0, p_ / 2, p_, (1 + p_) / 2, 1};
  setInitialDesiredPositions();
}

void PSquareQuantileEstimator::setInitialDesiredPositions() { desired_ = {1, 1 + 2 * p_, 1 + 4 * p_, 3 + 2 * p_, 5}; }

void PSquareQuantileEstimator::reset() {
  initCount_ = 0;
  initBuffer_ = {};
  initialized_ = false;
  sampleCount_ = 0;
  q_ = {};
  n_ = {1, 2, 3, 4, 5};
  setInitialDesiredPositions();
}

void PSquareQuantileEstimator::add(double x) {
  ++sampleCount_;
  if (!initialized_) {
    if (initCount_ < kMarkers - 1) {
      initBuffer_[initCount_++] = x;
      return;
    }
    // The fifth sample: the five sorted samples become the markers. The
    // desired positions keep the values set by the constructor or reset().
    std::copy(initBuffer_.begin(), initBuffer_.end(), q_.begin());
    q_[kMarkers - 1] = x;
    sortPrefix(q_, q_.size());
    n_ = {1, 2, 3, 4, 5};
    initialized_ = true;
    initCount_ = 0;
    initBuffer_ = {};
    return;
  }

  // Cell of x; the extreme markers follow the sample range.
  int k;
  if (x < q_[0]) {
    q_[0] = x;
    k = 1;
  } else if (x < q_[1]) {
    k = 1;
  } else if (x < q_[2]) {
    k = 2;
  } else if (x < q_[3]) {
    k = 3;
  } else if (x <= q_[4]) {
    k = 4;
  } else {
    q_[4] = x;
    k = 4;
  }
  for (int i = k; i < kMarkers; ++i) n_[i] += 1;
  for (int i = 0; i < kMarkers; ++i) desired_[i] += increments_[i];

  // Inner markers in order 1, 2, 3; each sees the moves of the one before.
  for (int i = 1; i <= 3; ++i) {
    const double d = desired_[i] - n_[i];
    const bool up = d >= 1 && n_[i + 1] - n_[i] > 1;
    const bool down = !up && d <= -1 && n_[i - 1] - n_[i] < -1;
    if (!up && !down) continue;
    const double s = d >= 1 ? 1 : -1;
    const double parabolic =
        q_[i] + s / (n_[i + 1] - n_[i - 1]) *
                    ((n_[i] - n_[i - 1] + s) * (q_[i + 1] - q_[i]) / (n_[i + 1] - n_[i]) +
                     (n_[i + 1] - n_[i] - s) * (q_[i] - q_[i - 1]) / (n_[i] - n_[i - 1]));
    if (q_[i - 1] < parabolic && parabolic < q_[i + 1]) {
      q_[i] = parabolic;
    } else {
      // The parabola would break the ordering of the heights: step linearly
      // toward the neighbour in the direction of the move.
      const int j = i + static_cast<int>(s);
      q_[i] = q_[i] + s * (q_[j] - q_[i]) / (n_[j] - n_[i]);
    }
    n_[i] += s;
  }
}

double PSquareQuantileEstimator::estimate() const {
  if (initialized_) return q_[2];
  if (initCount_ == 0) return 0;
  std::array<double, kMarkers - 1> sorted = initBuffer_;
  sortPrefix(sorted, static_cast<size_t>(initCount_));
  // Round to nearest, halves away from zero (std::round), then clamp.
  const double idx = std::round(p_ * static_cast<double>(initCount_ - 1));
  const int i = std::clamp(static_cast<int>(idx), 0, initCount_ - 1);
  return sorted[static_cast<size_t>(i)];
}

bool operator==(const PSquareQuantileEstimator& a, const PSquareQuantileEstimator& b) {
  return a.p_ == b.p_ && a.q_ == b.q_ && a.n_ == b.n_ && a.desired_ == b.desired_ && a.increments_ == b.increments_ &&
         a.initCount_ == b.initCount_ &&
         std::equal(a.initBuffer_.begin(), a.initBuffer_.begin() + a.initCount_, b.initBuffer_.begin()) &&
         a.initialized_ == b.initialized_ && a.sampleCount_ == b.sampleCount_;
}

}  // namespace ardvex
