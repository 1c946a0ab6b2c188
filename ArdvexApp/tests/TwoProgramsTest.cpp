// Two built ardvex programs carry audio to each other as two studios'
// computers would: each in a network namespace of its own, configured only
// by the files written before launch, both on one private PipeWire with
// four 8-channel null devices. What comes out of each playback device is
// judged per channel: the right tone, clean, at its level and pitch, in
// channel order, nothing before the two have connected; PCM and Opus
// ("Audio", 10 ms, one program under a comma-decimal locale, whose lines
// keep the point); a wrong password gives silence and says so; the session
// manager restarting changes nothing; the server stopping and coming back
// brings the audio back by itself.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <sstream>

#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexApp/tests/TwoProgramsHarness.h"
#include "ArdvexCore/devices/ArdvexDriver.h"

namespace ardvex::test {
namespace {

using app::test::ToneMeter;
using namespace std::chrono_literals;

constexpr auto kLaunchBound = 60s;
constexpr double kRate = 48000;
// 100 ms blocks: every tone sits on a bin.
constexpr size_t kBlock = 4800;
constexpr size_t kBlocks = 20;

struct Studio {
  StudioConfig config;
  ProgramHome home;
  std::unique_ptr<RunningProgram> program;
};

// The pitch of the tone near `hz`: the median over neighbouring 100 ms
// blocks of the phase it gains from one to the next (a few ppm at 60 dB;
// a glitch spoils only the pairs it falls in).
double medianFrequency(const std::vector<float>& samples, double hz, const ToneMeter& meter) {
  std::vector<double> estimates;
  for (size_t b = 0; b + 2 <= samples.size() / meter.window; ++b) {
    estimates.push_back(meter.frequency(samples, hz, b * meter.window));
  }
  std::nth_element(estimates.begin(), estimates.begin() + long(estimates.size() / 2), estimates.end());
  return estimates[estimates.size() / 2];
}

double levelOver(const std::vector<float>& samples, double hz, const ToneMeter& meter) {
  double sum = 0;
  const size_t blocks = samples.size() / meter.window;
  for (size_t b = 0; b < blocks; ++b) sum += std::abs(meter.bin(samples, hz, b * meter.window));
  return 20 * std::log10(std::max(sum / double(blocks), 1e-30));
}

struct Judged {
  std::vector<std::string> faults;
  std::string figures;
};

// One playback device's channels against the tones the other studio plays
// (`sent`); `own` are the receiver's own tones, which must not come back.
// PCM: the expected tone strongest, SNR >= 60 dB in >= 90 % of 100 ms
// blocks, gain within 1 dB, pitch within 100 ppm. Opus: the expected tone
// strongest, every other tone 30 dB below it, pitch within 100 ppm.
Judged judge(const std::vector<std::vector<float>>& heard, const std::array<double, kStudioChannels>& sent,
             const std::array<double, kStudioChannels>& own, bool opus, const std::string& name) {
  Judged judged;
  if (heard.size() != kStudioChannels || heard[0].size() < kBlock * kBlocks) {
    judged.faults.push_back(name + " was not heard for long enough");
    return judged;
  }
  ToneMeter meter;
  meter.rate = kRate;
  meter.window = kBlock;
  std::vector<double> every(sent.begin(), sent.end());
  every.insert(every.end(), own.begin(), own.end());
  std::ostringstream figures;
  for (size_t c = 0; c < kStudioChannels; ++c) {
    const auto& samples = heard[c];
    const double hz = sent[c];
    const std::string where = name + " " + std::to_string(c + 1) + ": ";
    const double level = levelOver(samples, hz, meter);
    double strongestOther = -300;
    double strongestOtherHz = 0;
    for (const double other : every) {
      if (other == hz) continue;
      const double otherLevel = levelOver(samples, other, meter);
      if (otherLevel > strongestOther) {
        strongestOther = otherLevel;
        strongestOtherHz = other;
      }
    }
    if (strongestOther >= level) {
      judged.faults.push_back(where + "strongest tone is " + std::to_string(strongestOtherHz) + " Hz, not " +
                              std::to_string(hz) + " Hz");
    }
    const double frequency = medianFrequency(samples, hz, meter);
    const double ppm = (frequency - hz) / hz * 1e6;
    if (!(std::abs(ppm) <= 100)) judged.faults.push_back(where + "pitch off by " + std::to_string(ppm) + " ppm");
    figures << where << "ppm " << ppm;
    if (opus) {
      const double isolation = level - strongestOther;
      if (!(isolation >= 30)) judged.faults.push_back(where + "isolation " + std::to_string(isolation) + " dB");
      figures << " isolation " << isolation << " dB\n";
      continue;
    }
    // The channel's power against the tone played (a tone off its bin
    // would read low by its bin alone).
    const double gain = ToneMeter{kRate, samples.size()}.rmsDb(samples) - 20 * std::log10(kToneAmplitude);
    if (!(std::abs(gain) <= 1)) judged.faults.push_back(where + "gain " + std::to_string(gain) + " dB");
    size_t clean = 0;
    double worst = 1e9;
    const std::vector<double> tone{hz};
    for (size_t b = 0; b < kBlocks; ++b) {
      const double snr = meter.snrDb(samples, tone, b * kBlock);
      worst = std::min(worst, snr);
      if (snr >= 60) ++clean;
    }
    if (clean * 10 < kBlocks * 9) {
      judged.faults.push_back(where + std::to_string(clean) + " of " + std::to_string(kBlocks) +
                              " blocks at SNR >= 60 dB (worst " + std::to_string(worst) + " dB)");
    }
    figures << " gain " << gain << " dB, worst SNR " << worst << " dB\n";
  }
  judged.figures = figures.str();
  return judged;
}

class TwoProgramsTest : public ::testing::Test {
 protected:
  // One server, one pair of namespaces and one set of devices for the
  // whole suite (a test that restarts the server leaves fresh devices).
  static void SetUpTestSuite() {
    server_ = new PrivatePipeWire;
    network_ = new NetworkPair;
    if (server_->skipReason().empty() && network_->skipReason().empty()) {
      devices_ = std::make_unique<StudioDevices>(kRecordSeconds);
    }
  }
  static void TearDownTestSuite() {
    devices_.reset();
    delete network_;
    delete server_;
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << server_->skipReason();
    if (!network_->skipReason().empty()) GTEST_SKIP() << network_->skipReason();
    ASSERT_TRUE(devices_);
    ASSERT_EQ(devices_->problem(), "");
    a_.config = {"Studio A", "Studio B", NetworkPair::kAddressB, "e2e pass", StudioDevices::kAIn,
                 StudioDevices::kAOut};
    b_.config = {"Studio B", "Studio A", NetworkPair::kAddressA, "e2e pass", StudioDevices::kBIn,
                 StudioDevices::kBOut};
  }
  void TearDown() override {
    for (Studio* studio : {&a_, &b_}) {
      if (studio->program) studio->program->stop();
    }
  }

  void launch(Studio& studio, const std::string& lang = "C.UTF-8") {
    studio.home.write(configurationOf(studio.config));
    studio.program = std::make_unique<RunningProgram>(ARDVEX_PROGRAM, &studio == &a_ ? network_->a() : network_->b(),
                                                      studio.home, server_->runtimeDirectory(), lang);
    ASSERT_TRUE(studio.program->started());
  }
  // What both programs said, what each was doing, and how the server's
  // graph stood: the report of a wait that came to nothing (a program that
  // stopped answering leaves only its stacks to tell where it stands; a
  // graph the session manager changed under the test, only its links).
  std::string bothPrograms() {
    std::string text = "---- links:\n" + outputOf({"pw-link", "-l", "-I"});
    for (Studio* studio : {&a_, &b_}) {
      if (!studio->program) continue;
      text += "---- " + studio->config.localName + ":\n" + studio->program->seen() + "\n---- " +
              studio->config.localName + " threads:\n" + studio->program->threadStacks() + "\n";
    }
    return text;
  }
  // The engine runs on the studio's devices.
  void awaitEngine(Studio& studio) {
    const std::string name = &studio == &a_ ? "A" : "B";
    ASSERT_TRUE(studio.program->waitFor("Real PCM audio enabled: capture E2E " + name + " In -> playback E2E " + name +
                                            " Out",
                                        kLaunchBound))
        << bothPrograms();
  }
  // This side accepted the other's handshake and holds its secure session.
  void awaitSession(Studio& studio) {
    ASSERT_TRUE(studio.program->waitFor("event=encryption-key-state connection=" + studio.config.peerName +
                                            " state=v2-session-authenticated",
                                        kLaunchBound))
        << bothPrograms();
  }


  // Both playback devices over the next `seconds` of the graph.
  std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> listen(double seconds) {
    devices_->heard(true).rewind();
    devices_->heard(false).rewind();
    const auto frames = size_t(seconds * kRate);
    auto a = devices_->heard(true).take(frames);
    auto b = devices_->heard(false).take(frames);
    return {std::move(a), std::move(b)};
  }
  // Waits, within `seconds` of the graph's time, until every channel of
  // both playback devices carries its tone above -40 dBFS; false when they
  // did not.
  // What the last look heard is kept for the failure's message
  // (lastLook()): which side and which channels fell short tells a stalled
  // program from a recorder or a link the server lost.
  bool awaitTones(double seconds) {
    ToneMeter meter;
    const int looks = int(seconds / 0.25);
    lastLook_ = "no look taken";
    for (int look = 0; look < looks; ++look) {
      auto [a, b] = listen(0.25);
      if (a.empty() || b.empty()) {
        lastLook_ = std::string(a.empty() ? "A Out" : "B Out") + " recorded nothing for 20 s";
        return false;
      }
      bool all = true;
      std::ostringstream levels;
      levels << "last look, dBFS of each channel's tone:\n";
      for (const bool atA : {true, false}) {
        levels << (atA ? "A Out" : "B Out");
        for (size_t c = 0; c < kStudioChannels; ++c) {
          const double level = atA ? meter.levelDb(a[c], kToneHzB[c]) : meter.levelDb(b[c], kToneHzA[c]);
          all = all && level > -40;
          levels << ' ' << std::lround(level);
        }
        levels << '\n';
      }
      lastLook_ = levels.str();
      if (all) return true;
    }
    return false;
  }
  const std::string& lastLook() const { return lastLook_; }
  void expectClean(bool opus) {
    // The receivers settle on the stream first: tones through, then a few
    // seconds before the stretch that is judged.
    ASSERT_TRUE(awaitTones(20)) << lastLook() << bothPrograms();
    listen(3);
    auto [a, b] = listen(double(kBlocks * kBlock) / kRate);
    const Judged atB = judge(b, kToneHzA, kToneHzB, opus, "B Out");
    const Judged atA = judge(a, kToneHzB, kToneHzA, opus, "A Out");
    std::cout << "A -> B:\n" << atB.figures << "B -> A:\n" << atA.figures;
    EXPECT_EQ(atB.faults, std::vector<std::string>{});
    EXPECT_EQ(atA.faults, std::vector<std::string>{});
    if (!atA.faults.empty() || !atB.faults.empty()) {
      std::cout << "Studio A:\n" << a_.program->seen() << "\n----\nStudio B:\n" << b_.program->seen() << "\n";
    }
  }
  bool silent(double seconds) {
    auto [a, b] = listen(seconds);
    if (a.empty() || b.empty()) return false;
    ToneMeter meter;
    meter.window = size_t(seconds * kRate);
    for (size_t c = 0; c < kStudioChannels; ++c) {
      if (meter.rmsDb(a[c]) >= -80 || meter.rmsDb(b[c]) >= -80) return false;
    }
    return true;
  }

  static constexpr double kRecordSeconds = 8;
  static inline PrivatePipeWire* server_ = nullptr;
  static inline NetworkPair* network_ = nullptr;
  static inline std::unique_ptr<StudioDevices> devices_;
  Studio a_;
  Studio b_;
  std::string lastLook_;
};

TEST_F(TwoProgramsTest, PCMCrossesBothWaysAndComesBackWithTheServer) {
  // Both start while the server is away: their windows open, and they say
  // why there is no audio.
  devices_->serverGone();
  devices_.reset();
  ASSERT_TRUE(server_->stopServer());
  launch(a_);
  launch(b_);
  for (Studio* studio : {&a_, &b_}) {
    EXPECT_TRUE(studio->program->waitFor("[Bridge] Audio server unavailable: the PipeWire server cannot be reached",
                                         kLaunchBound))
        << studio->program->seen();
    EXPECT_TRUE(studio->program->waitFor("Status: Audio server unavailable: ", kLaunchBound))
        << studio->program->seen();
  }
  // The server comes: they find it by themselves, and their engines run on
  // the chosen devices once these are there, within 5 s on the graph's clock.
  ASSERT_TRUE(server_->startServer());
  devices_ = std::make_unique<StudioDevices>(kRecordSeconds);
  ASSERT_EQ(devices_->problem(), "");
  EXPECT_TRUE(awaitTones(5)) << lastLook() << bothPrograms();
  awaitSession(a_);
  awaitSession(b_);
  // Each program is a client of the server under its own name.
  EXPECT_EQ(pipewireClientName(a_.program->pid()), "Ardvex");
  EXPECT_EQ(pipewireClientName(b_.program->pid()), "Ardvex");
  expectClean(false);

  // The delay from A's capture to B's playback: where the silence A's
  // writer began on lands in B Out, on the graph's one clock.
  devices_->heard(false).rewind();
  devices_->tones(true).silence();
  const auto frames = devices_->heard(false).take(size_t(kRate));
  ASSERT_FALSE(frames.empty());
  size_t lastSound = 0;
  for (size_t i = 0; i < frames[0].size(); ++i) {
    if (std::abs(frames[0][i]) > 1e-4f) lastSound = i + 1;
  }
  ASSERT_GT(lastSound, 0u) << "B Out 1 was silent";
  const double delayMs = (double(devices_->heard(false).recordedFromNanos()) + double(lastSound) / kRate * 1e9 -
                          double(devices_->tones(true).silencedAtNanos())) /
                         1e6;
  std::cout << "capture-to-playback delay A -> B: " << delayMs << " ms\n";
  RecordProperty("captureToPlaybackDelayMs", std::to_string(delayMs));
  EXPECT_GT(delayMs, 0);
  devices_->tones(true).silence(false);

  // The session manager restarts: nothing the programs run on depends on it.
  ASSERT_TRUE(server_->restartSessionManager());
  ASSERT_TRUE(awaitTones(10)) << "audio stopped over a session manager restart\n" << lastLook() << bothPrograms();
  EXPECT_TRUE(a_.program->alive());
  EXPECT_TRUE(b_.program->alive());

  // The server goes, taking the devices with it, and comes back: the
  // programs stay up, say so, and play again on their own.
  devices_->serverGone();
  const size_t aFrom = a_.program->seenSize();
  const size_t bFrom = b_.program->seenSize();
  ASSERT_TRUE(server_->stopServer());
  for (Studio* studio : {&a_, &b_}) {
    EXPECT_TRUE(studio->program->waitFor("Audio server unavailable: the audio server went away", kLaunchBound,
                                         studio == &a_ ? aFrom : bFrom))
        << studio->program->seen();
  }
  devices_.reset();
  ASSERT_TRUE(server_->startServer());
  devices_ = std::make_unique<StudioDevices>(kRecordSeconds);
  ASSERT_EQ(devices_->problem(), "");
  // Within 5 s of the devices' return, on the graph's clock.
  EXPECT_TRUE(awaitTones(5)) << lastLook() << bothPrograms();
  EXPECT_TRUE(a_.program->alive());
  EXPECT_TRUE(b_.program->alive());
  for (Studio* studio : {&a_, &b_}) EXPECT_EQ(studio->program->stop(), 0) << studio->program->seen();
}

// B runs under a comma-decimal locale: its own lines keep the point (the
// engine's "event=audio-route-core-update durationMs=%.2f" among them).
TEST_F(TwoProgramsTest, OpusAudioModeCrossesBothWaysUnderAnyLocale) {
  const locale_t german = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  const bool comma = german != nullptr;
  if (german != nullptr) ::freelocale(german);
  if (!comma && std::getenv("CI")) FAIL() << "de_DE.UTF-8 is missing (scripts/deps makes it)";
  for (Studio* studio : {&a_, &b_}) {
    studio->config.mode = app::TransmitStreamMode::audio;
    studio->config.latencyMs = 10;
  }
  // Alone, A plays nothing: no audio before both have connected.
  launch(a_);
  awaitEngine(a_);
  EXPECT_TRUE(silent(1)) << "A Out sounds before B runs";
  launch(b_, comma ? "de_DE.UTF-8" : "C.UTF-8");
  awaitEngine(b_);
  awaitSession(a_);
  awaitSession(b_);
  expectClean(true);
  if (!comma) GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/deps makes it): the locale went unchecked";
  // The peer's stream prepared in the engine writes its route line.
  ASSERT_TRUE(b_.program->waitFor("event=audio-route-core-update durationMs=", kLaunchBound)) << b_.program->seen();
  const std::string seen = b_.program->seen();
  // Each figure written with a fraction: digits, the separator, a digit.
  size_t matched = 0;
  for (const std::string key : {"durationMs=", "jitter-ms=", "queuedLatency=", "configuredBuffer="}) {
    for (size_t at = seen.find(key); at != std::string::npos; at = seen.find(key, at + 1)) {
      size_t end = at + key.size();
      while (end < seen.size() && std::isdigit(static_cast<unsigned char>(seen[end]))) ++end;
      if (end == at + key.size() || end + 1 >= seen.size() || !std::isdigit(static_cast<unsigned char>(seen[end + 1]))) {
        continue;
      }
      ++matched;
      EXPECT_EQ(seen[end], '.') << seen.substr(at, end + 2 - at);
    }
  }
  EXPECT_GT(matched, 0u);
}

// The server leaves A's capture unit without buffers (its links taken away
// behind its back): A finds it, says so in its session log and restarts
// its capture, and the tones cross both ways again.
TEST_F(TwoProgramsTest, AStarvedCaptureIsRestartedAndSaysSo) {
  launch(a_);
  launch(b_);
  awaitSession(a_);
  awaitSession(b_);
  ASSERT_TRUE(awaitTones(20)) << lastLook() << bothPrograms();
  const size_t from = a_.program->seenSize();
  const std::vector<uint32_t> links = linksLeaving(StudioDevices::kAIn);
  ASSERT_EQ(links.size(), size_t{kStudioChannels});
  NodeMaker maker;
  ASSERT_TRUE(maker.ok());
  maker.destroy(links);
  const auto said = a_.program->waitFor("[Bridge] HAL: input device \"E2E A In\" (", kLaunchBound, from);
  ASSERT_TRUE(said) << a_.program->seen();
  // One line: the device's number, then why and what follows.
  ASSERT_TRUE(a_.program->waitFor(") delivered no audio, restarting capture", kLaunchBound, *said))
      << a_.program->seen();
  const std::string seen = a_.program->seen();
  std::string rest = seen.substr(*said, seen.find('\n', *said) - *said);
  if (rest.ends_with('\r')) rest.pop_back();
  const size_t number = rest.find(')');
  ASSERT_NE(number, std::string::npos) << rest;
  EXPECT_GT(number, 0u) << rest;
  EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + long(number), ::isdigit)) << rest;
  EXPECT_EQ(rest.substr(number), ") delivered no audio, restarting capture");
  EXPECT_TRUE(awaitTones(5)) << lastLook() << bothPrograms();
}

TEST_F(TwoProgramsTest, AWrongPasswordGivesSilenceAndSaysWhy) {
  b_.config.password = "not the password";
  launch(a_);
  launch(b_);
  awaitEngine(a_);
  awaitEngine(b_);
  for (Studio* studio : {&a_, &b_}) {
    EXPECT_TRUE(studio->program->waitFor("Status: Connection password mismatch", kLaunchBound))
        << studio->program->seen();
    EXPECT_TRUE(studio->program->waitFor("Connection '" + studio->config.peerName +
                                             "' password proof failed \u2014 connection denied",
                                         kLaunchBound))
        << studio->program->seen();
  }
  EXPECT_TRUE(silent(1));
  EXPECT_EQ(a_.program->seen().find("state=v2-session-authenticated"), std::string::npos);
}

// A studio that only sends, from the virtual device, with no playback
// device chosen, while the other sends to it: nothing plays what arrives,
// so nothing queues it either (its receive side was taken for playing, the
// packets piled up and each was dropped with a line of its own, a hundred
// lines a second that soon pushed everything else out of the session log).
TEST_F(TwoProgramsTest, ASenderFromTheVirtualDeviceWithoutPlaybackKeepsItsLogQuiet) {
  a_.config.captureNode = devices::ArdvexDriver::deviceUID;
  a_.config.playbackNode.clear();
  // The broker and the virtual device of A's session, on the test's
  // server, stopped however the test ends.
  struct Helpers {
    std::vector<pid_t> pids;
    ~Helpers() {
      for (pid_t pid : pids) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } helpers;
  for (const char* helper : {ARDVEX_BROKER_PROGRAM, ARDVEX_VDRIVER_PROGRAM}) {
    helpers.pids.push_back(spawn({"env", "XDG_RUNTIME_DIR=" + (a_.home.root() / "run").string(),
                                  "PIPEWIRE_RUNTIME_DIR=" + server_->runtimeDirectory().string(), helper}));
  }
  launch(a_);
  launch(b_);
  awaitSession(a_);
  awaitSession(b_);
  ASSERT_TRUE(a_.program->waitFor("Ardvex driver engine-fed started: 128 ch @ 48000 (transmit=true receive=false)",
                                  kLaunchBound))
      << a_.program->seen();
  // Two seconds of B's stream arriving at A.
  const size_t from = a_.program->seenSize();
  std::this_thread::sleep_for(2s);
  const std::string after = a_.program->seen().substr(from);
  size_t drops = 0;
  for (size_t at = after.find("event=latency-cap-drop"); at != std::string::npos;
       at = after.find("event=latency-cap-drop", at + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 0u) << after.substr(0, 2000);
}

}  // namespace
}  // namespace ardvex::test
