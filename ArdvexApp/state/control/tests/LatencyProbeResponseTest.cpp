/*
 * Feeds answers to latency probes straight into handleLatencyProbeResponse and checks what they
 * change in the state's runtime tables, row status and audio engine. An answer is matched to a row
 * by its stream ID and to a probe by the exact send time it echoes; one that counts uses the probe
 * up, records half the round trip as latency and confirms the link. Arrival times are passed in as
 * arguments, so no test has to advance the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

// "Studio B" bound to its peer's stream with one probe outstanding, sent at
// `sentAt`.
struct ProbeHarness : StatusHarness {
  ProbeHarness() {
    // Without this binding an answer on kPeerStream could not be traced to the row.
    state->runtimeTables().connectionStreamIDs[kPeerStream] = id;
    sentAt = state->monotonicSeconds() - 0.02;
    outstanding().insert(sentAt);
  }
  // A live reference into the state's table; operator[] creates an empty set when the row has
  // none, so contains() simply yields false.
  std::set<double>& outstanding() { return state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID[id]; }
  double sentAt = 0;
};

// An echo that matches no probe leaves the set alone, while a matching one uses up its probe even
// when the round trip is then refused as negative or above 5.0 s.
TEST(LatencyProbeResponseTest, OnlyAnOutstandingSendTimeWithinFiveSecondsCounts) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double echoOffset;  // added to the send time; NaN and ±inf replace it
    bool replace;
    double roundTripSeconds;
    bool counted;
    bool stillOutstanding;
  } cases[] = {
      {"20 ms", 0, false, 0.02, true, false},
      {"exactly 5.0 s", 0, false, 5.0, true, false},
      {"5.001 s: dropped, and forgotten", 0, false, 5.001, false, false},
      {"arrived before it was sent", 0, false, -0.001, false, false},
      {"NaN", kNaN, true, 0.02, false, true},
      {"+inf", kInf, true, 0.02, false, true},
      {"-inf", -kInf, true, 0.02, false, true},
      {"the neighbouring double above", 1, false, 0.02, false, true},
      {"the neighbouring double below", -1, false, 0.02, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness per case, since the checks below rely on latency and confirmation starting out
    // unset.
    ProbeHarness h;
    double echo = h.sentAt;
    if (c.replace) {
      echo = c.echoOffset;
    } else if (c.echoOffset != 0) {
      // Only the sign of echoOffset matters here: it picks the adjacent double, the smallest
      // possible mismatch, to show that the lookup has no tolerance.
      echo = std::nextafter(h.sentAt, c.echoOffset > 0 ? kInf : -kInf);
    }
    h.state->handleLatencyProbeResponse(kPeerStream, echo, h.sentAt + c.roundTripSeconds);
    EXPECT_EQ(h.outstanding().contains(h.sentAt), c.stillOutstanding);
    EXPECT_EQ(h.stats().latencyInitialized, c.counted);
    EXPECT_EQ(h.stats().twoWayControlConfirmedAt > 0, c.counted);
    if (c.counted) {
      EXPECT_GT(h.stats().latencyMs, 0);
      EXPECT_EQ(h.state->latencyMs(), h.stats().latencyMs) << "the selected row's latency is published";
    }
  }
}

TEST(LatencyProbeResponseTest, AnAnswerConfirmsTheLinkAndPromotesTheRow) {
  ProbeHarness h;
  // Starting from validating means that subscribed below can only come from the answer.
  h.setRow([](ArdvexConnection& row) { row.status = ArdvexConnectionStatus::validating; });
  const double now = h.state->monotonicSeconds();
  h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.02);
  EXPECT_EQ(h.stats().twoWayControlConfirmedAt, now);
  EXPECT_EQ(h.stats().lastActivityAt, now);
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::subscribed);
  // The engine's tracker smooths; its first sample is the round trip itself.
  EXPECT_NEAR(h.stats().latencyMs, 10.0, 1e-6);
  EXPECT_NEAR(*h.state->audioEngine().peerRTT("127.0.0.3:40000"), 0.02, 1e-9);

  // The first answer removed the send time; if this one counted, its 40 ms round trip would be a
  // 20 ms sample and pull the latency off 10.
  h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.04);
  EXPECT_NEAR(h.stats().latencyMs, 10.0, 1e-6) << "a second answer to one probe is dropped";
}

// The send time stamped on a request is read before it waits on the
// transport's queue; where the transport says when it left, the round trip
// runs from then. The stamp still names the probe.
TEST(LatencyProbeResponseTest, TheRoundTripRunsFromWhenTheRequestLeft) {
  ProbeHarness h;
  // 0.0075 - 0.0055 leaves a 2 ms round trip, so 1 ms of latency; measured from the stamp it would
  // be 3.75 ms.
  h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.0075, h.sentAt + 0.0055);
  EXPECT_FALSE(h.outstanding().contains(h.sentAt));
  EXPECT_NEAR(h.stats().latencyMs, 1.0, 1e-6);
  EXPECT_NEAR(*h.state->audioEngine().peerRTT("127.0.0.3:40000"), 0.002, 1e-9);
}

TEST(LatencyProbeResponseTest, WhatAnswersAreIgnoredOrOnlyConfirm) {
  {
    SCOPED_TRACE("a configuration warning keeps its latency but is confirmed");
    ProbeHarness h;
    h.setRow([](ArdvexConnection& row) {
      row.status = ArdvexConnectionStatus::warning;
      row.statusReason = "Endpoint mismatch";
    });
    // A marker value: the 20 ms round trip would otherwise store 10.
    h.stats().latencyMs = 33;
    h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.02);
    EXPECT_EQ(h.stats().latencyMs, 33);
    EXPECT_GT(h.stats().twoWayControlConfirmedAt, 0);
  }
  {
    SCOPED_TRACE("the peer said goodbye");
    ProbeHarness h;
    h.state->runtimeTables().peerByeControlTimestampByConnectionID[h.id] = 1;
    h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.02);
    // The probe is still there, so the answer was turned away before the send time was looked up.
    EXPECT_TRUE(h.outstanding().contains(h.sentAt));
  }
  {
    SCOPED_TRACE("no row selected: the published latency stays");
    ProbeHarness h;
    h.state->setSelectedConnectionID(std::nullopt);
    // Set after the row is deselected, so that 7 is the value in place when the answer arrives.
    h.state->setLatencyMs(7);
    h.state->handleLatencyProbeResponse(kPeerStream, h.sentAt, h.sentAt + 0.02);
    EXPECT_EQ(h.state->latencyMs(), 7);
    EXPECT_TRUE(h.stats().latencyInitialized);
  }
  {
    SCOPED_TRACE("this row's own stream, the peer's not yet registered");
    ProbeHarness h;
    // Removes the binding made by the harness, leaving the row's local stream ID as the only way
    // to find it.
    h.state->runtimeTables().connectionStreamIDs.clear();
    const uint32_t own = h.state->localStreamID(h.id);
    h.state->handleLatencyProbeResponse(own, h.sentAt, h.sentAt + 0.02);
    EXPECT_TRUE(h.stats().latencyInitialized);
  }
  {
    SCOPED_TRACE("an unknown stream");
    ProbeHarness h;
    h.state->handleLatencyProbeResponse(kPeerStream + 1, h.sentAt, h.sentAt + 0.02);
    EXPECT_TRUE(h.outstanding().contains(h.sentAt));
  }
}

}  // namespace
}  // namespace ardvex::app::test
