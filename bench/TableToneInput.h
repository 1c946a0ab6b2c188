#pragma once

// The road benchmarks' fake input: its tones from a table instead of a
// sine per sample, so that the harness's own cost stays out of the figure.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"

namespace ardvex::bench {

inline void useTableToneInput(engine::TwoEngineRoad& road) {
  static const std::vector<float> table = [] {
    std::vector<float> t(4800);
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<float>(engine::TwoEngineRoad::tone(0, static_cast<double>(i)));
    }
    return t;
  }();
  road.input->setInputScript([](uint64_t first, uint32_t count, uint32_t channel, float* samples) {
    size_t at = (first + channel * 37) % table.size();
    for (uint32_t done = 0; done < count;) {
      const auto run = static_cast<uint32_t>(std::min<size_t>(count - done, table.size() - at));
      std::copy_n(table.data() + at, run, samples + done);
      done += run;
      at = 0;
    }
  });
}

}  // namespace ardvex::bench
