#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "ArdvexCore/native/RTFloatAudioBlock.h"

namespace ardvex {
namespace {

using native::RTFloatAudioBlock;

// Every channel valid, channel c frame i = value(c, i).
void fillBlock(RTFloatAudioBlock& block, const std::function<float(int64_t, int64_t)>& value) {
  for (int64_t c = 0; c < block.channelCount(); ++c) {
    block.channelValid()[c] = 1;
    for (int64_t i = 0; i < block.capacityFrames(); ++i) block.channelSamples(c)[i] = value(c, i);
  }
}

// Writes positions [start, start + count) of a timeline whose channel c,
// position p holds value(c, p).
PlayoutWriteResult writeTimeline(ContinuousPlayoutBuffer& buffer, int64_t start, int64_t count,
                                 const std::function<float(int64_t, int64_t)>& value) {
  RTFloatAudioBlock block(buffer.channelCount(), count);
  fillBlock(block, [&](int64_t c, int64_t i) { return value(c, start + i); });
  return buffer.writePositioned(start, count, buffer.channelCount(), block);
}

float positionValue(int64_t c, int64_t p) { return static_cast<float>(1000 * (c + 1) + p); }

// Reads `frames` single-channel frames at `step` and returns them.
std::vector<float> readMono(ContinuousPlayoutBuffer& buffer, int64_t frames, double step, int64_t* got = nullptr) {
  std::vector<float> out(static_cast<size_t>(frames), -1.0f);
  float* outputs[] = {out.data()};
  const int64_t n = buffer.read(outputs, 1, frames, step);
  if (got != nullptr) *got = n;
  return out;
}

// Moves the reader (and so readFrameWhole) to `position` on a buffer whose
// generation it has seen.
void moveReaderTo(ContinuousPlayoutBuffer& buffer, double position) {
  buffer.readerSyncGeneration();
  buffer.readerAdvance(position - buffer.readFrame());
}

TEST(ContinuousPlayoutBufferTest, AppendsAndFillsAGapWithSilence) {
  ContinuousPlayoutBuffer buffer(2, 64);
  EXPECT_EQ(writeTimeline(buffer, 0, 10, positionValue), (PlayoutWriteResult{10, 0, 0}));
  EXPECT_EQ(buffer.writeFrame(), 10);
  EXPECT_EQ(writeTimeline(buffer, 20, 5, positionValue), (PlayoutWriteResult{5, 10, 0}));
  EXPECT_EQ(buffer.writeFrame(), 25);
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), 10);
  EXPECT_EQ(buffer.diagRealWrittenFrames(), 15);

  std::vector<float> ch0(25), ch1(25);
  float* outputs[] = {ch0.data(), ch1.data()};
  ASSERT_EQ(buffer.read(outputs, 2, 25, 1.0), 25);
  for (int64_t p = 0; p < 25; ++p) {
    const bool gap = p >= 10 && p < 20;
    EXPECT_EQ(ch0[p], gap ? 0.0f : positionValue(0, p)) << p;
    EXPECT_EQ(ch1[p], gap ? 0.0f : positionValue(1, p)) << p;
  }
}

TEST(ContinuousPlayoutBufferTest, GapFillZeroesStaleSlotsOfEarlierLaps) {
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
  moveReaderTo(buffer, 50);
  // Gap 60..69 lands on slots 60..63 and 0..5, which still hold positions
  // 0..5 of the first lap.
  EXPECT_EQ(writeTimeline(buffer, 70, 10, positionValue), (PlayoutWriteResult{10, 10, 0}));
  int64_t got = 0;
  const auto out = readMono(buffer, 30, 1.0, &got);
  ASSERT_EQ(got, 30);
  for (int64_t p = 50; p < 80; ++p) {
    EXPECT_EQ(out[p - 50], p >= 60 && p < 70 ? 0.0f : positionValue(0, p)) << p;
  }
}

TEST(ContinuousPlayoutBufferTest, GapLongerThanTheRingCountsWholeButZeroesOneLap) {
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
  moveReaderTo(buffer, 1000);  // a reader that stepped far past the frontier
  EXPECT_EQ(writeTimeline(buffer, 500, 10, positionValue), (PlayoutWriteResult{10, 440, 0}));
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), 440);
  // The positions of one lap of slots (the capacity and the reader's
  // history) before 510, less what the write itself covers, are zero.
  const int64_t lap = 64 + ContinuousPlayoutBuffer::kReadHistory;
  std::vector<float> held(static_cast<size_t>(lap));
  buffer.copyPositions(0, 510 - lap, held.data(), lap);
  for (int64_t p = 510 - lap; p < 510; ++p) {
    EXPECT_EQ(held[static_cast<size_t>(p - (510 - lap))], p < 500 ? 0.0f : positionValue(0, p)) << p;
  }
}

TEST(ContinuousPlayoutBufferTest, AppendThatWouldOverrunTheReaderIsRefusedWhole) {
  ContinuousPlayoutBuffer buffer(1, 64);
  EXPECT_EQ(writeTimeline(buffer, 0, 64, positionValue), (PlayoutWriteResult{0, 0, 64}));
  EXPECT_EQ(writeTimeline(buffer, 10, 54, positionValue), (PlayoutWriteResult{0, 0, 54}));
  EXPECT_EQ(buffer.writeFrame(), 0);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 0);
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), 0);
  EXPECT_EQ(buffer.diagRealWrittenFrames(), 0);
  EXPECT_EQ(writeTimeline(buffer, 0, 63, positionValue), (PlayoutWriteResult{63, 0, 0}));
  EXPECT_EQ(buffer.writeFrame(), 63);
}

TEST(ContinuousPlayoutBufferTest, OverlappingWritesDropWhatIsTooLateToPlay) {
  constexpr int64_t kLate = ContinuousPlayoutBuffer::kLateMarginFrames;
  constexpr int64_t kWritten = 100 + kLate + 20;
  ContinuousPlayoutBuffer buffer(1, 256);
  ASSERT_EQ(writeTimeline(buffer, 0, kWritten, positionValue).written, kWritten);
  moveReaderTo(buffer, 100);
  ASSERT_EQ(buffer.readFrameWhole(), 100);

  const auto replacement = [](int64_t, int64_t p) { return -static_cast<float>(p); };
  // Positions before 100 + the late margin are too late; the two after are
  // rewritten.
  EXPECT_EQ(writeTimeline(buffer, 100, kLate + 2, replacement), (PlayoutWriteResult{2, 0, kLate}));
  EXPECT_EQ(buffer.writeFrame(), kWritten);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), kLate);
  // Ending at 105, nothing is late-enough to keep.
  EXPECT_EQ(writeTimeline(buffer, 100, 5, replacement), (PlayoutWriteResult{0, 0, 5}));
  EXPECT_EQ(buffer.diagLateDroppedFrames(), kLate + 5);
  // Overlapping and extending the frontier.
  EXPECT_EQ(writeTimeline(buffer, kWritten - 5, 10, replacement), (PlayoutWriteResult{10, 0, 0}));
  EXPECT_EQ(buffer.writeFrame(), kWritten + 5);

  int64_t got = 0;
  const auto out = readMono(buffer, kWritten + 5 - 100, 1.0, &got);
  ASSERT_EQ(got, kWritten + 5 - 100);
  for (int64_t p = 100; p < kWritten + 5; ++p) {
    const bool replaced = p == 100 + kLate || p == 101 + kLate || p >= kWritten - 5;
    EXPECT_EQ(out[p - 100], replaced ? -static_cast<float>(p) : positionValue(0, p)) << p;
  }
}

TEST(ContinuousPlayoutBufferTest, NegativePositionOrEmptyWriteChangesNothingButLateCount) {
  struct Case {
    int64_t start;
    int64_t count;
    PlayoutWriteResult expected;
    int64_t lateAfter;
  };
  const Case cases[] = {{-5, 10, {0, 0, 10}, 10}, {-1, 1, {0, 0, 1}, 1}, {0, 0, {0, 0, 0}, 0}, {5, -3, {0, 0, 0}, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.start << "+" << tc.count);
    ContinuousPlayoutBuffer buffer(1, 64);
    RTFloatAudioBlock block(1, 16);
    EXPECT_EQ(buffer.writePositioned(tc.start, tc.count, 1, block), tc.expected);
    EXPECT_EQ(buffer.diagLateDroppedFrames(), tc.lateAfter);
    EXPECT_EQ(buffer.writeFrame(), 0);
  }
}

// Regression: an overlapping write that reaches past the frontier was never
// checked against the ring's capacity, so it could wrap onto frames the
// reader had not played and hand it audio from a later position.
TEST(ContinuousPlayoutBufferTest, OverlappingWritePastCapacityIsRefusedWhole) {
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
  // Reader at 0; a write of 50 ..< 70 overlaps the frontier and would end 70
  // frames past the reader, wrapping onto slots 0..5.
  EXPECT_EQ(writeTimeline(buffer, 50, 20, positionValue), (PlayoutWriteResult{0, 0, 20}));
  EXPECT_EQ(buffer.writeFrame(), 60);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 0);
  EXPECT_EQ(buffer.diagRealWrittenFrames(), 60);

  int64_t got = 0;
  const auto out = readMono(buffer, 10, 1.0, &got);
  ASSERT_EQ(got, 10);
  for (int64_t p = 0; p < 10; ++p) EXPECT_EQ(out[p], positionValue(0, p)) << p;

  // Once the reader has moved on there is room, and the same write goes in.
  EXPECT_EQ(writeTimeline(buffer, 50, 20, positionValue), (PlayoutWriteResult{20, 0, 0}));
  EXPECT_EQ(buffer.writeFrame(), 70);
}

// Regression: with the reader within the late margin of the frontier, an
// overlapping write that extends the frontier starts writing beyond it. The
// positions between the old frontier and that first written frame were
// neither written nor cleared, and the reader played what a lap ago had left
// in their slots.
TEST(ContinuousPlayoutBufferTest, LateOverlapNearTheFrontierLeavesSilenceNotStaleAudio) {
  constexpr int64_t kLate = ContinuousPlayoutBuffer::kLateMarginFrames;
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
  moveReaderTo(buffer, 58);
  // Positions before 58 + the late margin are late; those from 60 on sit on
  // slots the first lap left holding its own positions.
  EXPECT_EQ(writeTimeline(buffer, 50, kLate + 30, positionValue), (PlayoutWriteResult{22, kLate - 2, kLate + 8}));
  EXPECT_EQ(buffer.writeFrame(), 80 + kLate);
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), kLate - 2);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), kLate + 8);

  int64_t got = 0;
  const auto out = readMono(buffer, 22 + kLate, 1.0, &got);
  ASSERT_EQ(got, 22 + kLate);
  for (int64_t p = 58; p < 80 + kLate; ++p) {
    EXPECT_EQ(out[p - 58], p >= 60 && p < 58 + kLate ? 0.0f : positionValue(0, p)) << p;
  }
}

// Regression: the room check measures from the reader's published position,
// which may lie beyond the frontier (a reader that stepped past it). A
// write, or a silence fill, could then span more than one lap of the ring,
// and its second run of slots ran past the end of the channel's storage.
// Position by position, such a write leaves the ring holding its last lap,
// which is what it must store.
TEST(ContinuousPlayoutBufferTest, WritesSpanningMoreThanOneLapKeepTheirLastLap) {
  const auto negated = [](int64_t, int64_t p) { return -static_cast<float>(p); };
  struct Case {
    const char* name;
    int64_t written;   // frames written at 0 first
    double readerAt;   // then the reader moves here
    int64_t start, count;
    PlayoutWriteResult expected;
    int64_t realFrom;                // positions realFrom ..< start + count hold the write
    int64_t silentFrom, silentEnd;  // and these are zero
  };
  // A lap of slots holds the capacity and the reader's history.
  constexpr int64_t kLap = 64 + ContinuousPlayoutBuffer::kReadHistory;
  constexpr int64_t kLate = ContinuousPlayoutBuffer::kLateMarginFrames;
  const Case cases[] = {
      // The reader stepped 4 past the frontier at 60; 67 frames end 63 past it.
      {"reader beyond the frontier", 60, 64, 60, 67, {67, 0, 0}, 127 - std::min<int64_t>(67, kLap), 0, 0},
      // 200 frames from the frontier fit in front of a reader at 1000.
      {"reader far beyond the frontier", 60, 1000, 60, 200, {200, 0, 0}, 260 - kLap, 0, 0},
      // Overlapping a frontier at 10: frames before 1000 + the late margin
      // are late, and 10 up to there become silence, far more than one lap
      // of it.
      {"late fill longer than the ring",
       10,
       1000,
       5,
       1050,
       {1055 - (1000 + kLate), 1000 + kLate - 10, 1000 + kLate - 5},
       1000 + kLate,
       1055 - kLap,
       1000 + kLate},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(2, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, tc.written, positionValue).written, tc.written);
    moveReaderTo(buffer, tc.readerAt);
    EXPECT_EQ(writeTimeline(buffer, tc.start, tc.count, negated), tc.expected);
    const int64_t end = tc.start + tc.count;
    EXPECT_EQ(buffer.writeFrame(), end);

    // The last lap of slots, position by position.
    std::vector<float> held(static_cast<size_t>(kLap));
    for (int64_t c = 0; c < 2; ++c) {
      buffer.copyPositions(c, end - kLap, held.data(), kLap);
      for (int64_t p = end - kLap; p < end; ++p) {
        SCOPED_TRACE(p);
        const float v = held[static_cast<size_t>(p - (end - kLap))];
        if (p >= tc.realFrom) {
          EXPECT_EQ(v, -static_cast<float>(p));
        } else if (p >= tc.silentFrom && p < tc.silentEnd) {
          EXPECT_EQ(v, 0.0f);
        }
      }
    }
  }
}

// Regression: after a reset, a reader that had not yet seen the new
// generation still published its old position (or published it again from a
// read that was under way), and the writer measured its room from there: at
// capacity 64 with the reader at 400, two 200-frame writes from 0 were
// accepted, and the next 256-frame read copied 256 frames out of a 64-slot
// channel. Until the reader has rewound, the writer counts it at 0.
TEST(ContinuousPlayoutBufferTest, NoWriteIsMeasuredFromAReaderPositionOfBeforeAReset) {
  const auto convertAll = [](ContinuousPlayoutBuffer& buffer) {
    buffer.convertContents(
        10, [](int64_t) { return true; },
        [](int64_t, const float* in, int64_t count, float* out, int64_t capacity) {
          const int64_t n = std::min(count, capacity);
          std::copy(in, in + n, out);
          return n;
        });
  };
  struct Case {
    const char* name;
    std::function<void(ContinuousPlayoutBuffer&)> resetWhileReaderAt400;
  };
  const Case cases[] = {
      {"reset, reader not yet rewound",
       [](ContinuousPlayoutBuffer& buffer) {
         moveReaderTo(buffer, 400);
         buffer.reset();
       }},
      // The reader checked the generation, then the reset came, then its
      // read finished and published where it had got to.
      {"reset during a read",
       [](ContinuousPlayoutBuffer& buffer) {
         moveReaderTo(buffer, 399);
         buffer.reset();
         buffer.readerAdvance(1);
       }},
      {"conversion during a read",
       [&](ContinuousPlayoutBuffer& buffer) {
         moveReaderTo(buffer, 0);
         convertAll(buffer);
         buffer.readerAdvance(400);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(1, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
    tc.resetWhileReaderAt400(buffer);
    ASSERT_EQ(buffer.readFrameWhole(), 400);
    const int64_t frontier = buffer.writeFrame();

    EXPECT_EQ(writeTimeline(buffer, frontier, 200, positionValue), (PlayoutWriteResult{0, 0, 200}));
    EXPECT_EQ(writeTimeline(buffer, frontier + 200, 200, positionValue), (PlayoutWriteResult{0, 0, 200}));
    EXPECT_EQ(buffer.writeFrame(), frontier);
    EXPECT_EQ(buffer.bufferedFrames(), frontier);
    // A chunk of 256 frames, four times the ring: under AddressSanitizer this
    // read was the heap overflow.
    int64_t got = -1;
    readMono(buffer, 256, 1.0, &got);
    EXPECT_EQ(got, frontier);

    // Rewound and caught up, the reader is measured from again: the ring
    // takes 63 frames in front of it, and no more.
    EXPECT_EQ(writeTimeline(buffer, frontier, 63, positionValue), (PlayoutWriteResult{63, 0, 0}));
    EXPECT_EQ(writeTimeline(buffer, frontier + 63, 1, positionValue), (PlayoutWriteResult{0, 0, 1}));
  }
}

// A reader may ask for chunks larger than the ring; every frame it gets is
// the timeline's, whatever the ring's size.
TEST(ContinuousPlayoutBufferTest, ReadsLargerThanTheRingStayWithinItsStorage) {
  for (const int64_t capacity : {64, 65, 100, 255, 256, 257}) {
    for (const double step : {1.0, 0.96, 1.04}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << " step " << step);
      ContinuousPlayoutBuffer buffer(1, capacity);
      int64_t next = 0;
      std::vector<float> received;
      for (int round = 0; round < 12; ++round) {
        const int64_t count = capacity - 1 - buffer.bufferedFrames();
        ASSERT_EQ(writeTimeline(buffer, next, count, positionValue).written, count);
        next += count;
        int64_t got = 0;
        const auto out = readMono(buffer, 300, step, &got);
        received.insert(received.end(), out.begin(), out.begin() + got);
      }
      ASSERT_GT(received.size(), static_cast<size_t>(capacity));
      for (size_t i = 0; i < received.size(); ++i) {
        const double position = static_cast<double>(i) * step;
        if (step == 1.0) {
          ASSERT_EQ(received[i], positionValue(0, static_cast<int64_t>(position))) << i;
        } else if (position >= ContinuousPlayoutBuffer::kReadHistory) {
          // Read through the filter, past the ramp's start at position 0:
          // the ramp, to a part in ten thousand.
          ASSERT_NEAR(received[i], 1000.0 + position, 0.2) << i;
        }
      }
    }
  }
}

TEST(ContinuousPlayoutBufferTest, ChannelsWithoutValidSourceAreWrittenAsSilence) {
  constexpr int64_t kAt = ContinuousPlayoutBuffer::kLateMarginFrames + 10;  // rewritten from here, in time
  ContinuousPlayoutBuffer buffer(4, 256);
  ASSERT_EQ(writeTimeline(buffer, 0, kAt + 30, positionValue).written, kAt + 30);
  // Block of 3 channels: channel 1 invalid, channel 2 valid but beyond the
  // source channel count, channel 3 missing from the block. The block holds
  // 15 frames for a 20-frame write: the last 5 have no source either.
  RTFloatAudioBlock block(3, 15);
  fillBlock(block, [](int64_t c, int64_t i) { return static_cast<float>(-(c * 100 + i) - 1); });
  block.channelValid()[1] = 0;
  EXPECT_EQ(buffer.writePositioned(kAt, 20, 2, block), (PlayoutWriteResult{20, 0, 0}));

  constexpr int64_t kRead = kAt + 30;
  std::vector<std::vector<float>> out(5, std::vector<float>(kRead));
  float* outputs[] = {out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data()};
  ASSERT_EQ(buffer.read(outputs, 5, kRead, 1.0), kRead);
  for (int64_t p = 0; p < kRead; ++p) {
    SCOPED_TRACE(p);
    const bool rewritten = p >= kAt && p < kAt + 20;
    const bool fromBlock = p >= kAt && p < kAt + 15;
    EXPECT_EQ(out[0][p], fromBlock ? -static_cast<float>(p - kAt) - 1 : rewritten ? 0.0f : positionValue(0, p));
    for (int64_t c = 1; c < 4; ++c) EXPECT_EQ(out[c][p], rewritten ? 0.0f : positionValue(c, p));
    EXPECT_EQ(out[4][p], 0.0f);  // output channel beyond the ring
  }
}

// The best-fitting sine of `omega` (radians a frame) to y[first ..< end]:
// its amplitude, and the RMS of what it leaves.
struct BlockFit {
  double amplitude;
  double residual;
};
BlockFit fitBlock(const std::vector<float>& y, size_t first, size_t end, double omega) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t n = first; n < end; ++n) {
    const double sn = std::sin(omega * static_cast<double>(n)), cn = std::cos(omega * static_cast<double>(n));
    ss += sn * sn, sc += sn * cn, cc += cn * cn, ys += y[n] * sn, yc += y[n] * cn;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double residual = 0;
  for (size_t n = first; n < end; ++n) {
    const double e = y[n] - (a * std::sin(omega * static_cast<double>(n)) + b * std::cos(omega * static_cast<double>(n)));
    residual += e * e;
  }
  return {std::hypot(a, b), std::sqrt(residual / static_cast<double>(end - first))};
}

// What a listener hears of a reader that runs at a drift from the writer:
// tones across the band, read from a whole position at the writer's rate
// (a copy) and then at the drift (through the filter). Each 100 ms block of
// the drifting read is fitted with its own sine, as a listener's meter
// would: its noise and distortion at least the case's bound below it, its
// level within 0.05 dB of the tone's. No frame of the whole read, the join
// included, strays from the tone by more than the filter's ripple and noise
// allow. The bounds are the filter's at a 48 kHz playback rate (18 kHz
// 96.8 dB, 20 kHz 94.9 dB) and at 44.1 kHz (18 kHz 95.4 dB), less a few
// dB; a cubic through four samples kept 18 kHz at 20 dB.
TEST(ContinuousPlayoutBufferTest, TonesAcrossTheBandComeThroughADriftingReadClean) {
  struct Case {
    double rate;
    double frequency;
    double step;
    double minimumSnrDb;
  };
  const Case cases[] = {
      {48000, 997, 1.0001, 100},     {48000, 4999, 1.0001, 100},  {48000, 9973, 1.0001, 100},
      {48000, 14983, 1.0001, 90},    {48000, 17987, 1.0001, 90},  {48000, 19997, 1.0001, 90},
      {48000, 17987, 0.9997, 90},    {48000, 9973, 1.000001, 100}, {44100, 9973, 1.0003, 100},
      {44100, 14983, 1.0003, 90},    {44100, 17987, 0.9999, 90},
  };
  constexpr int64_t kCopied = 2000;
  constexpr int64_t kBlock = 4800;
  constexpr int64_t kDrifting = 5 * kBlock;
  constexpr double kAmplitude = 0.5;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.frequency) + " Hz at " + std::to_string(tc.rate) + ", step " +
                 std::to_string(tc.step));
    const auto tone = [&](double position) {
      return kAmplitude * std::sin(2.0 * std::numbers::pi * tc.frequency * position / tc.rate + 0.4);
    };
    ContinuousPlayoutBuffer buffer(1, 1 << 16);
    ASSERT_EQ(writeTimeline(buffer, 0, 30000, [&](int64_t, int64_t p) { return static_cast<float>(tone(p)); }).written,
              30000);
    moveReaderTo(buffer, 100);
    int64_t got = 0;
    const std::vector<float> copied = readMono(buffer, kCopied, 1.0, &got);
    ASSERT_EQ(got, kCopied);
    const std::vector<float> drifting = readMono(buffer, kDrifting, tc.step, &got);
    ASSERT_EQ(got, kDrifting);
    EXPECT_DOUBLE_EQ(buffer.readFrame(), 100.0 + kCopied + static_cast<double>(kDrifting) * tc.step);

    // The copy is the tone as written, bit for bit.
    for (int64_t k = 0; k < kCopied; ++k) ASSERT_EQ(copied[static_cast<size_t>(k)], static_cast<float>(tone(100 + k)));
    const double omega = 2.0 * std::numbers::pi * tc.frequency * tc.step / tc.rate;
    for (int64_t b = 0; b < kDrifting / kBlock; ++b) {
      SCOPED_TRACE(b);
      const BlockFit fit = fitBlock(drifting, static_cast<size_t>(b * kBlock), static_cast<size_t>((b + 1) * kBlock),
                                    omega);
      EXPECT_GE(20.0 * std::log10(fit.amplitude / std::numbers::sqrt2 / fit.residual), tc.minimumSnrDb);
      EXPECT_NEAR(20.0 * std::log10(fit.amplitude / kAmplitude), 0.0, 0.05);
    }
    double worst = 0;
    for (int64_t k = 0; k < kDrifting; ++k) {
      const double ideal = tone(100.0 + kCopied + static_cast<double>(k) * tc.step);
      worst = std::max(worst, std::abs(drifting[static_cast<size_t>(k)] - ideal));
    }
    EXPECT_LT(20.0 * std::log10(worst / kAmplitude), -70.0);
  }
}

// A ring that holds a stream at its own rate, read for an output at
// another: one filter made for the ratio of the two converts the rate and
// follows the drift on top of it. Every 100 ms block of the output keeps the
// bounds of a drifting read at one rate (100 dB to 10 kHz, 90 dB above,
// level within 0.05 dB), and the reader's position moves by exactly the
// ring frames the steps took: the timeline the drift law reads back. (20
// kHz of a 44.1 kHz stream reads 88 dB, as it does at one rate: the
// filter's phase steps, not the ratio, set that floor.)
TEST(ContinuousPlayoutBufferTest, TonesComeThroughARingReadAtAnotherRateClean) {
  struct Case {
    double ringRate;
    double outputRate;
    double frequency;
    double drift;
    double minimumSnrDb;
  };
  const Case cases[] = {
      {48000, 44100, 997, 1.0, 100},      {48000, 44100, 4999, 1.0003, 100},  {48000, 44100, 9973, 0.9997, 100},
      {48000, 44100, 14983, 1.0001, 90},  {48000, 44100, 17987, 1.001, 90},   {48000, 44100, 19997, 0.999, 90},
      {44100, 48000, 997, 1.0, 100},      {44100, 48000, 9973, 1.0003, 100},  {44100, 48000, 17987, 0.9997, 90},
      {44100, 48000, 14983, 1.001, 90},
  };
  constexpr int64_t kBlockSeconds10 = 10;  // blocks of 1/10 s
  constexpr double kAmplitude = 0.5;
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.frequency) + " Hz, " + std::to_string(tc.ringRate) + " read at " +
                 std::to_string(tc.outputRate) + ", drift " + std::to_string(tc.drift));
    const auto tone = [&](double position) {
      return kAmplitude * std::sin(2.0 * std::numbers::pi * tc.frequency * position / tc.ringRate + 0.4);
    };
    ContinuousPlayoutBuffer buffer(1, 1 << 16);
    auto filter = std::make_unique<native::BandLimitedReader>(1, tc.ringRate / tc.outputRate);
    ASSERT_TRUE(buffer.offerReadFilter(filter));
    EXPECT_EQ(buffer.offeredNominalStep(), tc.ringRate / tc.outputRate);
    ASSERT_EQ(writeTimeline(buffer, 0, 40000, [&](int64_t, int64_t p) { return static_cast<float>(tone(p)); }).written,
              40000);
    moveReaderTo(buffer, 100);
    const auto block = static_cast<int64_t>(tc.outputRate) / kBlockSeconds10;
    const int64_t frames = 3 * block;
    int64_t got = 0;
    const std::vector<float> out = readMono(buffer, frames, tc.drift, &got);
    ASSERT_EQ(got, frames);
    const double step = tc.drift * tc.ringRate / tc.outputRate;
    EXPECT_NEAR(buffer.readFrame(), 100.0 + static_cast<double>(frames) * step, 1e-6);
    const double omega = 2.0 * std::numbers::pi * tc.frequency * step / tc.ringRate;
    for (int64_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      const BlockFit fit =
          fitBlock(out, static_cast<size_t>(b * block), static_cast<size_t>((b + 1) * block), omega);
      EXPECT_GE(20.0 * std::log10(fit.amplitude / std::numbers::sqrt2 / fit.residual), tc.minimumSnrDb);
      EXPECT_NEAR(20.0 * std::log10(fit.amplitude / kAmplitude), 0.0, 0.05);
    }
  }
}

// A filter offered for another ratio is taken up by the reader before its
// next read; a second offer waits until then. The writer counts as late
// what the longer filter may hold from the moment it is offered.
TEST(ContinuousPlayoutBufferTest, AnOfferedFilterIsTakenUpAtTheNextRead) {
  ContinuousPlayoutBuffer buffer(2, 4096);
  EXPECT_EQ(buffer.readNominalStep(), 1.0);
  EXPECT_EQ(buffer.lateMarginFrames(), ContinuousPlayoutBuffer::kLateMarginFrames);
  auto down = std::make_unique<native::BandLimitedReader>(2, 48000.0 / 44100.0);
  const int64_t half = down->halfLength();
  EXPECT_GT(half, native::BandLimitedReader::kHalfLength);
  ASSERT_TRUE(buffer.offerReadFilter(down));
  EXPECT_EQ(down, nullptr);
  EXPECT_EQ(buffer.lateMarginFrames(), ContinuousPlayoutBuffer::kLateMarginFrames + half -
                                           ContinuousPlayoutBuffer::kReadLookahead);
  auto up = std::make_unique<native::BandLimitedReader>(2, 44100.0 / 48000.0);
  EXPECT_FALSE(buffer.offerReadFilter(up));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(buffer.readNominalStep(), 1.0);

  writeTimeline(buffer, 0, 1000, [](int64_t c, int64_t p) { return positionValue(c, p); });
  readMono(buffer, 16, 1.0);
  EXPECT_EQ(buffer.readNominalStep(), 48000.0 / 44100.0);
  // The step of one is a factor on the nominal step: the position moved by
  // that many ring frames.
  EXPECT_NEAR(buffer.readFrame(), 16 * 48000.0 / 44100.0, 1e-9);
  ASSERT_TRUE(buffer.offerReadFilter(up));
  readMono(buffer, 16, 1.0);
  EXPECT_EQ(buffer.readNominalStep(), 44100.0 / 48000.0);
  // The margin never shrinks: a filter offered earlier may still be read.
  EXPECT_EQ(buffer.lateMarginFrames(), ContinuousPlayoutBuffer::kLateMarginFrames + half -
                                           ContinuousPlayoutBuffer::kReadLookahead);
}

TEST(ContinuousPlayoutBufferTest, ReadStopsAtTheFirstUnreadableFrameAndFillsSilence) {
  const auto ramp = [](int64_t, int64_t p) { return static_cast<float>(p); };
  ContinuousPlayoutBuffer buffer(1, 256);
  ASSERT_EQ(writeTimeline(buffer, 0, 10, ramp).written, 10);

  // At the writer's rate from a whole position each frame needs only
  // itself: all 10 are readable, copied as written.
  int64_t got = 0;
  auto out = readMono(buffer, 12, 1.0, &got);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(out[9], 9.0f);
  EXPECT_EQ(out[10], 0.0f);
  EXPECT_EQ(out[11], 0.0f);
  EXPECT_EQ(buffer.readFrame(), 10.0);
  EXPECT_EQ(buffer.readFrameWhole(), 10);

  // Between two frames the filter needs kReadLookahead frames after each
  // position's whole frame: of 1.5, 2.5 ... those up to 100 - 1 - lookahead.
  constexpr int64_t kLookahead = ContinuousPlayoutBuffer::kReadLookahead;
  ContinuousPlayoutBuffer fractional(1, 256);
  ASSERT_EQ(writeTimeline(fractional, 0, 100, ramp).written, 100);
  moveReaderTo(fractional, 40.5);
  out = readMono(fractional, 100, 1.0, &got);
  EXPECT_EQ(got, 100 - kLookahead - 40);
  // A ramp is not band-limited at its ends, but inside it the filter keeps
  // it to a part in ten thousand.
  for (int64_t i = 0; i < got; ++i) EXPECT_NEAR(out[i], 40.5 + static_cast<double>(i), 0.01) << i;
  EXPECT_EQ(out[got], 0.0f);
  EXPECT_EQ(fractional.readFrame(), 40.5 + static_cast<double>(got));
  EXPECT_EQ(fractional.readFrameWhole(), 40 + got);

  // A faster reader covers more timeline per output frame, up to the
  // fastest step the filter takes.
  for (const double step : {1.04, ContinuousPlayoutBuffer::kMaxStep, 1.5}) {
    SCOPED_TRACE(step);
    const double taken = std::min(step, ContinuousPlayoutBuffer::kMaxStep);
    ContinuousPlayoutBuffer faster(1, 256);
    ASSERT_EQ(writeTimeline(faster, 0, 120, ramp).written, 120);
    moveReaderTo(faster, 40);
    out = readMono(faster, 20, step, &got);
    ASSERT_EQ(got, 20);
    for (int64_t i = 0; i < 20; ++i) EXPECT_NEAR(out[i], 40.0 + taken * static_cast<double>(i), 0.01) << i;
    EXPECT_DOUBLE_EQ(faster.readFrame(), 40.0 + 20.0 * taken);
  }
}

// The reader's output must not depend on how it is cut into runs, nor on
// which other channels a run reads: a channel's filter restarted from the
// ring's history gives what one that never stopped gives. Each case reads
// the same frames in runs of the full length, of 37 and of 1 frame, and
// channel 9 (in another group than 0) alone, with all three, and joining
// the reads halfway.
TEST(ContinuousPlayoutBufferTest, RunsReadTheSameWhateverTheirLengthAndChannels) {
  struct Case {
    const char* name;
    double start;
    int64_t written;  // frames written from position 0
    int64_t frames;
    double step;      // 0: a reader that never advances
  };
  const Case cases[] = {
      {"writer's rate", 85.0, 600, 400, 1.0},
      {"fast drift", 85.25, 600, 400, 1.003},
      {"slow drift", 85.75, 600, 400, 0.997},
      {"whole frames at a drift", 80.0, 600, 300, 1.0001},
      {"the fastest step", 80.0, 800, 300, ContinuousPlayoutBuffer::kMaxStep},
      {"the slowest step", 80.5, 800, 300, ContinuousPlayoutBuffer::kMinStep},
      {"fractional run meets the frontier", 2.5, 120, 256, 1.0},
      {"whole run meets the frontier", 2.0, 40, 128, 1.0},
      {"nothing readable", 2.5, 20, 16, 1.0},
      {"wraps the ring", 100.5, 900, 700, 1.0001},
      {"still reader", 7.5, 200, 32, 0.0},
  };
  const std::vector<int64_t> kChannels = {0, 1, 9};
  const auto value = [](int64_t c, int64_t p) {
    return std::sin(0.37f * static_cast<float>(p) + static_cast<float>(c)) * (p % 41 == 0 ? -0.5f : 0.5f);
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reads `tc.frames` of `channels` in runs of `runLength`, channel
    // `joining` only from the first run that starts halfway or later;
    // returns every channel's frames, the readable count, the end position
    // and where the joining channel joined.
    const auto readAll = [&](int64_t runLength, const std::vector<int64_t>& channels, int64_t joining) {
      ContinuousPlayoutBuffer b(10, 512);
      int64_t at = 0;
      while (at < tc.written) {
        const int64_t chunk = std::min<int64_t>(64, tc.written - at);
        moveReaderTo(b, static_cast<double>(std::max<int64_t>(at + chunk - 400, 0)));
        EXPECT_EQ(writeTimeline(b, at, chunk, value).written, chunk);
        at += chunk;
      }
      moveReaderTo(b, tc.start);
      std::vector<std::vector<float>> out(10, std::vector<float>(static_cast<size_t>(tc.frames), -9.0f));
      int64_t done = 0;
      int64_t joined = -1;
      ContinuousPlayoutBuffer::SteppedRun run;
      while (done < tc.frames) {
        ContinuousPlayoutBuffer::ReadChannels mask;
        for (const int64_t c : channels) {
          if (c != joining || done >= tc.frames / 2) mask.set(static_cast<size_t>(c));
        }
        if (joined < 0 && joining >= 0 && mask[static_cast<size_t>(joining)]) joined = done;
        b.readerPlanSteps(run, std::min(runLength, tc.frames - done), tc.step, mask);
        for (const int64_t c : channels) {
          if (mask[static_cast<size_t>(c)]) b.readerReadPlanned(c, run, out[static_cast<size_t>(c)].data() + done);
        }
        b.readerFinishSteps(run);
        done += run.readable;
        if (run.readable < run.frames) break;
      }
      return std::make_tuple(out, done, b.readFrame(), joined);
    };
    const auto [reference, readable, end, unused] = readAll(256, kChannels, -1);
    for (const auto& [runLength, channels, joining] :
         {std::tuple{int64_t{37}, kChannels, int64_t{-1}}, std::tuple{int64_t{1}, kChannels, int64_t{-1}},
          std::tuple{int64_t{256}, std::vector<int64_t>{9}, int64_t{-1}},
          std::tuple{int64_t{37}, kChannels, int64_t{9}}}) {
      SCOPED_TRACE(std::to_string(runLength) + " frames a run, " + std::to_string(channels.size()) +
                   " channels, joining " + std::to_string(joining));
      const auto [got, count, position, joined] = readAll(runLength, channels, joining);
      EXPECT_EQ(count, readable);
      EXPECT_EQ(position, end);
      for (const int64_t c : channels) {
        const int64_t from = c == joining ? (joined < 0 ? readable : joined) : 0;
        for (int64_t f = from; f < readable; ++f) {
          ASSERT_EQ(got[static_cast<size_t>(c)][static_cast<size_t>(f)],
                    reference[static_cast<size_t>(c)][static_cast<size_t>(f)])
              << "channel " << c << " frame " << f;
        }
      }
    }
  }
}

TEST(ContinuousPlayoutBufferTest, ResetStartsANewGenerationThatRewindsTheReader) {
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 50, positionValue).written, 50);
  ASSERT_EQ(writeTimeline(buffer, 55, 1, positionValue).silenceFilled, 5);
  ASSERT_EQ(writeTimeline(buffer, -4, 4, positionValue).lateDropped, 4);
  moveReaderTo(buffer, 37.5);
  ASSERT_EQ(buffer.readFrameWhole(), 37);
  const uint64_t generation = buffer.resetGeneration();

  buffer.reset();
  EXPECT_EQ(buffer.resetGeneration(), generation + 1);
  EXPECT_EQ(buffer.writeFrame(), 0);
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), 0);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 0);
  EXPECT_EQ(buffer.diagRealWrittenFrames(), 0);
  EXPECT_EQ(buffer.readFrameWhole(), 37);  // until the reader notices
  EXPECT_EQ(buffer.readFrame(), 37.5);

  buffer.readerSyncGeneration();
  EXPECT_EQ(buffer.readFrame(), 0.0);
  EXPECT_EQ(buffer.readFrameWhole(), 0);
  // Nothing of the new generation is written: nothing is readable.
  int64_t got = -1;
  (void)readMono(buffer, 4, 1.0, &got);
  EXPECT_EQ(got, 0);

  // Seen once, the same generation does not rewind again.
  ASSERT_EQ(writeTimeline(buffer, 0, 10, positionValue).written, 10);
  buffer.readerAdvance(4);
  buffer.readerSyncGeneration();
  EXPECT_EQ(buffer.readFrame(), 4.0);
}

TEST(ContinuousPlayoutBufferTest, SkipRequestsKeepTheLookaheadAndDiscardTheRest) {
  struct Case {
    const char* name;
    double readFrom;
    int64_t requested;
    double expectedReadFrame;
  };
  // 20 frames written.
  const Case cases[] = {
      {"100 with 10 readable skips 8", 10.0, 100, 18.0},
      {"small request is taken whole", 10.0, 3, 13.0},
      {"fraction is dropped with the skip", 10.5, 3, 13.0},
      {"nothing beyond the lookahead", 18.0, 5, 18.0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(1, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, 20, positionValue).written, 20);
    moveReaderTo(buffer, tc.readFrom);
    buffer.requestDrop(tc.requested);
    EXPECT_EQ(buffer.pendingDropFrames(), tc.requested);
    buffer.readerApplyPendingDrop();
    EXPECT_EQ(buffer.readFrame(), tc.expectedReadFrame);
    EXPECT_EQ(buffer.readFrameWhole(), static_cast<int64_t>(tc.expectedReadFrame));
    EXPECT_EQ(buffer.pendingDropFrames(), 0);
  }
}

// A splice moves the reader's course while it plays: every channel cut at
// the same frame and crossfaded, at a copying step and through the filter,
// a skip and a repeat, one longer than the ring holds ahead (made in
// turns). Channel c holds (c + 1) times one tone, so channels out of step
// by a frame anywhere no longer scale; a step between two samples beyond
// twice the tone's own is a click.
TEST(ContinuousPlayoutBufferTest, SplicesCrossfadeEveryChannelAtOneFrame) {
  struct Case {
    const char* name;
    int64_t jump;
    double step;
  };
  const Case cases[] = {
      {"skip at the writer's rate", 480, 1.0},
      {"repeat at the writer's rate", -480, 1.0},
      {"skip through the filter", 480, 1.0002},
      {"repeat through the filter", -480, 0.9998},
      {"repeat longer than what is ahead", -3000, 1.0},
  };
  constexpr int64_t kChannels = 3;
  constexpr int64_t kAhead = 1000;
  constexpr int64_t kFade = 240;
  constexpr double kOmega = 2 * std::numbers::pi * 440.0 / 48000;
  const auto tone = [&](int64_t c, int64_t p) {
    return static_cast<float>(0.2 * static_cast<double>(c + 1) * std::sin(kOmega * static_cast<double>(p)));
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(kChannels, 16384);
    int64_t written = 0;
    std::vector<std::vector<float>> played(kChannels);
    const auto play = [&](int64_t frames) {
      for (int64_t done = 0; done < frames; done += 128) {
        while (written - buffer.readFrameWhole() < kAhead) {
          ASSERT_EQ(writeTimeline(buffer, written, 120, tone).written, 120);
          written += 120;
        }
        std::vector<std::vector<float>> out(kChannels, std::vector<float>(128));
        float* outputs[] = {out[0].data(), out[1].data(), out[2].data()};
        ASSERT_EQ(buffer.read(outputs, kChannels, 128, tc.step), 128);
        for (int64_t c = 0; c < kChannels; ++c) played[c].insert(played[c].end(), out[c].begin(), out[c].end());
      }
    };
    play(4096);
    const double before = buffer.readFrame();
    buffer.requestSplice(tc.jump, kFade);
    play(8192);
    EXPECT_EQ(buffer.diagSkippedFrames(), std::max<int64_t>(tc.jump, 0));
    EXPECT_EQ(buffer.diagRepeatedFrames(), std::max<int64_t>(-tc.jump, 0));
    EXPECT_EQ(buffer.courseFrame(), buffer.readFrame());
    EXPECT_NEAR(buffer.readFrame(), before + 8192 * tc.step + static_cast<double>(tc.jump), 1e-6);

    double worstAlign = 0, ownStep = 0, worstStep = 0;
    for (size_t i = 1; i < played[0].size(); ++i) {
      for (int64_t c = 1; c < kChannels; ++c) {
        worstAlign = std::max(worstAlign, static_cast<double>(std::abs(played[c][i] - static_cast<float>(c + 1) * played[0][i])));
      }
      const double step = std::abs(played[0][i] - played[0][i - 1]);
      (i < 4096 ? ownStep : worstStep) = std::max(i < 4096 ? ownStep : worstStep, step);
    }
    EXPECT_LE(worstAlign, 1e-5);
    EXPECT_LE(worstStep, 2 * ownStep);
  }
}

TEST(ContinuousPlayoutBufferTest, TrimRequestAsksForTheExcessOverTheTarget) {
  ContinuousPlayoutBuffer buffer(1, 256);
  ASSERT_EQ(writeTimeline(buffer, 0, 70, positionValue).written, 70);
  moveReaderTo(buffer, 20);
  EXPECT_EQ(buffer.bufferedFrames(), 50);
  EXPECT_EQ(buffer.requestTrimToTarget(50), 0);
  EXPECT_EQ(buffer.requestTrimToTarget(60), 0);
  EXPECT_EQ(buffer.requestTrimToTarget(20), 30);
  EXPECT_EQ(buffer.pendingDropFrames(), 30);

  int64_t got = 0;
  const auto out = readMono(buffer, 1, 1.0, &got);  // the read consumes the request first
  ASSERT_EQ(got, 1);
  EXPECT_EQ(out[0], positionValue(0, 50));
  EXPECT_EQ(buffer.bufferedFrames(), 19);
}

TEST(ContinuousPlayoutBufferTest, ConvertContentsRewritesUnreadAudioFromPositionZero) {
  ContinuousPlayoutBuffer buffer(3, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 40, positionValue).written, 40);
  moveReaderTo(buffer, 30);
  const uint64_t generation = buffer.resetGeneration();

  // Channel 0 repeats every frame (a 2x rate change), channel 1 is dropped,
  // channel 2 keeps only its first 7 frames; 10 unread frames each.
  std::vector<std::vector<float>> inputs(3);
  buffer.convertContents(
      100, [](int64_t c) { return c != 1; },
      [&](int64_t c, const float* in, int64_t count, float* out, int64_t capacity) -> int64_t {
        EXPECT_EQ(capacity, 63);  // min(capacity - 1, 100)
        inputs[c].assign(in, in + count);
        if (c == 2) {
          std::copy(in, in + 7, out);
          return 7;
        }
        for (int64_t i = 0; i < count; ++i) out[2 * i] = out[2 * i + 1] = in[i];
        return 2 * count;
      });

  EXPECT_EQ(buffer.resetGeneration(), generation + 1);
  EXPECT_EQ(buffer.writeFrame(), 7);  // the fewest any kept channel produced
  EXPECT_EQ(buffer.readFrameWhole(), 0);
  ASSERT_EQ(inputs[0].size(), 10u);
  EXPECT_TRUE(inputs[1].empty());
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(inputs[0][i], positionValue(0, 30 + i));

  std::vector<std::vector<float>> out(3, std::vector<float>(7));
  float* outputs[] = {out[0].data(), out[1].data(), out[2].data()};
  ASSERT_EQ(buffer.read(outputs, 3, 7, 1.0), 7);
  for (int64_t i = 0; i < 7; ++i) {
    EXPECT_EQ(out[0][i], positionValue(0, 30 + i / 2)) << i;
    EXPECT_EQ(out[1][i], 0.0f) << i;
    EXPECT_EQ(out[2][i], positionValue(2, 30 + i)) << i;
  }
}

TEST(ContinuousPlayoutBufferTest, ConvertContentsClampsWhatTheConverterClaims) {
  struct Case {
    int64_t claimed;
    int64_t expectedFrontier;
  };
  for (const Case& tc : {Case{1000, 20}, Case{-4, 0}, Case{12, 12}}) {
    SCOPED_TRACE(tc.claimed);
    ContinuousPlayoutBuffer buffer(1, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, 30, positionValue).written, 30);
    buffer.convertContents(
        20, [](int64_t) { return true; },
        [&](int64_t, const float*, int64_t, float* out, int64_t capacity) {
          std::fill(out, out + capacity, 1.0f);
          return tc.claimed;
        });
    EXPECT_EQ(buffer.writeFrame(), tc.expectedFrontier);
  }
}

TEST(ContinuousPlayoutBufferTest, ConvertContentsWithNothingToConvertIsAReset) {
  struct Case {
    const char* name;
    int64_t readTo;
    int64_t maxOutput;
  };
  for (const Case& tc : {Case{"nothing unread", 30, 100}, Case{"no output room", 10, 0}}) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(1, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, 30, positionValue).written, 30);
    moveReaderTo(buffer, static_cast<double>(tc.readTo));
    bool called = false;
    buffer.convertContents(
        tc.maxOutput, [](int64_t) { return true; },
        [&](int64_t, const float*, int64_t, float*, int64_t) -> int64_t {
          called = true;
          return 0;
        });
    EXPECT_FALSE(called);
    EXPECT_EQ(buffer.writeFrame(), 0);
    EXPECT_EQ(buffer.diagRealWrittenFrames(), 0);
    EXPECT_EQ(buffer.resetGeneration(), 1u);
    EXPECT_EQ(buffer.readFrameWhole(), tc.readTo);  // a reset leaves it to the reader
  }
}

// Deterministic timeline for the two-thread test; every ninth block of 128
// frames is a gap.
float streamValue(int64_t channel, int64_t p) {
  if (p < 0 || (p / 128) % 9 == 4) return 0.0f;
  return std::sin(0.21f * static_cast<float>(p) + 1.7f * static_cast<float>(channel)) * 0.7f;
}

// A producer thread writes positioned blocks (appends, gaps, late
// re-sends and overlapping extensions, retrying whatever the ring refuses)
// while a consumer thread reads at changing speeds, so through whole and
// fractional positions, copied and filtered. Afterwards the same reads
// (speeds and counts) are replayed single-threaded over the timeline as it
// must have been read, with silence where the producer was told its frames
// came too late: every sample must match bit for bit. The check holds for
// any interleaving; under ThreadSanitizer the test also proves that the
// ring has no data race.
TEST(ContinuousPlayoutBufferTest, ProducerAndConsumerThreadsKeepTheTimelineIntact) {
  constexpr int64_t kChannels = 2;
  constexpr int64_t kBlockFrames = 128;
  constexpr int64_t kBlocks = 1500;
  constexpr int64_t kEnd = kBlocks * kBlockFrames;
  ContinuousPlayoutBuffer buffer(kChannels, 512);

  // Positions that a write reported as silenced: [first, end) ranges.
  std::vector<std::pair<int64_t, int64_t>> silenced;
  std::thread producer([&buffer, &silenced] {
    RTFloatAudioBlock block(kChannels, 2 * kBlockFrames);
    const auto writeRange = [&](int64_t start, int64_t count) {
      fillBlock(block, [&](int64_t c, int64_t i) { return streamValue(c, start + i); });
      for (;;) {
        const PlayoutWriteResult result = buffer.writePositioned(start, count, kChannels, block);
        if (result.silenceFilled > 0) {
          // Silence ends where the written frames begin, after the dropped ones.
          const int64_t firstWritten = start + result.lateDropped;
          silenced.emplace_back(firstWritten - result.silenceFilled, firstWritten);
        }
        if (result.written > 0 || buffer.writeFrame() >= start + count) return;
        std::this_thread::yield();
      }
    };
    for (int64_t k = 0; k < kBlocks; ++k) {
      const int64_t start = k * kBlockFrames;
      if (k % 9 == 4 && k + 1 < kBlocks) continue;  // gap: the next write fills it
      if (k % 5 == 3) {
        // Re-send of the previous block's second half together with this block.
        writeRange(start - kBlockFrames / 2, kBlockFrames + kBlockFrames / 2);
      } else {
        writeRange(start, kBlockFrames);
      }
      if (k % 7 == 6) writeRange(start - kBlockFrames, kBlockFrames);  // late duplicate, mostly dropped
    }
  });

  // The reader changes speed from read to read: faster, equal and slower
  // than the writer, so that its positions are sometimes whole and sometimes
  // between two frames.
  constexpr double kSteps[] = {1.04, 1.0, 1.0, 0.96, 1.0001};
  std::vector<std::vector<float>> received(kChannels);
  std::vector<std::pair<double, int64_t>> reads;  // step, frames got
  std::vector<float> ch0(96), ch1(96);
  float* outputs[] = {ch0.data(), ch1.data()};
  while (buffer.readFrame() + ContinuousPlayoutBuffer::kReadLookahead + 2 < static_cast<double>(kEnd)) {
    const double step = kSteps[reads.size() % 5];
    const int64_t got = buffer.read(outputs, kChannels, 96, step);
    if (got == 0) {
      std::this_thread::yield();
      continue;
    }
    reads.emplace_back(step, got);
    received[0].insert(received[0].end(), ch0.begin(), ch0.begin() + got);
    received[1].insert(received[1].end(), ch1.begin(), ch1.begin() + got);
  }
  producer.join();
  EXPECT_EQ(buffer.writeFrame(), kEnd);

  std::vector<bool> isSilenced(kEnd, false);
  for (const auto& [first, end] : silenced) {
    for (int64_t p = first; p < end; ++p) isSilenced[p] = true;
  }
  ContinuousPlayoutBuffer replay(kChannels, kEnd + 64);
  ASSERT_EQ(writeTimeline(replay, 0, kEnd, [&](int64_t c, int64_t p) { return isSilenced[p] ? 0.0f : streamValue(c, p); })
                .written,
            kEnd);
  std::vector<std::vector<float>> expected(kChannels);
  for (const auto& [step, got] : reads) {
    ASSERT_EQ(replay.read(outputs, kChannels, got, step), got);
    expected[0].insert(expected[0].end(), ch0.begin(), ch0.begin() + got);
    expected[1].insert(expected[1].end(), ch1.begin(), ch1.begin() + got);
  }
  for (int64_t c = 0; c < kChannels; ++c) {
    int64_t mismatches = 0;
    for (size_t i = 0; i < received[c].size(); ++i) {
      if (received[c][i] != expected[c][i] && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << c << " frame " << i << ": " << received[c][i] << " instead of " << expected[c][i];
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  EXPECT_EQ(buffer.readFrame(), replay.readFrame());
  EXPECT_GE(received[0].size(), static_cast<size_t>((kEnd - 64) / 1.04));
}

// The control path resets and converts while the reader keeps reading; the
// writer runs on the control thread between them, as its owner guarantees.
// Run under ThreadSanitizer this checks the reset paths against the reader.
TEST(ContinuousPlayoutBufferTest, ResetPathsRunSafelyAgainstAMovingReader) {
  ContinuousPlayoutBuffer buffer(2, 256);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<float> a(32), b(32);
    float* outputs[] = {a.data(), b.data()};
    while (!done.load(std::memory_order_acquire)) {
      if (buffer.read(outputs, 2, 32, 1.0 + 1.0 / 64) == 0) std::this_thread::yield();
      started.store(true, std::memory_order_release);
    }
  });
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
  RTFloatAudioBlock block(2, 64);
  fillBlock(block, [](int64_t c, int64_t i) { return static_cast<float>(c + i); });
  int64_t next = 0;
  for (int round = 0; round < 3000; ++round) {
    const PlayoutWriteResult result = buffer.writePositioned(next, 64, 2, block);
    if (result.written > 0 || buffer.writeFrame() >= next + 64) next += 64;
    if (round % 97 == 0) {
      buffer.convertContents(
          200, [](int64_t c) { return c == 0; },
          [](int64_t, const float* in, int64_t count, float* out, int64_t capacity) {
            const int64_t n = std::min(count, capacity);
            std::copy(in, in + n, out);
            return n;
          });
      next = buffer.writeFrame();
    } else if (round % 89 == 0) {
      buffer.reset();
      next = 0;
    } else if (round % 13 == 0) {
      buffer.requestTrimToTarget(100);
    }
    if (round % 4 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GE(buffer.resetGeneration(), 60u);
}

// Filters for other ratios are offered while the reader keeps reading and
// the writer writing; every one is taken up in turn, the ones replaced are
// freed by the control path (AddressSanitizer sees none leak or freed while
// read), and ThreadSanitizer checks the handover and the lookahead the
// writing side reads meanwhile.
TEST(ContinuousPlayoutBufferTest, FiltersAreHandedOverSafelyToAMovingReader) {
  ContinuousPlayoutBuffer buffer(2, 4096);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<int64_t> nominalChanges{0};
  std::atomic<double> readingWith{1.0};
  std::thread reader([&] {
    std::vector<float> a(32), b(32);
    float* outputs[] = {a.data(), b.data()};
    double nominal = buffer.readNominalStep();
    while (!done.load(std::memory_order_acquire)) {
      if (buffer.read(outputs, 2, 32, 1.0001) == 0) std::this_thread::yield();
      if (buffer.readNominalStep() != nominal) {
        nominal = buffer.readNominalStep();
        nominalChanges.fetch_add(1, std::memory_order_relaxed);
        readingWith.store(nominal, std::memory_order_release);
      }
      started.store(true, std::memory_order_release);
    }
  });
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
  RTFloatAudioBlock block(2, 64);
  fillBlock(block, [](int64_t c, int64_t i) { return static_cast<float>(c + i) * 1e-3f; });
  const double steps[] = {48000.0 / 44100.0, 44100.0 / 48000.0};
  const int64_t reaches[] = {native::BandLimitedReader(2, steps[0]).halfLength(),
                             native::BandLimitedReader(2, steps[1]).halfLength()};
  int64_t next = 0;
  int64_t offered = 0;
  // Each offer is made while the reader reads and the writer writes; the
  // next one waits (writing on) until the reader has taken it up.
  for (int round = 0; round < 40; ++round) {
    auto filter = std::make_unique<native::BandLimitedReader>(2, steps[round % 2]);
    if (!buffer.offerReadFilter(filter)) {
      ADD_FAILURE() << "offer " << round << " refused after the last was taken up";
      break;
    }
    ++offered;
    while (readingWith.load(std::memory_order_acquire) != steps[round % 2]) {
      if (buffer.writePositioned(next, 64, 2, block).written > 0) next += 64;
      // The drain asks how far the reader's filter reaches while the
      // reader swaps filters: it must see one of the filters' figures.
      const int64_t lookahead = buffer.readLookahead();
      if (lookahead != reaches[0] && lookahead != reaches[1] && lookahead != ContinuousPlayoutBuffer::kReadLookahead) {
        ADD_FAILURE() << "lookahead " << lookahead << " seen while filters are handed over";
      }
      std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  reader.join();
  buffer.collectRetiredReadFilter();
  EXPECT_EQ(offered, 40);
  EXPECT_EQ(nominalChanges.load(), offered);
}

}  // namespace
}  // namespace ardvex
