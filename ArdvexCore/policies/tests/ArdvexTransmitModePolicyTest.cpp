/*
 * Checks which latencies a transmit mode accepts and how a clash between the two is settled.
 * "Voice" is tied to 20 ms, and the other mode texts used here share the list 2.5, 5, 10 and 20.
 * Either side can give way: latencyForMode keeps the mode and adapts the latency, modeForLatency
 * keeps the latency and adapts the mode, and adjustmentMessage supplies the matching text.
 */
#include "ArdvexCore/policies/ArdvexTransmitModePolicy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

namespace Mode = ArdvexTransmitModePolicy;

TEST(ArdvexTransmitModePolicyTest, AllowedLatencies) {
  struct Case {
    const char* mode;
    bool fixed;
    std::vector<double> allowed;
  } cases[] = {
      {"Voice", true, {20}},
      {"voice", false, {2.5, 5, 10, 20}},  // mode texts compare exactly
      {"Audio", false, {2.5, 5, 10, 20}},
      {"PCM Float32", false, {2.5, 5, 10, 20}},
      {"", false, {2.5, 5, 10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(Mode::requiresFixedLatency(c.mode), c.fixed);
    const auto allowed = Mode::allowedLatenciesMs(c.mode);
    EXPECT_EQ(std::vector<double>(allowed.begin(), allowed.end()), c.allowed);
  }
}

TEST(ArdvexTransmitModePolicyTest, IsLatencyAllowed) {
  struct Case {
    const char* mode;
    double latency;
    bool allowed;
  } cases[] = {
      {"Voice", 19.995, true}, {"Voice", 20.0099, true}, {"Voice", 20.01, false}, {"Voice", 10, false},
      {"PCM 24", 2.5, true},   {"Audio", 7, false},      {"Audio", 4.995, true},  {"Audio", 20, true},
      {"Audio", 2.485, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.latency);
    // A latency passes when it lies within 0.01 ms of a listed value: 20.0099 is 0.0099 away and
    // passes, 2.485 is 0.015 from 2.5 and fails.
    EXPECT_EQ(Mode::isLatencyAllowed(c.mode, c.latency), c.allowed);
  }
}

TEST(ArdvexTransmitModePolicyTest, NearestAndForcedLatency) {
  struct Case {
    const char* mode;
    double latency;
    double nearest;
    double forMode;
  } cases[] = {
      {"Audio", 7.5, 5, 7.5},  // tie between 5 and 10: earlier wins
      {"Audio", 7.6, 10, 7.6},
      {"Audio", 0, 2.5, 0},
      {"Audio", 100, 20, 100},
      {"Audio", 10, 10, 10},
      {"Voice", 2.5, 20, 20},
      {"Voice", 10, 20, 20},
      {"Voice", 20.005, 20, 20.005},  // within 0.01 of 20: kept
      {"Voice", 19.995, 20, 19.995},
      {"Voice", 19.98, 20, 20},
      {"Voice", 20.02, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.latency);
    // The result is the list entry, not the input: 20.005 gives 20, and 7.6 gives 10 because 2.4
    // is less than 2.6.
    EXPECT_EQ(Mode::nearestAllowedLatency(c.mode, c.latency), c.nearest);
    // Only the fixed-latency mode is corrected here. Audio at 100 comes back as 100, so a caller
    // cannot take the result as an allowed latency.
    EXPECT_EQ(Mode::latencyForMode(c.mode, c.latency), c.forMode);
  }
}

TEST(ArdvexTransmitModePolicyTest, ModeForLatencyAndMessages) {
  struct Case {
    const char* mode;
    double latency;
    const char* newMode;
    std::string message;
  } cases[] = {
      {"Voice", 10, "Audio", "To use latencies under 20ms, Mode must be set to 'Audio'."},
      {"Voice", 19.999, "Audio", "To use latencies under 20ms, Mode must be set to 'Audio'."},
      {"Voice", 20, "Voice", "To use Voice mode, Latency must be set to 20ms."},
      {"Voice", 30, "Voice", "To use Voice mode, Latency must be set to 20ms."},
      {"PCM 16", 2.5, "PCM 16", "PCM 16 is not valid at 2.5 ms."},
      {"Audio", 7, "Audio", "Audio is not valid at 7.0 ms."},
      {"Audio", 0.1, "Audio", "Audio is not valid at 0.1 ms."},
      {"Audio", 19.995, "Audio", "Audio is not valid at 19.995 ms."},
      {"voice", 120, "voice", "voice is not valid at 120.0 ms."},
      {"Audio", -3, "Audio", "Audio is not valid at -3.0 ms."},
      {"Audio", 100000, "Audio", "Audio is not valid at 100000.0 ms."},
      {"Audio", 0.0001, "Audio", "Audio is not valid at 0.0001 ms."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.latency);
    // The 20 ms cut has no tolerance: Voice at 19.999 becomes Audio. The other modes come back
    // unchanged.
    EXPECT_EQ(Mode::modeForLatency(c.mode, c.latency), c.newMode);
    // The number is written without an exponent and with at least one decimal: 7 gives 7.0 and
    // 0.0001 stays 0.0001. The two Voice texts do not include the latency passed in.
    EXPECT_EQ(Mode::adjustmentMessage(c.mode, c.latency), c.message);
  }
}

}  // namespace
}  // namespace ardvex
