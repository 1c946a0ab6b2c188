#pragma once

// Reads tones out of recorded audio: each tone's level by a single-bin DFT
// (Goertzel's sum written out) over a window holding a whole number of its
// cycles, its frequency from the phase it gains between two such windows,
// and the SNR of a channel against the tones it should carry. Windows of
// 4800 frames at 48 kHz make every multiple of 10 Hz an exact bin, so a
// tone leaks nothing into another tone's bin.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace ardvex::app::test {

struct ToneMeter {
  double rate = 48000;
  size_t window = 4800;

  // The DFT bin at `hz` over `samples[from, from + window)`, scaled so that
  // a cosine of amplitude A at `hz` gives A e^{iθ} (θ its phase at `from`).
  std::complex<double> bin(std::span<const float> samples, double hz, size_t from = 0) const {
    const double w = 2 * std::numbers::pi * hz / rate;
    std::complex<double> sum;
    for (size_t n = 0; n < window; ++n) {
      const double phase = w * static_cast<double>(n);
      sum += static_cast<double>(samples[from + n]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return sum * (2.0 / static_cast<double>(window));
  }

  // The tone's amplitude in dBFS (a full-scale sine is 0 dBFS).
  double levelDb(std::span<const float> samples, double hz, size_t from = 0) const {
    return 20 * std::log10(std::max(std::abs(bin(samples, hz, from)), 1e-30));
  }

  // The frequency of the tone near `hz`: the phase it gains over one window
  // beyond what `hz` itself gains (a whole number of turns) gives the
  // offset, unambiguous within half a bin (5 Hz at 4800 frames).
  double frequency(std::span<const float> samples, double hz, size_t from = 0) const {
    const double gained = std::arg(bin(samples, hz, from + window) / bin(samples, hz, from));
    return hz + gained / (2 * std::numbers::pi) * rate / static_cast<double>(window);
  }

  // The window's RMS in dBFS, on the scale of levelDb (a full-scale sine
  // reads 0 dBFS).
  double rmsDb(std::span<const float> samples, size_t from = 0) const {
    double sum = 0;
    for (size_t n = 0; n < window; ++n) sum += double(samples[from + n]) * double(samples[from + n]);
    return 10 * std::log10(std::max(2 * sum / static_cast<double>(window), 1e-30));
  }

  // The power of the tones at `hz` (fitted in amplitude and phase) against
  // everything else in the window, in dB.
  double snrDb(std::span<const float> samples, std::span<const double> hz, size_t from = 0) const {
    std::vector<std::complex<double>> bins;
    for (const double f : hz) bins.push_back(bin(samples, f, from));
    double signal = 0;
    double noise = 0;
    for (size_t n = 0; n < window; ++n) {
      double fitted = 0;
      for (size_t k = 0; k < hz.size(); ++k) {
        fitted += std::real(bins[k] * std::polar(1.0, 2 * std::numbers::pi * hz[k] * static_cast<double>(n) / rate));
      }
      const double error = double(samples[from + n]) - fitted;
      signal += fitted * fitted;
      noise += error * error;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
  }
};

}  // namespace ardvex::app::test
