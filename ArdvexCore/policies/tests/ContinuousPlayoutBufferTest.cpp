#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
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
  // Positions 446..499 (one lap before 500, minus what the write itself
  // covers) are zero: check them through the reader at 446.
  moveReaderTo(buffer, 446);
  for (int64_t p = 446; p < 510; ++p) {
    ASSERT_TRUE(buffer.readerCanRead());
    EXPECT_EQ(buffer.readerSample(0), p < 500 ? 0.0f : positionValue(0, p)) << p;
    buffer.readerAdvance(1);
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
  ContinuousPlayoutBuffer buffer(1, 256);
  ASSERT_EQ(writeTimeline(buffer, 0, 120, positionValue).written, 120);
  moveReaderTo(buffer, 100);
  ASSERT_EQ(buffer.readFrameWhole(), 100);

  const auto replacement = [](int64_t, int64_t p) { return -static_cast<float>(p); };
  // Positions before 108 are too late; 108 and 109 are rewritten.
  EXPECT_EQ(writeTimeline(buffer, 100, 10, replacement), (PlayoutWriteResult{2, 0, 8}));
  EXPECT_EQ(buffer.writeFrame(), 120);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 8);
  // Ending at 105, nothing is late-enough to keep.
  EXPECT_EQ(writeTimeline(buffer, 100, 5, replacement), (PlayoutWriteResult{0, 0, 5}));
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 13);
  // Overlapping and extending the frontier.
  EXPECT_EQ(writeTimeline(buffer, 115, 10, replacement), (PlayoutWriteResult{10, 0, 0}));
  EXPECT_EQ(buffer.writeFrame(), 125);

  int64_t got = 0;
  const auto out = readMono(buffer, 25, 1.0, &got);
  ASSERT_EQ(got, 25);
  for (int64_t p = 100; p < 125; ++p) {
    const bool replaced = p == 108 || p == 109 || p >= 115;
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
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 60, positionValue).written, 60);
  moveReaderTo(buffer, 58);
  // Positions before 66 are late; 60..65 sit on slots 60..63, 0, 1, whose
  // last contents are positions 0 and 1 of the first lap (slots 0 and 1).
  EXPECT_EQ(writeTimeline(buffer, 50, 30, positionValue), (PlayoutWriteResult{14, 6, 16}));
  EXPECT_EQ(buffer.writeFrame(), 80);
  EXPECT_EQ(buffer.diagSilenceFilledFrames(), 6);
  EXPECT_EQ(buffer.diagLateDroppedFrames(), 16);

  int64_t got = 0;
  const auto out = readMono(buffer, 22, 1.0, &got);
  ASSERT_EQ(got, 22);
  for (int64_t p = 58; p < 80; ++p) {
    EXPECT_EQ(out[p - 58], p >= 60 && p < 66 ? 0.0f : positionValue(0, p)) << p;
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
  const Case cases[] = {
      // The reader stepped 4 past the frontier at 60; 67 frames end 63 past it.
      {"reader beyond the frontier", 60, 64, 60, 67, {67, 0, 0}, 63, 0, 0},
      // 200 frames from the frontier fit in front of a reader at 1000.
      {"reader far beyond the frontier", 60, 1000, 60, 200, {200, 0, 0}, 196, 0, 0},
      // Overlapping a frontier at 10: frames before 1008 are late, and
      // 10 ..< 1008 become silence, far more than one lap of it.
      {"late fill longer than the ring", 10, 1000, 5, 1050, {47, 998, 1003}, 1008, 991, 1008},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(2, 64);
    ASSERT_EQ(writeTimeline(buffer, 0, tc.written, positionValue).written, tc.written);
    moveReaderTo(buffer, tc.readerAt);
    EXPECT_EQ(writeTimeline(buffer, tc.start, tc.count, negated), tc.expected);
    const int64_t end = tc.start + tc.count;
    EXPECT_EQ(buffer.writeFrame(), end);

    // Look at the last lap through the reader, from a fresh generation.
    buffer.readerSyncGeneration();
    buffer.readerAdvance(static_cast<double>(end - 64) - buffer.readFrame());
    for (int64_t p = end - 64; p < end; ++p) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(buffer.readerCanRead());
      for (int64_t c = 0; c < 2; ++c) {
        if (p >= tc.realFrom) {
          EXPECT_EQ(buffer.readerSample(c), -static_cast<float>(p));
        } else if (p >= tc.silentFrom && p < tc.silentEnd) {
          EXPECT_EQ(buffer.readerSample(c), 0.0f);
        }
      }
      buffer.readerAdvance(1);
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
    for (const double step : {1.0, 0.75, 1.5}) {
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
        if (position != std::floor(position)) continue;
        ASSERT_EQ(received[i], positionValue(0, static_cast<int64_t>(position))) << i;
      }
    }
  }
}

TEST(ContinuousPlayoutBufferTest, ChannelsWithoutValidSourceAreWrittenAsSilence) {
  ContinuousPlayoutBuffer buffer(4, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 40, positionValue).written, 40);
  // Block of 3 channels: channel 1 invalid, channel 2 valid but beyond the
  // source channel count, channel 3 missing from the block. The block holds
  // 15 frames for a 20-frame write: the last 5 have no source either.
  RTFloatAudioBlock block(3, 15);
  fillBlock(block, [](int64_t c, int64_t i) { return static_cast<float>(-(c * 100 + i) - 1); });
  block.channelValid()[1] = 0;
  EXPECT_EQ(buffer.writePositioned(10, 20, 2, block), (PlayoutWriteResult{20, 0, 0}));

  std::vector<std::vector<float>> out(5, std::vector<float>(40));
  float* outputs[] = {out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data()};
  ASSERT_EQ(buffer.read(outputs, 5, 40, 1.0), 40);
  for (int64_t p = 0; p < 40; ++p) {
    SCOPED_TRACE(p);
    const bool rewritten = p >= 10 && p < 30;
    const bool fromBlock = p >= 10 && p < 25;
    EXPECT_EQ(out[0][p], fromBlock ? -static_cast<float>(p - 10) - 1 : rewritten ? 0.0f : positionValue(0, p));
    for (int64_t c = 1; c < 4; ++c) EXPECT_EQ(out[c][p], rewritten ? 0.0f : positionValue(c, p));
    EXPECT_EQ(out[4][p], 0.0f);  // output channel beyond the ring
  }
}

// Catmull-Rom through samples of a polynomial: lines and parabolas are
// reproduced exactly (the spline's tangents are central differences, exact
// for degree 2); a cubic is not, and its value follows from the Hermite form
// h00·p1 + h10·m1 + h01·p2 + h11·m2 with m1 = (p2 - p0)/2, m2 = (p3 - p1)/2.
TEST(ContinuousPlayoutBufferTest, InterpolatesPolynomialsAsCatmullRomDoes) {
  const auto hermite = [](double p0, double p1, double p2, double p3, double t) {
    const double m1 = (p2 - p0) / 2, m2 = (p3 - p1) / 2;
    return (2 * t * t * t - 3 * t * t + 1) * p1 + (t * t * t - 2 * t * t + t) * m1 + (-2 * t * t * t + 3 * t * t) * p2 +
           (t * t * t - t * t) * m2;
  };
  struct Case {
    const char* name;
    std::function<double(double)> f;
    bool exact;
  };
  const Case cases[] = {
      {"ramp", [](double x) { return 3.0 * x - 7.0; }, true},
      {"parabola", [](double x) { return x * x - 4.0 * x; }, true},
      {"cubic", [](double x) { return x * x * x; }, false},
  };
  constexpr int64_t kOrigin = 10;  // timeline position of x = 0
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContinuousPlayoutBuffer buffer(1, 64);
    ASSERT_EQ(
        writeTimeline(buffer, 0, 20, [&](int64_t, int64_t p) { return static_cast<float>(tc.f(p - kOrigin)); }).written,
        20);
    moveReaderTo(buffer, kOrigin);
    for (double t : {0.0, 0.25, 0.5, 0.75}) {
      SCOPED_TRACE(t);
      const double exactValue = tc.exact ? tc.f(t) : hermite(tc.f(-1), tc.f(0), tc.f(1), tc.f(2), t);
      ASSERT_TRUE(buffer.readerCanRead());
      EXPECT_EQ(buffer.readerSample(0), static_cast<float>(exactValue));
      buffer.readerAdvance(0.25);
    }
  }
  // The cubic at t = 0.25 by hand: h10 = 0.140625, h01 = 0.15625,
  // h11 = -0.046875, m1 = 1, m2 = 4: 0.140625 + 0.15625 - 0.1875.
  EXPECT_DOUBLE_EQ(hermite(-1, 0, 1, 8, 0.25), 0.109375);
}

TEST(ContinuousPlayoutBufferTest, ReadStopsAtTheFirstUnreadableFrameAndFillsSilence) {
  ContinuousPlayoutBuffer buffer(1, 64);
  ASSERT_EQ(writeTimeline(buffer, 0, 10, [](int64_t, int64_t p) { return static_cast<float>(p); }).written, 10);

  // Integer positions need only the frame itself: all 10 are readable.
  int64_t got = 0;
  auto out = readMono(buffer, 12, 1.0, &got);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(out[9], 9.0f);
  EXPECT_EQ(out[10], 0.0f);
  EXPECT_EQ(out[11], 0.0f);
  EXPECT_EQ(buffer.readFrame(), 10.0);
  EXPECT_EQ(buffer.readFrameWhole(), 10);

  // A fractional position needs two frames after its integer part.
  ContinuousPlayoutBuffer fractional(1, 64);
  ASSERT_EQ(writeTimeline(fractional, 0, 10, [](int64_t, int64_t p) { return static_cast<float>(p); }).written, 10);
  moveReaderTo(fractional, 1.5);
  out = readMono(fractional, 10, 1.0, &got);
  EXPECT_EQ(got, 7);  // 1.5 ... 7.5; 8.5 would need frames 9 and 10
  for (int64_t i = 0; i < 7; ++i) EXPECT_EQ(out[i], 1.5f + static_cast<float>(i)) << i;
  EXPECT_EQ(out[7], 0.0f);
  EXPECT_EQ(fractional.readFrame(), 8.5);
  EXPECT_EQ(fractional.readFrameWhole(), 8);

  // A faster reader covers more timeline per output frame.
  ContinuousPlayoutBuffer faster(1, 64);
  ASSERT_EQ(writeTimeline(faster, 0, 30, [](int64_t, int64_t p) { return static_cast<float>(p); }).written, 30);
  out = readMono(faster, 8, 1.25, &got);
  ASSERT_EQ(got, 8);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], 1.25f * static_cast<float>(i)) << i;
  EXPECT_EQ(faster.readFrameWhole(), 10);
}

// A planned run must give, channel by channel, what a reader that reads and
// advances frame by frame gives: the same samples, the same readable frames,
// the same final position.
TEST(ContinuousPlayoutBufferTest, PlannedRunsReadAsFrameByFrameReadsDo) {
  struct Case {
    const char* name;
    double start;
    int64_t written;  // frames written from position 0
    int64_t frames;
    double step;      // 0: a reader that never advances
  };
  const Case cases[] = {
      {"integer steps", 85.0, 200, 100, 1.0},
      {"fast drift", 85.25, 200, 100, 1.003},
      {"slow drift", 85.75, 200, 100, 0.997},
      {"integer part skips a frame", 80.0, 200, 72, 1.6},
      {"fractional run meets the frontier", 2.5, 40, 128, 1.0},
      {"integer run holds short of the frontier", 2.0, 40, 128, 1.0},
      {"nothing readable", 2.5, 4, 16, 1.0},
      {"wraps the ring", 100.5, 200, 96, 1.0001},
      {"still reader", 7.5, 200, 32, 0.0},
  };
  constexpr int64_t kChannels = 3;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto value = [](int64_t c, int64_t p) { return std::sin(0.37f * static_cast<float>(p) + static_cast<float>(c)); };
    ContinuousPlayoutBuffer planned(kChannels, 128), stepped(kChannels, 128);
    // Written a chunk at a time with the reader kept close enough for the
    // ring (past its end when `written` exceeds it), then put at the start.
    for (ContinuousPlayoutBuffer* b : {&planned, &stepped}) {
      int64_t at = 0;
      while (at < tc.written) {
        const int64_t chunk = std::min<int64_t>(32, tc.written - at);
        moveReaderTo(*b, static_cast<double>(std::max<int64_t>(at + chunk - 120, 0)));
        ASSERT_EQ(writeTimeline(*b, at, chunk, value).written, chunk);
        at += chunk;
      }
      moveReaderTo(*b, tc.start);
    }

    ContinuousPlayoutBuffer::SteppedRun run;
    planned.readerPlanSteps(run, tc.frames, tc.step);
    std::vector<std::vector<float>> got(kChannels, std::vector<float>(static_cast<size_t>(tc.frames), -9.0f));
    for (int64_t c = 0; c < kChannels; ++c) planned.readerReadPlanned(c, run, got[static_cast<size_t>(c)].data());
    planned.readerFinishSteps(run);

    int64_t readable = 0;
    for (int64_t f = 0; f < tc.frames; ++f) {
      if (stepped.readFrame() >= 0 && stepped.readerCanRead()) {
        ASSERT_EQ(readable, f) << "readable frames are a prefix";
        ++readable;
        for (int64_t c = 0; c < kChannels; ++c) {
          ASSERT_EQ(got[static_cast<size_t>(c)][static_cast<size_t>(f)], stepped.readerSample(c)) << c << " " << f;
        }
      }
      const auto whole = static_cast<int64_t>(std::floor(stepped.readFrame()));
      if (tc.step > 0 && whole >= 0 && whole + 2 < stepped.writeFrame()) stepped.readerAdvance(tc.step);
    }
    EXPECT_EQ(run.plan.frames, readable);
    EXPECT_EQ(planned.readFrame(), stepped.readFrame());
    EXPECT_EQ(planned.readFrameWhole(), stepped.readFrameWhole());
    EXPECT_EQ(run.restPublishedWhole, stepped.readFrameWhole());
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
  // The samples stay: slot 0 still holds position 0 of the old generation.
  EXPECT_EQ(buffer.readerSample(0), positionValue(0, 0));
  EXPECT_FALSE(buffer.readerCanRead());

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

// Deterministic timeline for the two-thread test: small integers, so that
// every Catmull-Rom value at quarter positions is exact in float whatever
// the order of evaluation; every ninth block of 128 frames is a gap.
float streamValue(int64_t channel, int64_t p) {
  if (p < 0 || (p / 128) % 9 == 4) return 0.0f;
  return static_cast<float>((p * 7 + channel * 13) % 61 + 1);
}

// A producer thread writes positioned blocks (appends, gaps, late
// re-sends and overlapping extensions, retrying whatever the ring refuses)
// while a consumer thread reads at changing speeds, so through integer and
// fractional positions. Afterwards every sample read
// is checked against the timeline, with silence where the producer was told
// its frames came too late. The check holds for any interleaving; under
// ThreadSanitizer the test also proves that the ring has no data race.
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
  // than the writer, so that its positions are sometimes integers and its
  // integer part sometimes advances by 2, 1 or 0 per frame. Every position
  // stays a multiple of 1/4.
  constexpr double kSteps[] = {1.25, 1.0, 1.0, 0.75};
  std::vector<std::vector<float>> received(kChannels);
  std::vector<double> positions;
  std::vector<float> ch0(96), ch1(96);
  float* outputs[] = {ch0.data(), ch1.data()};
  double position = 0.0;
  size_t reads = 0;
  while (position + 3 < static_cast<double>(kEnd)) {
    const double step = kSteps[reads % 4];
    const int64_t got = buffer.read(outputs, kChannels, 96, step);
    if (got == 0) {
      std::this_thread::yield();
      continue;
    }
    ++reads;
    received[0].insert(received[0].end(), ch0.begin(), ch0.begin() + got);
    received[1].insert(received[1].end(), ch1.begin(), ch1.begin() + got);
    for (int64_t i = 0; i < got; ++i) positions.push_back(position + static_cast<double>(i) * step);
    position += static_cast<double>(got) * step;
  }
  producer.join();
  EXPECT_EQ(buffer.writeFrame(), kEnd);

  std::vector<bool> isSilenced(kEnd, false);
  for (const auto& [first, end] : silenced) {
    for (int64_t p = first; p < end; ++p) isSilenced[p] = true;
  }
  const auto expectedAt = [&](int64_t c, int64_t p) {
    return p >= 0 && p < kEnd && isSilenced[p] ? 0.0 : static_cast<double>(streamValue(c, p));
  };
  const auto hermite = [](double p0, double p1, double p2, double p3, double t) {
    const double m1 = (p2 - p0) / 2, m2 = (p3 - p1) / 2;
    return (2 * t * t * t - 3 * t * t + 1) * p1 + (t * t * t - 2 * t * t + t) * m1 + (-2 * t * t * t + 3 * t * t) * p2 +
           (t * t * t - t * t) * m2;
  };
  int64_t mismatches = 0;
  for (int64_t c = 0; c < kChannels; ++c) {
    for (size_t i = 0; i < received[c].size(); ++i) {
      const double x = positions[i];
      const int64_t whole = static_cast<int64_t>(std::floor(x));
      const double t = x - static_cast<double>(whole);
      const double expected = t == 0.0 ? expectedAt(c, whole)
                                       : hermite(expectedAt(c, whole - 1), expectedAt(c, whole),
                                                 expectedAt(c, whole + 1), expectedAt(c, whole + 2), t);
      if (received[c][i] != static_cast<float>(expected) && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << c << " at " << x << ": " << received[c][i] << " instead of " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(received[0].size(), static_cast<size_t>((kEnd - 3) / 1.25));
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

}  // namespace
}  // namespace ardvex
