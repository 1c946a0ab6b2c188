/*
 * Drives the reader one cycle at a time over an in-memory ring and compares its output with
 * numbered frames. Each sample value encodes its frame and channel and is never zero for frames
 * from 0 on, so a skip, a repeat, a channel swap or silence shows as a wrong value. The cycle test
 * runs a table of step sequences in which reader and ring carry their state from step to step. The
 * remaining tests cover the keep-back size and allocation during reads.
 */
#include "vdriver/DriverRingReader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>
#include <vector>

#include "ArdvexCore/devices/SharedAudioRingWriter.h"
#include "testsupport/AllocationCounter.h"
#include "testsupport/AnonymousRing.h"

namespace ardvex::vdriver {
namespace {

using native::SharedAudioRingView;
using native::SharedRingDirection;
using namespace native::SharedAudioRingLayout;

using TestRing = test::AnonymousRing;

// Frame f, channel c: f + 1 + c / 256, exact in a float for these counters.
float sample(int64_t frame, uint32_t channel) { return static_cast<float>(frame + 1) + static_cast<float>(channel) / 256; }

// The application writes `frames` numbered frames after what it wrote.
void appWrites(const TestRing& ring, uint32_t frames) {
  // Numbering continues from the ring's own write index: after 5000 frames the next write starts
  // at frame 5000, whose channel 0 holds 5001.
  const uint64_t first = ring.view().writeIndex(SharedRingDirection::appToDriver).load();
  std::vector<float> data(static_cast<size_t>(frames) * kChannels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < kChannels; ++c) data[f * kChannels + c] = sample(static_cast<int64_t>(first + f), c);
  }
  devices::SharedAudioRingWriter::write(ring.view(), SharedRingDirection::appToDriver, data.data(), frames, kChannels,
                                        48000);
}

TEST(DriverRingReader, KeepBackIsTwoQuantaAndNeverBelow1024) {
  // 512 is the largest quantum still held at the floor, since twice that is exactly 1024; 513 is
  // the first to exceed it, with 1026.
  const std::pair<uint32_t, uint64_t> cases[] = {{64, 1024}, {256, 1024}, {512, 1024}, {513, 1026}, {1024, 2048},
                                                 {4096, 8192}};
  for (const auto& [quantum, keepBack] : cases) {
    SCOPED_TRACE(quantum);
    EXPECT_EQ(DriverRingReader::keepBackFrames(quantum), keepBack);
  }
}

// Each step: what the application does, then one read of a cycle; the cycle
// must hold `sounding` frames from frame `from` on (frames before 0 silent),
// then silence.
TEST(DriverRingReader, KeepsBackReprimesOutsideTheRingAndRefillsAfterAStall) {
  // The two counters are running totals for the reader since the case began, not amounts for this
  // step.
  struct Step {
    uint32_t appWrites = 0;
    // Stores only the write index, before any appWrites of the same step, and writes no samples.
    std::optional<uint64_t> writerJumpsTo;  // a new application's ring
    uint32_t quantum = 256;
    // Signed because a read can start before frame 0: 100 frames written less 1024 kept back gives
    // -924.
    int64_t from = 0;
    uint32_t sounding = 0;
    uint64_t reprimes = 0;
    uint64_t underruns = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Start frames follow from the write index less keepBack: 5000 - 1024 = 3976. In the ring-behind
  // cases the first read ends at 1232; a writer at 17616 is exactly 16384 ahead and still
  // readable, while one at 18384 is 17152 ahead and forces a restart at 17360. In the stall case
  // the reader runs dry at 1100, stays silent with 1000 new frames because that is under 1024, and
  // resumes at 1100 once 1100 are waiting.
  const Case cases[] = {
      {"first read primes 1024 behind at quantum 256", {{5000, {}, 256, 3976, 256, 0, 0}}},
      {"first read primes 2048 behind at quantum 1024", {{5000, {}, 1024, 2952, 1024, 0, 0}}},
      {"a fresh ring: the cushion before frame 0 is silence, no underrun",
       {{100, {}, 256, -924, 256, 0, 0}, {0, {}, 256, -668, 256, 0, 0}}},
      {"steady: each cycle continues where the last ended",
       {{5000, {}, 256, 3976, 256, 0, 0}, {256, {}, 256, 4232, 256, 0, 0}, {256, {}, 256, 4488, 256, 0, 0}}},
      {"exactly a ring behind is still read",
       {{2000, {}, 256, 976, 256, 0, 0}, {16384 + 1232 - 2000, {}, 256, 1232, 256, 0, 0}}},
      {"more than a ring behind: re-primed keepBack behind, counted",
       {{2000, {}, 256, 976, 256, 0, 0}, {16384, {}, 256, 18384 - 1024, 256, 1, 0}}},
      {"writer behind the reader (a new ring's counters): re-primed, counted",
       {{5000, {}, 256, 3976, 256, 0, 0}, {0, 300, 256, 300 - 1024, 256, 1, 0}}},
      {"stall: what there is, then silence, then wait for keepBack, then on without a skip",
       {{1100, {}, 256, 76, 256, 0, 0},
        {0, {}, 256, 332, 256, 0, 0},
        {0, {}, 256, 588, 256, 0, 0},
        {0, {}, 256, 844, 256, 0, 0},
        {0, {}, 256, 1100, 0, 0, 256},
        {1000, {}, 256, 0, 0, 0, 512},
        {100, {}, 256, 1100, 256, 0, 512}}},
      {"partial cycle: the frames there are, then silence",
       {{1100, {}, 256, 76, 256, 0, 0},
        {0, {}, 256, 332, 256, 0, 0},
        {0, {}, 256, 588, 256, 0, 0},
        {0, {}, 256, 844, 256, 0, 0},
        {100, {}, 256, 1100, 100, 0, 156}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    // A new reader and ring for each case, so counters and positions do not leak between rows.
    DriverRingReader reader;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      if (step.writerJumpsTo) ring.view().writeIndex(SharedRingDirection::appToDriver).store(*step.writerJumpsTo);
      if (step.appWrites != 0) appWrites(ring, step.appWrites);
      // 130 ports, one of them unconnected: ports past the ring's 128 are silent.
      std::vector<std::vector<float>> ports(130, std::vector<float>(step.quantum, -1.0f));
      // The buffers start at -1, which is neither silence nor a numbered sample, so a frame the
      // reader leaves untouched fails the comparison.
      std::vector<float*> outputs;
      for (auto& port : ports) outputs.push_back(port.data());
      outputs[3] = nullptr;
      reader.read(ring.view(), outputs.data(), 130, step.quantum);
      EXPECT_EQ(reader.reprimeCount(), step.reprimes);
      EXPECT_EQ(reader.underrunFrames(), step.underruns);
      for (uint32_t f = 0; f < step.quantum; ++f) {
        const int64_t frame = step.from + f;
        const bool sounds = f < step.sounding && frame >= 0;
        // 127 is the ring's last channel; 128 and 129 lie past it and must be silent even while
        // the others sound.
        for (uint32_t ch : {0u, 127u, 128u, 129u}) {
          const float expected = sounds && ch < kChannels ? sample(frame, ch) : 0.0f;
          ASSERT_EQ(ports[ch][f], expected) << "frame " << f << " channel " << ch;
        }
      }
    }
  }
}

TEST(DriverRingReader, ReadsWithoutAllocating) {
  TestRing ring;
  // At quantum 1024 the reader keeps 2048 back, so these 4096 frames feed two of the four cycles
  // and the other two run dry: both paths are covered.
  appWrites(ring, 4096);
  DriverRingReader reader;
  std::vector<std::vector<float>> ports(128, std::vector<float>(1024));
  std::vector<float*> outputs;
  for (auto& port : ports) outputs.push_back(port.data());
  // Created after the buffers and the ring are set up, so that only the reads are counted.
  test::AllocationCounter allocations;
  for (int cycle = 0; cycle < 4; ++cycle) reader.read(ring.view(), outputs.data(), 128, 1024);
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace ardvex::vdriver
