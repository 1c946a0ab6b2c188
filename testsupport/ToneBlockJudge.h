#pragma once

// Judges what a playback device played against the tones the other studio
// sent, 100 ms block by block, when the two studios' clocks may differ and
// the link between them may lose, delay and reorder: each block of each
// channel is fitted with a sine of its own (amplitude, phase, offset and
// frequency, by Gauss-Newton from the frequency the true drift predicts),
// so that a pitch a few ppm off neither spoils the block's SNR nor hides:
//   - a block is clean at SNR >= 60 dB (the fitted tone against everything
//     else in the block, as the two-programs test judges);
//   - the pitch of a stretch is the median of its clean blocks' fitted
//     frequencies, in ppm off the tones sent (what the receiver's rate
//     conversion made of the sender's clock);
//   - the audio off the tone is counted in 5 ms windows whose residual is
//     within 40 dB of the tone (a concealment, a click, a gap), at most
//     what the block holds;
//   - the gain of each channel is its clean blocks' mean amplitude against
//     the amplitude sent.
// Header only.

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <cstddef>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace ardvex::test {

inline constexpr size_t kJudgeBlockFrames = 4800;  // 100 ms at 48 kHz
inline constexpr size_t kJudgeWindowFrames = 240;  // 5 ms
inline constexpr size_t kUncleanBlocksShown = 40;
inline constexpr double kCleanSnrDb = 60;
inline constexpr double kOffToneDb = -40;

struct ToneFit {
  double amplitude = 0;
  double hz = 0;
  double snrDb = -300;
  size_t windowsOff = 0;  // 5 ms windows with the residual within 40 dB of the tone
};

// Solves the n x n system m x = v in place (Gaussian elimination with
// partial pivoting); false when singular.
inline bool solve(std::vector<std::vector<double>>& m, std::vector<double>& v) {
  const size_t n = v.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    }
    if (std::abs(m[pivot][col]) < 1e-300) return false;
    std::swap(m[pivot], m[col]);
    std::swap(v[pivot], v[col]);
    for (size_t r = col + 1; r < n; ++r) {
      const double f = m[r][col] / m[col][col];
      for (size_t k = col; k < n; ++k) m[r][k] -= f * m[col][k];
      v[r] -= f * v[col];
    }
  }
  for (size_t col = n; col-- > 0;) {
    for (size_t k = col + 1; k < n; ++k) v[col] -= m[col][k] * v[k];
    v[col] /= m[col][col];
  }
  return true;
}

// The sine near `startHz` that best fits samples[from, from + length):
// x(n) = a cos(w t) + b sin(w t) + c with t = n - length / 2, least squares
// in a, b, c and w (a linear fit at startHz, then Gauss-Newton in all four),
// then again over the 5 ms windows that fit it well, so that a gap or a
// click bends the fit of the rest of its block no more than it must and is
// counted for the windows it covers. The SNR is the whole block's.
// Sines are stepped by rotation, not by a cosine per sample.
inline ToneFit fitTone(std::span<const float> samples, size_t from, size_t length, double startHz, double rate) {
  ToneFit fit;
  const double centre = double(length) / 2;
  const size_t windows = length / kJudgeWindowFrames;
  double w = 2 * std::numbers::pi * startHz / rate;
  double a = 0;
  double b = 0;
  double c = 0;
  std::vector<char> counted(windows, 1);
  const auto basis = [&](auto&& each) {
    // cos and sin of w t for t = -centre ... length - 1 - centre.
    std::complex<double> z = std::polar(1.0, -w * centre);
    const std::complex<double> step = std::polar(1.0, w);
    for (size_t n = 0; n < length; ++n) {
      each(n, double(n) - centre, z.real(), z.imag());
      z *= step;
      if ((n & 1023) == 1023) z /= std::abs(z);
    }
  };
  // Least squares over the counted windows, from the current a, b, c, w.
  const auto refine = [&](bool linearFirst) {
    for (int iteration = linearFirst ? 0 : 1; iteration < 6; ++iteration) {
      const bool linear = iteration == 0;
      const size_t k = linear ? 3 : 4;
      std::vector<std::vector<double>> m(k, std::vector<double>(k, 0.0));
      std::vector<double> v(k, 0.0);
      basis([&](size_t n, double t, double cs, double sn) {
        if (!counted[std::min(n / kJudgeWindowFrames, windows - 1)]) return;
        const double x = double(samples[from + n]);
        const double residual = linear ? x : x - (a * cs + b * sn + c);
        const double j[4] = {cs, sn, 1.0, t * (-a * sn + b * cs)};
        for (size_t r = 0; r < k; ++r) {
          v[r] += j[r] * residual;
          for (size_t q = 0; q < k; ++q) m[r][q] += j[r] * j[q];
        }
      });
      if (!solve(m, v)) return false;
      if (linear) {
        a = v[0];
        b = v[1];
        c = v[2];
        continue;
      }
      // A step of more than a few hertz is no refinement: the block holds
      // more than one tone's course (a splice's jump of phase, a gap), and
      // the fit so far is the block's tone. Taken as no tone at all, a
      // splice read as silence (-300 dB, no window off the tone).
      if (std::abs(v[3]) > 2 * std::numbers::pi * 5 / rate) return true;
      a += v[0];
      b += v[1];
      c += v[2];
      w += v[3];
    }
    return true;
  };
  // Each window's residual energy against the current fit.
  const auto windowResiduals = [&] {
    std::vector<double> energy(windows, 0.0);
    basis([&](size_t n, double, double cs, double sn) {
      const double residual = double(samples[from + n]) - (a * cs + b * sn + c);
      energy[std::min(n / kJudgeWindowFrames, windows - 1)] += residual * residual;
    });
    return energy;
  };
  if (!refine(true)) return fit;
  {
    auto energy = windowResiduals();
    auto sorted = energy;
    std::nth_element(sorted.begin(), sorted.begin() + long(windows / 2), sorted.end());
    const double median = sorted[windows / 2];
    for (size_t k = 0; k < windows; ++k) counted[k] = energy[k] <= 4 * median;
    if (!refine(false)) return fit;
  }
  const double amplitude = std::hypot(a, b);
  const double windowLimit = amplitude * amplitude / 2 * std::pow(10.0, kOffToneDb / 10) * double(kJudgeWindowFrames);
  double signal = 0;
  double noise = 0;
  basis([&](size_t, double, double cs, double sn) {
    const double fitted = a * cs + b * sn;
    signal += fitted * fitted;
  });
  for (const double e : windowResiduals()) {
    noise += e;
    fit.windowsOff += e > windowLimit;
  }
  fit.amplitude = amplitude;
  fit.hz = w * rate / (2 * std::numbers::pi);
  // A block with next to no tone in it reads -300 dB at worst.
  fit.snrDb = std::max(10 * std::log10(std::max(signal, 1e-300) / std::max(noise, 1e-300)), -300.0);
  return fit;
}

// What one direction played over a run, stretch by stretch.
struct DirectionJudgement {
  std::string name;
  size_t blocks = 0;  // channel-blocks judged
  size_t clean = 0;
  double worstSnrDb = 1e9;
  double offToneMs = 0;
  std::vector<double> stretchPitchPpm;  // one per stretch judged
  std::vector<double> amplitudeSum;     // per channel, over clean blocks
  std::vector<size_t> amplitudeCount;
  // Where the unclean blocks lay: block index from the first stretch's
  // start, with how many channels were unclean there. One concealment
  // shows as one block of every channel; a run of them after it says the
  // playout went on editing the audio.
  std::map<size_t, size_t> uncleanChannelsByBlock;
  size_t judgedFrames = 0;  // of each channel, over the stretches so far

  double cleanFraction() const { return blocks == 0 ? 0 : double(clean) / double(blocks); }
  // Per channel, dB off the amplitude sent; -300 for a channel with no
  // clean block.
  std::vector<double> gainsDb(double sentAmplitude) const {
    std::vector<double> gains;
    for (size_t ch = 0; ch < amplitudeSum.size(); ++ch) {
      gains.push_back(amplitudeCount[ch] == 0
                          ? -300
                          : 20 * std::log10(amplitudeSum[ch] / double(amplitudeCount[ch]) / sentAmplitude));
    }
    return gains;
  }
  std::string figures(double sentAmplitude) const {
    std::ostringstream out;
    out << name << ": " << clean << " of " << blocks << " channel-blocks clean (" << 100 * cleanFraction()
        << " %), worst SNR " << worstSnrDb << " dB, " << offToneMs << " ms off the tone; pitch by stretch (ppm):";
    for (const double p : stretchPitchPpm) out << " " << p;
    out << "; gain by channel (dB):";
    for (const double g : gainsDb(sentAmplitude)) out << " " << g;
    if (!uncleanChannelsByBlock.empty()) {
      out << "; unclean blocks at (s, channels):";
      size_t shown = 0;
      for (const auto& [block, channels] : uncleanChannelsByBlock) {
        if (++shown > kUncleanBlocksShown) {
          out << " ...";
          break;
        }
        out << " " << double(block) / 10 << " x" << channels;  // 100 ms blocks
      }
    }
    return out.str();
  }
};

// Judges one stretch of a playback device's recording (one vector per
// channel) against the tones the other side sent on those channels, whose
// pitch the true drift between the two clocks moves by `expectedPpm`.
inline void judgeStretch(const std::vector<std::vector<float>>& heard, const std::vector<double>& tones,
                         double expectedPpm, double rate, DirectionJudgement& into) {
  into.amplitudeSum.resize(tones.size(), 0.0);
  into.amplitudeCount.resize(tones.size(), 0);
  std::vector<double> pitches;
  for (size_t ch = 0; ch < tones.size() && ch < heard.size(); ++ch) {
    const auto& samples = heard[ch];
    for (size_t from = 0; from + kJudgeBlockFrames <= samples.size(); from += kJudgeBlockFrames) {
      const ToneFit fit = fitTone(samples, from, kJudgeBlockFrames, tones[ch] * (1 + expectedPpm / 1e6), rate);
      ++into.blocks;
      into.worstSnrDb = std::min(into.worstSnrDb, fit.snrDb);
      into.offToneMs += fit.snrDb >= kCleanSnrDb
                            ? 0.0
                            : double(std::max<size_t>(fit.windowsOff, 1)) * double(kJudgeWindowFrames) / rate * 1000;
      if (fit.snrDb < kCleanSnrDb) {
        into.uncleanChannelsByBlock[(into.judgedFrames + from) / kJudgeBlockFrames] += 1;
        continue;
      }
      ++into.clean;
      into.amplitudeSum[ch] += fit.amplitude;
      ++into.amplitudeCount[ch];
      pitches.push_back((fit.hz / tones[ch] - 1) * 1e6);
    }
  }
  if (!heard.empty()) into.judgedFrames += heard[0].size();
  if (pitches.empty()) {
    into.stretchPitchPpm.push_back(NAN);
    return;
  }
  std::nth_element(pitches.begin(), pitches.begin() + long(pitches.size() / 2), pitches.end());
  into.stretchPitchPpm.push_back(pitches[pitches.size() / 2]);
}

}  // namespace ardvex::test
