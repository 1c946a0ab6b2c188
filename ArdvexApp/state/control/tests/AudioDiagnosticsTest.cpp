/*
 * Feeds hand-made engine reports for one row through applyAudioDiagnostics and reads back what
 * they leave on the row and its statistics. The harness binds the peer's stream to the row, and
 * report() stamps activity and usually the two-way confirmation before it applies a single stream.
 * Warnings build up and lift over consecutive reports, so the order of the reports within one
 * harness matters. The last test switches the process-wide locale and puts it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>

#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

// "Studio B" subscribed, bound to its peer's stream, its two-way control and
// activity fresh at every report.
struct DiagnosticsHarness : StatusHarness {
  DiagnosticsHarness() {
    // The report carries only a stream ID; this entry leads from it to the row.
    state->runtimeTables().connectionStreamIDs[kPeerStream] = id;
    setRow([](ArdvexConnection& row) {
      row.status = ArdvexConnectionStatus::subscribed;
      row.statusReason = "Connected";
    });
  }
  // Only the loss varies. The other figures are fixed, and later checks expect the 12.5 ms latency
  // and 0.75 ms jitter back.
  static engine::PCMReceiveStreamDiagnostics stream(double loss, uint32_t streamID = kPeerStream) {
    engine::PCMReceiveStreamDiagnostics s;
    s.streamID = streamID;
    s.receivedBlocksPerSecond = 100;
    s.playedFramesPerSecond = 48000;
    s.queuedLatencyMs = 12.5;
    s.lossPercent = loss;
    s.jitterMs = 0.75;
    return s;
  }
  // With confirmed false the earlier confirmation time stands, so a test can age it while activity
  // stays fresh.
  void report(double loss, bool confirmed = true) {
    stats().lastActivityAt = state->monotonicSeconds();
    if (confirmed) stats().twoWayControlConfirmedAt = state->monotonicSeconds();
    engine::PCMAudioDiagnostics d;
    d.receiveStreams = {stream(loss)};
    state->applyAudioDiagnostics(d);
  }
};

// Three lossy reports in a row raise the warning and five clean ones lift it. In the alternating
// case each 1.0 % breaks the run, so even the third 2.5 % does not warn. While warned, a lossy
// 3.04 rewrites the text as 3.0%, but clean reports leave the old 5.0% standing until the fifth.
TEST(AudioDiagnosticsTest, PlaybackLossWarnsWithHysteresis) {
  using S = ArdvexConnectionStatus;
  struct Step {
    double loss;
    bool confirmed;
    S status;
    const char* reason;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"three reports at 2.5 % warn; the text follows the loss",
       {{2.5, true, S::subscribed, "Connected"},
        {2.5, true, S::subscribed, "Connected"},
        {2.5, true, S::warning, "Playback loss 2.5%"},
        {3.04, true, S::warning, "Playback loss 3.0%"}}},
      {"alternating 2.5 % and 1.0 % never warns",
       {{2.5, true, S::subscribed, "Connected"},
        {1.0, true, S::subscribed, "Connected"},
        {2.5, true, S::subscribed, "Connected"},
        {1.0, true, S::subscribed, "Connected"},
        {2.5, true, S::subscribed, "Connected"}}},
      {"five clean reports lift the warning",
       {{5, true, S::subscribed, "Connected"},
        {5, true, S::subscribed, "Connected"},
        {5, true, S::warning, "Playback loss 5.0%"},
        {0.3, true, S::warning, "Playback loss 5.0%"},
        {0.3, true, S::warning, "Playback loss 5.0%"},
        {0.3, true, S::warning, "Playback loss 5.0%"},
        {0.35, true, S::warning, "Playback loss 5.0%"},
        {0.0, true, S::subscribed, "Connected"}}},
      {"loss above 100 % reads as 100 %",
       {{250, true, S::subscribed, "Connected"},
        {250, true, S::subscribed, "Connected"},
        {250, true, S::warning, "Playback loss 100.0%"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for each case, since the runs of lossy and clean reports carry over from step
    // to step.
    DiagnosticsHarness h;
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(++n);
      h.report(step.loss, step.confirmed);
      EXPECT_EQ(h.row().status, step.status);
      EXPECT_EQ(h.row().statusReason, step.reason);
    }
  }
}

TEST(AudioDiagnosticsTest, RecoveryNeedsAFreshConfirmation) {
  DiagnosticsHarness h;
  for (int i = 0; i < 3; ++i) h.report(4.0);
  // The warning must stand first, or its survival below would prove nothing.
  ASSERT_EQ(h.row().statusReason, "Playback loss 4.0%");
  // Stale confirmation: the row is not live, so nothing can lift it.
  h.stats().twoWayControlConfirmedAt = h.state->monotonicSeconds() - 5.5;
  // Six clean reports, one more than lift a confirmed row's warning, so only the stale
  // confirmation can be holding it.
  for (int i = 0; i < 6; ++i) h.report(0.3, false);
  EXPECT_EQ(h.row().status, ArdvexConnectionStatus::warning);
  EXPECT_EQ(h.row().statusReason, "Playback loss 4.0%");
  EXPECT_EQ(h.row().lossPercent, 0) << "a row that is not live shows no loss";
  EXPECT_FALSE(h.stats().measuredReceiveAudioLatencyInitialized);
}

TEST(AudioDiagnosticsTest, WhatARowShowsAndKeeps) {
  {
    SCOPED_TRACE("figures of a live row; negatives read as 0");
    DiagnosticsHarness h;
    h.stats().lastActivityAt = h.state->monotonicSeconds();
    h.stats().twoWayControlConfirmedAt = h.state->monotonicSeconds();
    engine::PCMAudioDiagnostics d;
    auto s = DiagnosticsHarness::stream(-3);
    s.jitterMs = -1;
    s.queuedLatencyMs = -5;
    auto later = DiagnosticsHarness::stream(1.5);
    // The vector holds copies: the new stream ID given to the first entry leaves s itself on
    // kPeerStream for the second report.
    d.receiveStreams = {s, later};
    d.receiveStreams[0].streamID = kPeerStream + 1;  // also this row's
    h.state->runtimeTables().connectionStreamIDs[kPeerStream + 1] = h.id;
    h.state->applyAudioDiagnostics(d);
    EXPECT_EQ(h.row().lossPercent, 1.5) << "the later stream of a row wins";
    EXPECT_EQ(h.row().jitterMs, 0.75);
    EXPECT_EQ(h.stats().measuredReceiveAudioLatencyMs, 12.5);
    EXPECT_EQ(h.stats().lastReceiveAudioPacketAt, h.state->monotonicSeconds());

    // The negative stream alone now has to overwrite 1.5, 0.75 and 12.5, so the zeros cannot be
    // mere defaults.
    d.receiveStreams = {s};
    h.state->applyAudioDiagnostics(d);
    EXPECT_EQ(h.row().lossPercent, 0);
    EXPECT_EQ(h.row().jitterMs, 0);
    EXPECT_EQ(h.stats().measuredReceiveAudioLatencyMs, 0);
  }
  {
    SCOPED_TRACE("a configuration warning keeps its reason however high the loss");
    DiagnosticsHarness h;
    h.setRow([](ArdvexConnection& row) {
      row.status = ArdvexConnectionStatus::warning;
      row.statusReason = "Endpoint mismatch";
    });
    // One report more than is enough to turn a connected row's reason into a loss text.
    for (int i = 0; i < 4; ++i) h.report(50);
    EXPECT_EQ(h.row().statusReason, "Endpoint mismatch");
  }
  {
    SCOPED_TRACE("a disabled or non-receiving row keeps its figures");
    // The first round has both switches off, the second only receiving.
    for (bool enabled : {false, true}) {
      DiagnosticsHarness h;
      h.setRow([&](ArdvexConnection& row) {
        row.enabled = enabled;
        row.receiveEnabled = false;
        row.lossPercent = 4;
        row.jitterMs = 2;
      });
      // The report brings loss 1 and jitter 0.75, so 4 and 2 remain only if nothing is written.
      h.report(1);
      EXPECT_EQ(h.row().lossPercent, 4);
      EXPECT_EQ(h.row().jitterMs, 2);
    }
  }
}

// The application runs under the user's locale; the reason is written the
// same under a comma-decimal one.
TEST(AudioDiagnosticsTest, TheLossTextIgnoresTheUsersLocale) {
  // A null argument only queries. The name is copied because a later setlocale call may overwrite
  // the returned text.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const std::locale savedGlobal;
  // A failed setlocale changes nothing, so leaving early needs no restoring.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    if (std::getenv("CI")) FAIL() << "de_DE.UTF-8 is missing (scripts/deps makes it)";
    GTEST_SKIP() << "de_DE.UTF-8 is not installed; scripts/deps makes it";
  }
  std::locale::global(std::locale("de_DE.UTF-8"));
  // Shows that the comma is really in force; otherwise the text check would pass without testing
  // anything.
  ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
  {
    DiagnosticsHarness h;
    for (int i = 0; i < 3; ++i) h.report(2.5);
    EXPECT_EQ(h.row().statusReason, "Playback loss 2.5%");
  }
  // Setting a named global C++ locale also sets the C locale, so the C one is restored after it.
  std::locale::global(savedGlobal);
  std::setlocale(LC_ALL, saved.c_str());
  // Comes last so that numbers use a point from here on, whatever the saved locale held.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace ardvex::app::test
