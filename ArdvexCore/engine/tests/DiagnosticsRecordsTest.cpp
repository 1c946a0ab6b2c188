// The diagnostics records: key order, strict decoding, equality.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/engine/ReceiveDiagnostics.h"
#include "ArdvexCore/policies/PCMReceivePlayoutAction.h"

namespace ardvex::engine {
namespace {

using nlohmann::ordered_json;

// Checks the JSON form of the diagnostics records: key order when encoding, refusal of missing or
// ill-typed values when decoding, and equality. The filled record built here is the starting point
// for the round trip, for the damaged copies that must be refused, and for the comparison of
// reordered streams. Each damaged case changes a fresh copy, so one change cannot hide another.
PCMAudioDiagnostics sample() {
  PCMAudioDiagnostics d = PCMAudioDiagnostics::empty();
  d.sentPacketsPerSecond = 400;
  d.inputPeak = 0.25f;
  // Has no short decimal form, so the text round trip would show a loss of double precision.
  d.effectiveJitterTargetMs = 13.333333333333334;
  d.activeCodec = Codec::pcm24;
  d.automaticLatencyAdjustmentEnabled = false;
  PCMReceiveStreamDiagnostics s;
  // The largest 32-bit value, which must still decode; the strictness test tries the next one up.
  s.streamID = 0xFFFFFFFFu;
  s.queuedLatencyMs = 12.5;
  s.channelCount = 16;
  // The second entry keeps its defaults and so differs from the first, which the swap in the
  // equality test relies on.
  d.receiveStreams = {s, PCMReceiveStreamDiagnostics{}};
  return d;
}

// Works because ordered_json keeps insertion order; the plain json type would sort the keys and
// hide a wrong order.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(DiagnosticsRecords, EmptyEncodesEveryKeyInOrderWithoutCodec) {
  const ordered_json j = PCMAudioDiagnostics::empty();
  std::vector<std::string> expected(PCMAudioDiagnostics::kCodingKeys.begin(), PCMAudioDiagnostics::kCodingKeys.end());
  // An absent codec is left out altogether, not written as null, so its key must go from the
  // expected list too.
  expected.erase(std::find(expected.begin(), expected.end(), "activeCodec"));
  EXPECT_EQ(keys(j), expected);
  EXPECT_EQ(expected.size(), 32u);
  EXPECT_EQ(j["automaticLatencyAdjustmentEnabled"], true);
  EXPECT_TRUE(j["receiveStreams"].is_array());

  const ordered_json full = sample();
  EXPECT_EQ(keys(full), std::vector<std::string>(PCMAudioDiagnostics::kCodingKeys.begin(),
                                                 PCMAudioDiagnostics::kCodingKeys.end()));
  EXPECT_EQ(full["activeCodec"], "pcm24");
  EXPECT_EQ(keys(full["receiveStreams"][0]),
            std::vector<std::string>(PCMReceiveStreamDiagnostics::kCodingKeys.begin(),
                                     PCMReceiveStreamDiagnostics::kCodingKeys.end()));
  // Round trip, through the text form too.
  EXPECT_EQ(full.get<PCMAudioDiagnostics>(), sample());
  // The plain json type sorts keys while parsing, so this also shows that decoding does not depend
  // on their order.
  EXPECT_EQ(nlohmann::json::parse(full.dump()).get<PCMAudioDiagnostics>(), sample());
}

TEST(DiagnosticsRecords, DecodingIsStrict) {
  const ordered_json full = sample();
  // Removes one key at a time: activeCodec alone may be missing and then decodes as nullopt.
  for (const auto key : PCMAudioDiagnostics::kCodingKeys) {
    SCOPED_TRACE(std::string(key));
    ordered_json j = full;
    j.erase(std::string(key));
    if (key == "activeCodec") {
      EXPECT_EQ(j.get<PCMAudioDiagnostics>().activeCodec, std::nullopt);
    } else {
      EXPECT_THROW(j.get<PCMAudioDiagnostics>(), nlohmann::json::exception);
    }
  }
  struct Bad {
    const char* name;
    std::function<void(ordered_json&)> change;
  };
  // Each change must be refused, not converted: 4294967296 is one above the 32-bit maximum, 1.5
  // may not be cut to 1, and 1e300 fits a double but not a float.
  const std::vector<Bad> bad = {
      {"stream ID above 32 bits", [](ordered_json& j) { j["receiveStreams"][0]["streamID"] = 4294967296ull; }},
      {"negative stream ID", [](ordered_json& j) { j["receiveStreams"][0]["streamID"] = -1; }},
      {"stream key missing", [](ordered_json& j) { j["receiveStreams"][1].erase("streamAllocBytes"); }},
      {"fraction for an integer", [](ordered_json& j) { j["sentPacketsPerSecond"] = 1.5; }},
      {"text for a number", [](ordered_json& j) { j["inputPeak"] = "0.5"; }},
      {"number for a boolean", [](ordered_json& j) { j["effectiveFECEnabled"] = 1; }},
      {"unknown codec", [](ordered_json& j) { j["activeCodec"] = "mp3"; }},
      {"streams not an array", [](ordered_json& j) { j["receiveStreams"] = ordered_json::object(); }},
      {"peak beyond a float", [](ordered_json& j) { j["outputPeak"] = 1e300; }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ordered_json j = full;
    b.change(j);
    EXPECT_THROW(j.get<PCMAudioDiagnostics>(), nlohmann::json::exception);
  }
  // Key lookup is case-sensitive, and the index counts from zero.
  EXPECT_FALSE(codingKeyIndex(PCMAudioDiagnostics::kCodingKeys, "activecodec"));
  EXPECT_EQ(codingKeyIndex(PCMAudioDiagnostics::kCodingKeys, "activeCodec"), 21u);
}

TEST(DiagnosticsRecords, EqualityIsMemberwiseAndOrdered) {
  PCMAudioDiagnostics a = sample();
  PCMAudioDiagnostics b = a;
  EXPECT_EQ(a, b);
  // Both records still hold the same two streams, so only their order can make them unequal.
  std::swap(b.receiveStreams[0], b.receiveStreams[1]);
  EXPECT_NE(a, b);
  EXPECT_NE(PCMReceivePlayoutAction::waitForMissingSequence(5, 6), PCMReceivePlayoutAction::waitForMissingSequence(5, 7));
  EXPECT_NE(PCMReceivePlayoutAction::playFull(5), PCMReceivePlayoutAction::playPartialLate(5));
  // Equal keys must hash alike. Unequal keys are compared only by value, since hashes may collide.
  EXPECT_EQ(std::hash<ReceiveChannelDiagnosticsKey>{}({1, 2}), std::hash<ReceiveChannelDiagnosticsKey>{}({1, 2}));
  EXPECT_NE((ReceiveChannelDiagnosticsKey{1, 2}), (ReceiveChannelDiagnosticsKey{2, 1}));
}

}  // namespace
}  // namespace ardvex::engine
