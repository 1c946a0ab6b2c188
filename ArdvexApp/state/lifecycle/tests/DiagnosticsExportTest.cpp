// The diagnostics file against its whole text on a fixed clock, and the
// export's outcomes.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ArdvexApp/state/lifecycle/DiagnosticBundle.h"
#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "platform/calendar/TimeZone.h"

namespace ardvex::app {
namespace {

using test::LifecycleFixture;
namespace fs = std::filesystem;

// JSON has no form for NaN or infinity. The tests expect null wherever a measurement is one of
// them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two rows: one measured (12.5 ms one way) with a jitter that went NaN,
// one disabled without any measurement; a peer name that is not UTF-8.
struct DiagnosticsFixture : LifecycleFixture {
  DiagnosticsFixture() {
    ArdvexConnection measured;
    measured.name = "Studio B";
    measured.enabled = true;
    measured.host = "192.0.2.7";
    measured.port = "50000";
    measured.password = "not-in-diagnostics";
    measured.status = ArdvexConnectionStatus::subscribed;
    ArdvexConnection idle;
    idle.name = "Spare";
    idle.enabled = false;
    idle.host = "";
    idle.port = "0x";
    state->setConnections({measured, idle});
    // The measurements go in through the rows as read back from the state, and the latency goes
    // into a separate table keyed by the row's id. The second row gets no entry there.
    auto rows = state->connections();
    rows[0].txMbps = 1.5;
    rows[0].rxMbps = 2.25;
    rows[0].lossPercent = 0.5;
    rows[0].jitterMs = kNaN;
    state->setConnections(rows);
    auto& stats = state->runtimeTables().connectionStats[rows[0].id];
    // One way. The file shows the round trip, so 12.5 appears as 25.0 in the expected text.
    stats.latencyMs = 12.5;
    stats.latencyInitialized = true;
    state->setLocalName("Studio A");
    state->setUdpListenPort("50123");
    state->setStatusText("Ready");
    auto diagnostics = engine::PCMAudioDiagnostics::empty();
    diagnostics.sentPacketsPerSecond = 1000;
    // Infinity takes the same path as NaN and ends up as null under receiveJitterMs.
    diagnostics.receiveJitterMs = std::numeric_limits<double>::infinity();
    state->setAudioDiagnostics(diagnostics);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28, an opening bracket, cannot continue one. The
    // log therefore holds one ill-formed byte.
    m.log->log("peer name \xC3\x28 refused", "Bridge");
    // The test takes the log's contents as its reference, so the line has to have arrived by then.
    m.log->flush();
  }
};

// The complete text up to the log, compared character by character: a field added, renamed or
// moved has to be changed here too, in its sorted place. Values that are absent have no key, such
// as audioLatencyMs in the second row or the audio devices. The listening port is written as a
// number although it is set as text, while the rows' ports stay strings and can hold something
// like 0x.
constexpr const char* kGoldenHead = R"(=== Ardvex Diagnostics Export 2024-01-02T03:04:05Z ===

{
  "audioDiagnostics": {
    "activeOpusBitratePerChannel": 0,
    "allocationOverflowCount": 0,
    "asrcAppliedRatioPeakPpm": 0.0,
    "assembledFramesPerSecond": 0,
    "automaticLatencyAdjustmentEnabled": true,
    "concealedFramesPerSecond": 0,
    "configuredOpusBitratePerChannel": 0,
    "correctionSlipsPerSecond": 0,
    "droppedFragmentsPerSecond": 0,
    "effectiveFECEnabled": false,
    "effectiveJitterTargetMs": 0.0,
    "effectivePacketLatencyMs": 0.0,
    "halInputIrregularCallbacksPerSecond": 0,
    "halOutputIrregularCallbacksPerSecond": 0,
    "halRenderErrorsPerSecond": 0,
    "inputPeak": 0.0,
    "jitterQueueDepth": 0,
    "jitterTargetMs": 0.0,
    "outputPeak": 0.0,
    "overrunSequencesPerSecond": 0,
    "playedFramesPerSecond": 0,
    "poolOverflowCount": 0,
    "receiveJitterMs": null,
    "receiveLossPercent": 0.0,
    "receiveRuntimeAllocBytes": 0,
    "receiveStreams": [],
    "receivedFragmentsPerSecond": 0,
    "resamplerFrameMismatchesPerSecond": 0,
    "retainedPlaybackSnapshotCount": 0,
    "retransmittedWiresPerSecond": 0,
    "sentPacketsPerSecond": 1000,
    "underrunFramesPerSecond": 0
  },
  "connectionState": "Idle",
  "connections": [
    {
      "audioLatencyMs": 92.5,
      "enabled": true,
      "host": "192.0.2.7",
      "jitterMs": null,
      "latencyMs": 25.0,
      "lossPercent": 0.5,
      "name": "Studio B",
      "port": "50000",
      "receiveEnabled": true,
      "rxMbps": 2.25,
      "status": "subscribed",
      "transmitEnabled": true,
      "txMbps": 1.5
    },
    {
      "enabled": false,
      "host": "",
      "jitterMs": 0.0,
      "latencyMs": 0.0,
      "lossPercent": 0.0,
      "name": "Spare",
      "port": "0x",
      "receiveEnabled": true,
      "rxMbps": 0.0,
      "status": "unknown",
      "transmitEnabled": true,
      "txMbps": 0.0
    }
  ],
  "diagnostics": [],
  "exportedAt": "2024-01-02T03:04:05Z",
  "incomingSampleRate": 48000,
  "localName": "Studio A",
  "networkInterface": "Any",
  "outgoingSampleRate": 48000,
  "route": "Disconnected",
  "statusText": "Ready",
  "udpListenPort": 50123
}

=== Ardvex Event Log ===
)";

TEST(DiagnosticsExportTest, WholeFileOnAFixedClock) {
  DiagnosticsFixture f;
  // Read before the export text is built, as the independent copy that the end of the file is
  // compared with.
  const std::string log = f.m.log->contents();
  const std::string text = f.state->diagnosticsText();
  // Has to hold before the rest is looked at, because the log is cut out by the length of this
  // head.
  ASSERT_EQ(text.substr(0, std::string(kGoldenHead).size()), kGoldenHead);
  // The log follows whole, its ill-formed byte replaced.
  std::string expectedLog = log;
  const auto bad = expectedLog.find("\xC3\x28");
  ASSERT_NE(bad, std::string::npos);
  // Replaces one byte with the three bytes of U+FFFD. The bracket after it is valid by itself and
  // stays, so the log grows by two bytes.
  expectedLog.replace(bad, 1, "\xEF\xBF\xBD");
  EXPECT_EQ(text.substr(std::string(kGoldenHead).size()), expectedLog);
  EXPECT_EQ(text.find("not-in-diagnostics"), std::string::npos);
}

TEST(DiagnosticsExportTest, BundleEdgeCases) {
  DiagnosticBundle bundle;
  bundle.audioDiagnostics = engine::PCMAudioDiagnostics::empty();
  engine::PCMReceiveStreamDiagnostics stream;
  stream.streamID = 7;
  stream.jitterMs = kNaN;
  bundle.audioDiagnostics.receiveStreams = {stream};
  // 0xFF occurs nowhere in valid UTF-8, so it has to be replaced for the JSON to be written and
  // parsed again.
  bundle.localName = "Bad \xFF name";
  DiagnosticBundle::Connection row;
  row.audioLatencyMs = 20.0;
  bundle.connections = {row};
  const auto j = nlohmann::json::parse(bundle.json());
  EXPECT_TRUE(j["audioDiagnostics"]["receiveStreams"][0]["jitterMs"].is_null());
  EXPECT_EQ(j["audioDiagnostics"]["receiveStreams"][0]["streamID"], 7);
  EXPECT_EQ(j["localName"], "Bad \xEF\xBF\xBD name");
  // A device that is not set is left out altogether, not written as null. Empty lists, in
  // contrast, are written as [].
  EXPECT_FALSE(j.contains("inputDevice"));
  EXPECT_FALSE(j.contains("outputDevice"));
  EXPECT_EQ(j["diagnostics"], nlohmann::json::array());
  // Sorted keys: first and last of each object as written.
  const std::string text = bundle.json();
  // Compared in the raw text, because the parsed object sorts its keys itself and would hide a
  // wrong order.
  EXPECT_LT(text.find("\"audioDiagnostics\""), text.find("\"connectionState\""));
  EXPECT_LT(text.find("\"statusText\""), text.find("\"udpListenPort\""));
  EXPECT_LT(text.find("\"audioLatencyMs\""), text.find("\"enabled\""));

  bundle.connections.clear();
  bundle.inputDevice = "Interface In";
  const auto empty = nlohmann::json::parse(bundle.json());
  EXPECT_EQ(empty["connections"], nlohmann::json::array());
  EXPECT_EQ(empty["inputDevice"], "Interface In");

  // A breakdown's total counts only parts that are 0 or more.
  EXPECT_EQ((AudioLatencyBreakdown{2, 3, 4, 5, 6}.totalMs()), 20.0);
  // The negative part is skipped, not subtracted: 2 + 3 + 5 + 6 = 16, where a plain sum would give
  // 12.
  EXPECT_EQ((AudioLatencyBreakdown{2, 3, -4, 5, 6}.totalMs()), 16.0);
}

TEST(DiagnosticsExportTest, ExportOutcomes) {
  {
    SCOPED_TRACE("written, also while locked");
    DiagnosticsFixture f;
    // The lock does not hold back this export, unlike the configuration import, which only beeps.
    f.state->setIsUILocked(true);
    const fs::path target = f.documents / "diag.txt";
    f.m.ui->saveAnswer = target.string();
    f.state->exportDiagnostics();
    ASSERT_EQ(f.m.ui->panels.size(), 1u);
    // The suggested name is in the host's own time zone. The expected one is built from the same
    // zone, so the test does not depend on where it runs.
    EXPECT_EQ(f.m.ui->panels[0].suggestedName,
              LifecycleFiles::diagnosticsFileName(test::kFileClock, *platform::captureHostTimeZone()));
    EXPECT_EQ(f.m.ui->panels[0].fileExtensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(f.state->statusText(), "Diagnostics exported");
    EXPECT_TRUE(f.m.logged("Bridge", "Diagnostics exported to " + target.string()));
    EXPECT_EQ(LifecycleFixture::mode(target), 0600u);
    EXPECT_TRUE(test::TestMachine::readFile(target).starts_with("=== Ardvex Diagnostics Export "));
  }
  {
    SCOPED_TRACE("cancelled");
    DiagnosticsFixture f;
    // No answer is set for the panel, which counts as cancelled. The fixture's "Ready" must
    // remain.
    f.state->exportDiagnostics();
    EXPECT_EQ(f.state->statusText(), "Ready");
  }
  {
    SCOPED_TRACE("write fails");
    DiagnosticsFixture f;
    f.m.ui->saveAnswer = (f.documents / "missing" / "diag.txt").string();
    // Takes the lines logged so far, so that the empty result at the end speaks for the export
    // alone. A failure here shows in the status but not in the log, whereas a failed configuration
    // export is logged as well.
    f.m.newLines("Bridge");
    f.state->exportDiagnostics();
    EXPECT_TRUE(f.state->statusText().starts_with("Diagnostics export failed: ")) << f.state->statusText();
    // Longer than the fixed start, so a description of the error has to follow it.
    EXPECT_GT(f.state->statusText().size(), std::string("Diagnostics export failed: ").size());
    EXPECT_TRUE(f.m.newLines("Bridge").empty());
  }
}

}  // namespace
}  // namespace ardvex::app
