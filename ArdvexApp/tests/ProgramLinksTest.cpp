// Two built ardvex programs over the links two studios really have, judged
// by what their playback devices play, as the two-programs test judges
// them (network namespaces of their own, configured by their files, tones
// in, every 100 ms block of every channel fitted), for a minute each way:
//   - through an impairment relay in a namespace between theirs: delay
//     variation of +-5 and +-20 ms (uniform, datagrams overtaking one
//     another), 1 % of datagrams 6 ms late, 3 % bursty loss, and all of
//     them at once;
//   - on two clocks: each program on a private PipeWire of its own whose
//     graph a test driver runs at +50 and -50 ppm, over a plain path and
//     through the relay;
//   - at the floor: the smallest settings at quantum 128 on one graph,
//     capture to playback, beside the graph's own latency through a filter
//     that adds nothing.
// What the receiver must do there: >= 99 % of channel-blocks clean (SNR >=
// 60 dB), the pitch of each 10 s stretch within +-5 ppm of the true drift
// between the two clocks, each channel's gain within 1 dB, and the delay
// from capture to playback within twice the relay's delay spread + one
// packet + 10 ms beyond the graph's period; at the floor, within packet +
// one period + the graph's own latency + 1 ms, clean. Tones sit below 5 kHz
// on four channels and above 10 kHz on the other four, where interpolation
// and rate conversion faults show.
//
// Two cases show what the rig itself leaves: one clock on a plain path,
// and through the relay asked for nothing.
//
// Each case takes one to two minutes: label "links" (scripts/test --links),
// Release tree, run alone. Every process a case starts (the programs, the
// relay, JackTrip, the servers) is stopped by its PID when the case ends,
// pass or fail, and ends with the test's process should that go first.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexApp/tests/TwoProgramsHarness.h"
#include "testsupport/GraphRate.h"
#include "testsupport/ImpairmentRelayProcess.h"
#include "testsupport/MachineStallWatch.h"
#include "testsupport/TestGraphDriver.h"
#include "testsupport/ToneBlockJudge.h"

namespace ardvex::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
constexpr auto kLaunchBound = 60s;
constexpr double kStretchSeconds = 10;
constexpr int kStretches = 6;
constexpr double kSettleSeconds = 10;
constexpr uint16_t kPort = 32102;

// Four tones below 5 kHz and four above 10 kHz a side, each on a 10 Hz
// bin, none a low harmonic of another.
const std::vector<double> kTonesA{310, 770, 1570, 3710, 10510, 12730, 15130, 18370};
const std::vector<double> kTonesB{410, 890, 1730, 4130, 11090, 13370, 16210, 17930};

struct LinkCase {
  std::string name;
  bool relayed = false;
  LinkImpairment impairment;
  // The two graphs' clocks; one server for both programs when equal.
  double ppmA = 0;
  double ppmB = 0;
  uint64_t seed = 57;

  bool twoServers() const { return ppmA != ppmB; }
  // The spread of the delay the relay adds, in ms: uniform variation over
  // twice the jitter, and the late datagrams' extra delay on top.
  double delaySpreadMs() const {
    return 2 * impairment.jitterMs + (impairment.reorderFraction > 0 ? impairment.reorderDelayMs : 0);
  }
};

// Cases print as their names.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

LinkImpairment jitter(double ms) {
  LinkImpairment i;
  i.delayMs = ms;
  i.jitterMs = ms;
  return i;
}
LinkImpairment lateByReordering() {
  LinkImpairment i;
  i.reorderFraction = 0.01;
  i.reorderDelayMs = 6;
  return i;
}
LinkImpairment burstyLoss() {
  LinkImpairment i;
  i.burstLossFraction = 0.03;
  i.burstLength = 3;
  return i;
}
LinkImpairment combined() {
  LinkImpairment i = jitter(5);
  i.reorderFraction = 0.01;
  i.reorderDelayMs = 6;
  i.burstLossFraction = 0.03;
  i.burstLength = 3;
  return i;
}

std::string describe(const LinkImpairment& i) {
  std::ostringstream out;
  out << "delay " << i.delayMs << " ms +- " << i.jitterMs << " ms, " << 100 * i.reorderFraction << " % late by "
      << i.reorderDelayMs << " ms, " << 100 * i.burstLossFraction << " % bursty loss (mean burst " << i.burstLength
      << "), " << 100 * i.lossFraction << " % random loss, " << 100 * i.duplicateFraction << " % duplicated";
  return out.str();
}

// A failed case keeps both programs' session logs beside the test's run
// (a minute of them is too long to print): what each engine saw and did.
void keepSessionLogs(const std::string& name, RunningProgram& a, RunningProgram& b) {
  const std::filesystem::path kept = std::filesystem::current_path() / "links-logs";
  std::filesystem::create_directories(kept);
  std::ofstream(kept / (name + "-A.log")) << a.seen();
  std::ofstream(kept / (name + "-B.log")) << b.seen();
  std::cout << "the programs' session logs: " << (kept / (name + "-{A,B}.log")).string() << "\n";
}

// The devices of one studio or both on the server at `remote`, in the
// driver's `group`, playing the tables above.
StudioDeviceOptions studioOptions(const std::string& remote, const std::string& group, bool a = true, bool b = true) {
  StudioDeviceOptions options;
  options.a = a;
  options.b = b;
  options.remote = remote;
  options.group = group;
  options.tonesA = kTonesA;
  options.tonesB = kTonesB;
  return options;
}

// One private server with its graph's driver.
struct ClockedServer {
  std::unique_ptr<PrivatePipeWire> server;
  std::unique_ptr<TestGraphDriver> driver;
  std::string group;
};

// Frames a graph's clock counted against those a follower processed, over
// the stretches judged: what a busy machine took from the graph itself.
// And the rate each stretch was processed at, by the follower's own
// readings of CLOCK_MONOTONIC (GraphRate.h: within about 10 ppm).
struct GraphAccount {
  int64_t counted = 0;
  int64_t processed = 0;
  std::vector<double> measuredPpm;
  void add(const std::vector<TestFilter::Cycle>& cycles) {
    std::vector<GraphReading> readings;
    for (const auto& c : cycles) readings.push_back({c.monotonicNanos, c.position, c.duration});
    if (const auto rate = measureGraphRate(readings, kRate)) {
      counted += rate->framesCounted;
      processed += rate->framesProcessed;
      measuredPpm.push_back(rate->ppm);
    }
  }
  std::string figures() const {
    std::ostringstream out;
    out << "processed " << processed << " of " << counted << " frames its clock counted, at (ppm, by stretch)";
    for (const double ppm : measuredPpm) out << " " << ppm;
    return out.str();
  }
};

// Sums the "concealed=N" of each stream's second in a program's session
// log from `from` on: what the engine says it concealed (frames it had no
// audio for and frames the render filled in), for the report beside what
// was heard. The render's own fill alone ("jitterConcealFrames") left out
// every sequence a loss left in part, and read 0 where 2 % was concealed.
int64_t engineConcealedFrames(const std::string& log, size_t from) {
  int64_t frames = 0;
  const std::string line = "event=receive-stress-summary scope=stream ";
  const std::string key = " concealed=";
  for (size_t at = log.find(line, from); at != std::string::npos; at = log.find(line, at + 1)) {
    const size_t end = log.find('\n', at);
    const size_t field = log.find(key, at);
    if (field < end) frames += std::atoll(log.c_str() + field + key.size());
  }
  return frames;
}

// The machine's own stalls over the judged stretches, beside the figures
// they move: a buffer covers lateness that recurs, whoever caused it.
std::string describe(const MachineStallWatch::Figures& f) {
  std::ostringstream out;
  out << "the machine: of " << f.wakeups << " wake-ups of a " << (f.realtime ? "realtime" : "non-realtime (!)")
      << " thread every millisecond, " << f.over2Ms << " came over 2 ms late, " << f.over5Ms << " over 5 ms, "
      << f.over10Ms << " over 10 ms; the latest " << f.longestMs << " ms";
  return out.str();
}

// The index after the last sample above -80 dBFS on any channel.
size_t lastSoundOf(const std::vector<std::vector<float>>& frames) {
  size_t last = 0;
  for (const auto& channel : frames) {
    for (size_t i = 0; i < channel.size(); ++i) {
      if (std::abs(channel[i]) > 1e-4f) last = std::max(last, i + 1);
    }
  }
  return last;
}

// Both ends of both directions on one graph, recorded in the same cycles:
// A In's capture (what program A takes in), B Out's monitor (what program
// B played), B In's capture and A Out's monitor, first channel each. The
// delay from the silence entering one end to its leaving the other is
// counted in frames: no clock is read.
class EdgeRecorder {
 public:
  explicit EdgeRecorder(StudioDevices& devices) {
    recorder_ = std::make_unique<TestFilter>(devices.maker(), "ardvex-edges", TestFilter::Kind::reader, 4, nullptr,
                                             size_t(2 * kRate));
    const std::string ends[4] = {std::string(StudioDevices::kAIn) + ":capture_AUX0",
                                 std::string(StudioDevices::kBOut) + ":monitor_AUX0",
                                 std::string(StudioDevices::kBIn) + ":capture_AUX0",
                                 std::string(StudioDevices::kAOut) + ":monitor_AUX0"};
    linked_ = true;
    for (int port = 0; port < 4; ++port) {
      bool linked = false;
      // Ports come a little after their node.
      for (int look = 0; look < 100 && !linked; ++look) {
        linked = devices.linkPorts(ends[port], "ardvex-edges:in_" + std::to_string(port + 1));
        if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      linked_ = linked_ && linked;
    }
  }
  bool linked() const { return linked_; }

  // A to B and B to A at once, silencing both writers for the moment.
  std::pair<std::optional<double>, std::optional<double>> delaysMs(TestFilter& writerA, TestFilter& writerB) {
    recorder_->rewind();
    // Sound on every end before the silence begins.
    const bool sounding = !recorder_->take(size_t(0.2 * kRate)).empty();
    writerA.silence();
    writerB.silence();
    const auto frames = recorder_->take(size_t(1.7 * kRate));
    writerA.silence(false);
    writerB.silence(false);
    if (!sounding || frames.size() != 4) return {};
    const auto delay = [&](size_t in, size_t out) -> std::optional<double> {
      const size_t entered = lastSoundOf({frames[in]});
      const size_t left = lastSoundOf({frames[out]});
      if (entered == 0 || left == 0 || entered == frames[in].size() || left == frames[out].size()) return std::nullopt;
      return (double(left) - double(entered)) / kRate * 1000;
    };
    return {delay(0, 1), delay(2, 3)};
  }

 private:
  std::unique_ptr<TestFilter> recorder_;
  bool linked_ = false;
};

class ProgramLinksTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void TearDown() override {
    for (auto* program : {&programA_, &programB_}) {
      if (*program) (*program)->stop();
    }
    if (relay_) relay_->stop();
  }

  // The servers, their drivers and the devices on them; empty when made.
  std::string makeGraphs(const LinkCase& c) {
    const auto clocked = [&](double ppm, const std::string& group) -> std::optional<std::string> {
      ClockedServer s;
      s.server = std::make_unique<PrivatePipeWire>(PrivatePipeWireOptions{.adopt = false});
      if (!s.server->skipReason().empty()) return "skip: " + s.server->skipReason();
      s.group = group;
      TestGraphDriverOptions options;
      options.remote = s.server->socket();
      options.ppm = ppm;
      options.group = group;
      options.nodeName = group + "-driver";
      s.driver = std::make_unique<TestGraphDriver>(options);
      if (!s.driver->problem().empty()) return s.driver->problem();
      servers_.push_back(std::move(s));
      return std::nullopt;
    };
    if (c.twoServers()) {
      if (auto problem = clocked(c.ppmA, "studio-a-clock")) return *problem;
      if (auto problem = clocked(c.ppmB, "studio-b-clock")) return *problem;
      devicesA_ = std::make_unique<StudioDevices>(
          kStretchSeconds + 1, studioOptions(servers_[0].server->socket(), servers_[0].group, true, false));
      devicesB_ = std::make_unique<StudioDevices>(
          kStretchSeconds + 1, studioOptions(servers_[1].server->socket(), servers_[1].group, false, true));
    } else {
      if (auto problem = clocked(c.ppmA, "studio-clock")) return *problem;
      devicesA_ = std::make_unique<StudioDevices>(kStretchSeconds + 1,
                                                  studioOptions(servers_[0].server->socket(), servers_[0].group));
    }
    for (auto* devices : {devicesA_.get(), devicesB_.get()}) {
      if (devices != nullptr && !devices->problem().empty()) return devices->problem();
    }
    if (!c.twoServers()) {
      edges_ = std::make_unique<EdgeRecorder>(*devicesA_);
      if (!edges_->linked()) return "the edge recorder did not link";
    }
    for (const auto& s : servers_) {
      if (!s.driver->waitDriving(20, 20)) return "the test driver never drove its graph";
    }
    return {};
  }
  StudioDevices& devicesOf(bool a) { return a || !devicesB_ ? *devicesA_ : *devicesB_; }
  const ClockedServer& serverOf(bool a) { return servers_[a || servers_.size() == 1 ? 0 : 1]; }

  void launch(bool a, const StudioConfig& config, const std::string& netns) {
    (a ? homeA_ : homeB_).write(configurationOf(config));
    auto& program = a ? programA_ : programB_;
    program = std::make_unique<RunningProgram>(ARDVEX_PROGRAM, netns, a ? homeA_ : homeB_,
                                               serverOf(a).server->runtimeDirectory(), "C.UTF-8");
    ASSERT_TRUE(program->started());
  }
  // Both recorders over the next `seconds` of their graphs.
  std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> listen(double seconds) {
    devicesOf(true).heard(true).rewind();
    devicesOf(false).heard(false).rewind();
    const auto frames = size_t(seconds * kRate);
    auto a = devicesOf(true).heard(true).take(frames, std::chrono::seconds(int(seconds) + 20));
    auto b = devicesOf(false).heard(false).take(frames, std::chrono::seconds(int(seconds) + 20));
    return {std::move(a), std::move(b)};
  }
  // Every channel of both playback devices carries its tone above -40
  // dBFS, within `seconds` of the graphs' time.
  bool awaitTones(double seconds) {
    app::test::ToneMeter meter;
    for (int look = 0; look < int(seconds / 0.25); ++look) {
      auto [a, b] = listen(0.25);
      if (a.empty() || b.empty()) return false;
      bool all = true;
      for (size_t c = 0; c < kTonesA.size(); ++c) {
        all = all && meter.levelDb(a[c], kTonesB[c]) > -40 && meter.levelDb(b[c], kTonesA[c]) > -40;
      }
      if (all) return true;
    }
    return false;
  }
  // Capture to playback both ways at once: where the silence each writer
  // began lands in the other side's recording. On one graph, counted in
  // frames by the edge recorder (both ends recorded in the same cycles);
  // on two, on CLOCK_MONOTONIC as each end's process callback read it
  // (a graph's own clock is read a cycle ahead by a follower running late,
  // a whole period off). Nothing for a side that stayed silent.
  std::pair<std::optional<double>, std::optional<double>> delaysMs() {
    if (edges_) return edges_->delaysMs(devicesOf(true).tones(true), devicesOf(false).tones(false));
    TestFilter& heardAtB = devicesOf(false).heard(false);
    TestFilter& heardAtA = devicesOf(true).heard(true);
    // Sound recorded before the silence begins, so that its edge lands
    // inside the recording however short the path.
    heardAtB.rewind();
    heardAtA.rewind();
    const bool sounding = !heardAtB.take(size_t(0.2 * kRate)).empty() && !heardAtA.take(size_t(0.2 * kRate)).empty();
    devicesOf(true).tones(true).silence();
    devicesOf(false).tones(false).silence();
    const auto measure = [&](TestFilter& heard, TestFilter& writer) -> std::optional<double> {
      const auto frames = heard.take(size_t(1.7 * kRate));
      if (!sounding || frames.empty()) return std::nullopt;
      const size_t lastSound = lastSoundOf(frames);
      if (lastSound == 0 || lastSound == frames[0].size() || writer.silencedAtMonotonicNanos() == 0) {
        return std::nullopt;
      }
      // The cycle that held the last sound, and the frame's place in it.
      size_t start = 0;
      for (const auto& cycle : heard.cycles()) {
        if (lastSound <= start + cycle.duration) {
          return (double(cycle.monotonicNanos) + double(lastSound - start) / kRate * 1e9 -
                  double(writer.silencedAtMonotonicNanos())) /
                 1e6;
        }
        start += cycle.duration;
      }
      return std::nullopt;
    };
    const auto toB = measure(heardAtB, devicesOf(true).tones(true));
    const auto toA = measure(heardAtA, devicesOf(false).tones(false));
    devicesOf(true).tones(true).silence(false);
    devicesOf(false).tones(false).silence(false);
    return {toB, toA};
  }

  // Gone in reverse, after TearDown stopped the programs and the relay:
  // the programs' homes, the devices, the namespaces, the servers.
  std::vector<ClockedServer> servers_;
  std::unique_ptr<NetworkPair> pair_;
  std::unique_ptr<RelayedNetwork> relayed_;
  std::unique_ptr<StudioDevices> devicesA_;
  std::unique_ptr<StudioDevices> devicesB_;
  std::unique_ptr<EdgeRecorder> edges_;
  ProgramHome homeA_;
  ProgramHome homeB_;
  std::unique_ptr<RunningProgram> programA_;
  std::unique_ptr<RunningProgram> programB_;
  std::unique_ptr<ImpairmentRelayProcess> relay_;
};

TEST_P(ProgramLinksTest, TwoProgramsPlayCleanOnTimeAtTheTruePitch) {
  const LinkCase& c = GetParam();
  const std::string problem = makeGraphs(c);
  if (problem.starts_with("skip: ")) GTEST_SKIP() << problem.substr(6);
  ASSERT_EQ(problem, "");

  StudioConfig a{"Studio A", "Studio B", "", "links pass", StudioDevices::kAIn, StudioDevices::kAOut};
  StudioConfig b{"Studio B", "Studio A", "", "links pass", StudioDevices::kBIn, StudioDevices::kBOut};
  std::string netnsA;
  std::string netnsB;
  if (c.relayed) {
    relayed_ = std::make_unique<RelayedNetwork>();
    RelayedNetwork* relayed = relayed_.get();
    if (!relayed->skipReason().empty()) GTEST_SKIP() << relayed->skipReason();
    const std::string port = std::to_string(kPort);
    auto arguments = relayArguments(c.impairment, c.seed);
    for (const std::string& word :
         {std::string("--a-listen"), std::string(RelayedNetwork::kRelayFacingA) + ":" + port, std::string("--a-peer"),
          std::string(RelayedNetwork::kAddressA) + ":" + port, std::string("--b-listen"),
          std::string(RelayedNetwork::kRelayFacingB) + ":" + port, std::string("--b-peer"),
          std::string(RelayedNetwork::kAddressB) + ":" + port}) {
      arguments.push_back(word);
    }
    relay_ = std::make_unique<ImpairmentRelayProcess>(ARDVEX_IMPAIRMENT_RELAY_PROGRAM, relayed->relay(), arguments);
    ASSERT_TRUE(relay_->ready()) << relay_->printed();
    a.peerAddress = RelayedNetwork::kRelayFacingA;
    b.peerAddress = RelayedNetwork::kRelayFacingB;
    netnsA = relayed->a();
    netnsB = relayed->b();
  } else {
    pair_ = std::make_unique<NetworkPair>();
    NetworkPair* pair = pair_.get();
    if (!pair->skipReason().empty()) GTEST_SKIP() << pair->skipReason();
    a.peerAddress = NetworkPair::kAddressB;
    b.peerAddress = NetworkPair::kAddressA;
    netnsA = pair->a();
    netnsB = pair->b();
  }
  for (StudioConfig* studio : {&a, &b}) studio->receiveBufferAuto = true;
  launch(true, a, netnsA);
  launch(false, b, netnsB);
  for (auto* program : {programA_.get(), programB_.get()}) {
    const std::string peer = program == programA_.get() ? "Studio B" : "Studio A";
    ASSERT_TRUE(program->waitFor("event=encryption-key-state connection=" + peer + " state=v2-session-authenticated",
                                 kLaunchBound))
        << program->seen();
  }
  ASSERT_TRUE(awaitTones(30)) << programA_->seen() << "\n----\n" << programB_->seen();
  // The receivers settle on the link first; then the minute that is judged.
  MachineStallWatch stalls;
  listen(kSettleSeconds);
  const size_t logFromA = programA_->seenSize();
  const size_t logFromB = programB_->seenSize();
  // The true drift: the sender's clock against the receiver's, what the
  // receiver's rate conversion must follow.
  const double driftToB = ((1 + c.ppmA / 1e6) / (1 + c.ppmB / 1e6) - 1) * 1e6;
  const double driftToA = ((1 + c.ppmB / 1e6) / (1 + c.ppmA / 1e6) - 1) * 1e6;
  DirectionJudgement atB;
  DirectionJudgement atA;
  atB.name = "A -> B";
  atA.name = "B -> A";
  GraphAccount graphA;
  GraphAccount graphB;
  stalls.take();
  // The programs' logs carry the wall clock: where the judge places an
  // unclean block, this finds it there.
  const std::time_t judgedFrom = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (int stretch = 0; stretch < kStretches; ++stretch) {
    auto [heardA, heardB] = listen(kStretchSeconds);
    ASSERT_FALSE(heardA.empty() || heardB.empty()) << "a recorder stopped";
    judgeStretch(heardB, kTonesA, driftToB, kRate, atB);
    judgeStretch(heardA, kTonesB, driftToA, kRate, atA);
    graphA.add(devicesOf(true).heard(true).cycles());
    graphB.add(devicesOf(false).heard(false).cycles());
  }
  const MachineStallWatch::Figures machine = stalls.take();
  const auto [delayToB, delayToA] = delaysMs();
  const int64_t concealedA = engineConcealedFrames(programA_->seen(), logFromA);
  const int64_t concealedB = engineConcealedFrames(programB_->seen(), logFromB);
  EXPECT_TRUE(programA_->alive());
  EXPECT_TRUE(programB_->alive());
  std::optional<std::pair<RelayCounts, RelayCounts>> counts;
  if (relay_) counts = relay_->stop();

  // The report: every figure, whatever is judged of it below.
  std::ostringstream report;
  report << "case " << c.name << ": " << (c.relayed ? describe(c.impairment) + ", seed " + std::to_string(c.seed)
                                                    : std::string("plain path"))
         << "; clocks A " << c.ppmA << " ppm, B " << c.ppmB << " ppm (true drift A -> B " << driftToB
         << " ppm); judged from " << std::put_time(std::gmtime(&judgedFrom), "%H:%M:%S") << " UTC\n";
  const double packetMs = a.latencyMs;
  // The receiver's part of the delay as the link's goal counts it (twice
  // the spread + one packet + 10 ms), on top of the one graph period no
  // receiver avoids: audio captured in a cycle is played in a later one
  // (the floor's own accounting: packet + one period + the graph's own).
  const double periodMs = serverOf(false).driver->quantum() / kRate * 1000;
  const double delayBoundMs = 2 * c.delaySpreadMs() + packetMs + periodMs + 10;
  for (const auto& [judged, delay, drift, concealed, account] :
       {std::tuple{&atB, delayToB, driftToB, concealedB, &graphB}, std::tuple{&atA, delayToA, driftToA, concealedA, &graphA}}) {
    report << "  " << judged->figures(kToneAmplitude) << "; delay "
           << (delay ? std::to_string(*delay) + " ms" : std::string("not measured")) << " (bound " << delayBoundMs
           << " ms); the engine reported " << double(concealed) / kRate * 1000
           << " ms concealed; the receiving graph " << account->figures() << "\n";
  }
  if (counts) {
    for (const auto& [name, side] : {std::pair{"A -> B", counts->first}, std::pair{"B -> A", counts->second}}) {
      report << "  relay " << name << ": received " << side.received << ", forwarded " << side.forwarded
             << ", lost at random " << side.lostAtRandom << ", lost in bursts " << side.lostInBurst << ", held late "
             << side.reordered << ", delivered out of order " << side.deliveredOutOfOrder << ", kernel drops "
             << side.kernelDropped << ", overflow " << side.overflowed << "\n";
    }
  }
  report << "  " << describe(machine) << "\n";
  for (const auto& s : servers_) {
    report << "  driver " << s.group << " at " << s.driver->options().ppm << " ppm: quantum " << s.driver->quantum()
           << ", cycles " << s.driver->cycles() << ", late " << s.driver->lateCycles() << ", skipped "
           << s.driver->skippedCycles() << (s.driver->realtime() ? ", realtime" : ", not realtime") << "\n";
  }
  std::cout << report.str();
  RecordProperty("figures", report.str());

  // The judgement.
  for (const auto& [judged, delay, drift] :
       {std::tuple{&atB, delayToB, driftToB}, std::tuple{&atA, delayToA, driftToA}}) {
    SCOPED_TRACE(judged->name);
    EXPECT_GE(judged->cleanFraction(), 0.99);
    for (size_t s = 0; s < judged->stretchPitchPpm.size(); ++s) {
      EXPECT_NEAR(judged->stretchPitchPpm[s], drift, 5.0) << "stretch " << s + 1;
    }
    const auto gains = judged->gainsDb(kToneAmplitude);
    for (size_t ch = 0; ch < gains.size(); ++ch) EXPECT_NEAR(gains[ch], 0, 1.0) << "channel " << ch + 1;
    if (!delay) {
      ADD_FAILURE() << "the silence never arrived";
      continue;
    }
    EXPECT_LE(*delay, delayBoundMs);
    EXPECT_GT(*delay, 0);
  }
  if (counts) {
    // The relay did what it was asked, and the kernel dropped nothing.
    EXPECT_GT(counts->first.received, 0u);
    EXPECT_EQ(counts->first.kernelDropped + counts->second.kernelDropped, 0u);
    EXPECT_EQ(counts->first.overflowed + counts->second.overflowed, 0u);
  }
  if (HasFailure()) keepSessionLogs(c.name, *programA_, *programB_);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ProgramLinksTest,
    ::testing::Values(LinkCase{"plain", false, {}}, LinkCase{"relayedClean", true, {}},
                      LinkCase{"jitter5", true, jitter(5)}, LinkCase{"jitter20", true, jitter(20)},
                      LinkCase{"late1pct6ms", true, lateByReordering()}, LinkCase{"burstyLoss3pct", true, burstyLoss()},
                      LinkCase{"combined", true, combined()},
                      LinkCase{"twoClocksPlain", false, {}, 50, -50},
                      LinkCase{"twoClocksJitter5", true, jitter(5), 50, -50}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// A process the test started, stopped by its PID however the test ends:
// SIGTERM, then SIGKILL after 5 s; and by the kernel, through setpriv,
// should the test's process end first.
struct Spawned {
  pid_t pid = -1;
  explicit Spawned(std::vector<std::string> command) {
    command.insert(command.begin(), {"setpriv", "--pdeathsig", "TERM"});
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = spawn(command, quiet);
    if (quiet >= 0) ::close(quiet);
  }
  ~Spawned() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int look = 0; look < 500; ++look) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
};

// Judges B Out for two stretches of kStretchSeconds.
DirectionJudgement judgeAtB(StudioDevices& devices, const std::string& name) {
  DirectionJudgement judged;
  judged.name = name;
  for (int stretch = 0; stretch < 2; ++stretch) {
    devices.heard(false).rewind();
    const auto frames = devices.heard(false).take(size_t(kStretchSeconds * kRate));
    if (frames.empty()) break;
    judgeStretch(frames, kTonesA, 0, kRate, judged);
  }
  return judged;
}

// Until B Out carries every tone A plays (up to 30 s of the graph's time).
bool tonesReachB(StudioDevices& devices) {
  app::test::ToneMeter meter;
  for (int look = 0; look < 120; ++look) {
    devices.heard(false).rewind();
    const auto frames = devices.heard(false).take(size_t(0.25 * kRate));
    bool all = !frames.empty();
    for (size_t ch = 0; all && ch < kStudioChannels; ++ch) all = meter.levelDb(frames[ch], kTonesA[ch]) > -40;
    if (all) return true;
  }
  return false;
}

// The floor: the smallest settings (PCM, 2.5 ms packets, the 5 ms buffer)
// on a clean path, both programs on one graph at quantum 128, against what
// the graph itself adds from a capture device to a playback device.
TEST(ProgramLinksFloorTest, TheSmallestSettingsPlayAtPacketPlusOnePeriodCleanly) {
  constexpr uint32_t kQuantum = 128;
  constexpr int kEdges = 5;
  PrivatePipeWire server(PrivatePipeWireOptions{.adopt = false});
  if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
  NetworkPair network;
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  ASSERT_TRUE(server.setSetting("clock.force-quantum", std::to_string(kQuantum)));
  TestGraphDriverOptions options;
  options.remote = server.socket();
  options.group = "studio-clock";
  TestGraphDriver driver(options);
  ASSERT_EQ(driver.problem(), "");
  StudioDevices devices(kStretchSeconds + 1, studioOptions(server.socket(), options.group));
  ASSERT_EQ(devices.problem(), "");
  ASSERT_TRUE(driver.waitDriving(100, 20));

  EdgeRecorder recorder(devices);
  ASSERT_TRUE(recorder.linked());
  // Capture-to-playback delays A -> B, counted in frames, a few edges.
  const auto edges = [&](std::vector<double>& into) {
    for (int n = 0; n < kEdges; ++n) {
      // The tone back for a moment before the next edge.
      std::this_thread::sleep_for(300ms);
      if (const auto ms = recorder.delaysMs(devices.tones(true), devices.tones(false)).first) into.push_back(*ms);
    }
    std::sort(into.begin(), into.end());
  };

  // The graph's own latency: A In's capture straight to B Out's playback.
  std::vector<double> graphOwn;
  {
    TestPassThrough pass(devices.maker(), "ardvex-floor-pass", kStudioChannels);
    for (uint32_t ch = 1; ch <= kStudioChannels; ++ch) {
      const std::string aux = "AUX" + std::to_string(ch - 1);
      // Ports come a little after their node.
      for (const auto& [from, to] :
           {std::pair{std::string(StudioDevices::kAIn) + ":capture_" + aux, "ardvex-floor-pass:in_" + std::to_string(ch)},
            std::pair{"ardvex-floor-pass:out_" + std::to_string(ch), std::string(StudioDevices::kBOut) + ":playback_" + aux}}) {
        bool linked = false;
        for (int look = 0; look < 100 && !linked; ++look) {
          linked = devices.linkPorts(from, to);
          if (!linked) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(linked) << from << " -> " << to;
      }
    }
    std::this_thread::sleep_for(500ms);
    edges(graphOwn);
  }
  ASSERT_EQ(graphOwn.size(), size_t(kEdges)) << "the silence did not come through the pass-through";

  // JackTrip on the same graph, for the report beside ours (where it and
  // PipeWire's JACK library are installed): a pair over loopback, 8
  // channels of 24-bit audio with its own buffer settings, A In's capture
  // into its sender and its receiver into B Out, as the programs' devices.
  std::vector<double> jackTrip;
  std::optional<DirectionJudgement> jackTripJudged;
  if (runToEnd({"sh", "-c", "command -v pw-jack >/dev/null && command -v jacktrip >/dev/null"}) == 0) {
    const std::string remote = "PIPEWIRE_REMOTE=" + server.socket();
    const std::string channels = std::to_string(kStudioChannels);
    Spawned sender({"env", remote, "pw-jack", "jacktrip", "-s", "--sendchannels", channels, "--receivechannels",
                    channels, "-J", "ardvex-ref-send", "-B", "24664", "-P", "24665", "-b", "24", "-D"});
    Spawned receiver({"env", remote, "pw-jack", "jacktrip", "-c", "127.0.0.1", "--sendchannels", channels,
                      "--receivechannels", channels, "-J", "ardvex-ref-recv", "-B", "24665", "-P", "24664", "-b", "24",
                      "-D"});
    bool linked = true;
    for (uint32_t ch = 1; ch <= kStudioChannels && linked; ++ch) {
      const std::string aux = "AUX" + std::to_string(ch - 1);
      for (const auto& [from, to] :
           {std::pair{std::string(StudioDevices::kAIn) + ":capture_" + aux, "ardvex-ref-send:send_" + std::to_string(ch)},
            std::pair{"ardvex-ref-recv:receive_" + std::to_string(ch),
                      std::string(StudioDevices::kBOut) + ":playback_" + aux}}) {
        bool done = false;
        for (int look = 0; look < 200 && !done; ++look) {
          done = devices.linkPorts(from, to);
          if (!done) std::this_thread::sleep_for(50ms);
        }
        linked = linked && done;
      }
    }
    if (linked && tonesReachB(devices)) {
      devices.heard(false).rewind();
      devices.heard(false).take(size_t(3 * kRate));
      jackTripJudged = judgeAtB(devices, "A -> B through JackTrip");
      edges(jackTrip);
    }
  }

  ProgramHome homeA;
  ProgramHome homeB;
  StudioConfig a{"Studio A", "Studio B", NetworkPair::kAddressB, "floor pass", StudioDevices::kAIn,
                 StudioDevices::kAOut};
  StudioConfig b{"Studio B", "Studio A", NetworkPair::kAddressA, "floor pass", StudioDevices::kBIn,
                 StudioDevices::kBOut};
  for (StudioConfig* studio : {&a, &b}) {
    studio->mode = app::TransmitStreamMode::pcm24;
    studio->latencyMs = 2.5;
    studio->receiveBufferMs = 5;
  }
  homeA.write(configurationOf(a));
  homeB.write(configurationOf(b));
  RunningProgram programA(ARDVEX_PROGRAM, network.a(), homeA, server.runtimeDirectory(), "C.UTF-8");
  RunningProgram programB(ARDVEX_PROGRAM, network.b(), homeB, server.runtimeDirectory(), "C.UTF-8");
  ASSERT_TRUE(programA.started() && programB.started());
  ASSERT_TRUE(programB.waitFor("event=encryption-key-state connection=Studio A state=v2-session-authenticated",
                               kLaunchBound))
      << programB.seen();
  // B Out carries every tone A plays, then settles.
  ASSERT_TRUE(tonesReachB(devices)) << programA.seen() << "\n----\n" << programB.seen();
  MachineStallWatch stalls;
  devices.heard(false).rewind();
  devices.heard(false).take(size_t(5 * kRate));
  const DirectionJudgement judged = judgeAtB(devices, "A -> B at the floor");
  std::vector<double> programs;
  edges(programs);
  const MachineStallWatch::Figures machine = stalls.take();
  const double packetMs = 2.5;
  const double periodMs = kQuantum / kRate * 1000;
  std::ostringstream report;
  report << "floor at quantum " << driver.quantum() << ": the graph's own latency";
  for (const double ms : graphOwn) report << " " << ms;
  report << " ms; through the two programs";
  for (const double ms : programs) report << " " << ms;
  report << " ms (bound: packet " << packetMs << " + period " << periodMs << " + the graph's own "
         << (graphOwn.empty() ? 0 : graphOwn[graphOwn.size() / 2]) << " + 1 ms)\n  " << judged.figures(kToneAmplitude)
         << "\n  " << describe(machine) << "\n";
  if (jackTripJudged) {
    report << "  JackTrip on the same graph:";
    for (const double ms : jackTrip) report << " " << ms;
    report << " ms\n  " << jackTripJudged->figures(kToneAmplitude) << "\n";
  } else {
    report << "  JackTrip on the same graph: not measured (pw-jack and jacktrip needed)\n";
  }
  std::cout << report.str();
  RecordProperty("figures", report.str());

  EXPECT_GE(judged.cleanFraction(), 0.99);
  ASSERT_EQ(programs.size(), size_t(kEdges)) << "the silence did not come through the programs";
  EXPECT_LE(programs[programs.size() / 2], packetMs + periodMs + graphOwn[graphOwn.size() / 2] + 1);
  EXPECT_TRUE(programA.alive());
  EXPECT_TRUE(programB.alive());
  if (HasFailure()) keepSessionLogs("floor", programA, programB);
  EXPECT_EQ(programA.stop(), 0);
  EXPECT_EQ(programB.stop(), 0);
}

}  // namespace
}  // namespace ardvex::test
