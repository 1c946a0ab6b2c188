// Two built `ardvex` programs as the end-to-end test runs them
// (TwoProgramsHarness.h: network namespaces, homes and files written before
// launch, one private PipeWire, tone writers and readers linked port to
// port), pinned with the server to the measuring cores 6 and 7:
// - BM_LaunchToFirstAudio: from the moment both configured programs are
//   started to the first 100 ms of the other's playback in which every
//   channel carries the tone played into it 40 dB over everything else
//   (windows stepped by 10 ms, timed on the graph's clock), per direction,
//   over a few launches: min and median.
// - BM_ProgramCPU: one program carrying 8 channels of PCM at 10 ms, or 128
//   at 2.5 ms, both ways: its CPU (utime + stime of /proc/<pid>/stat) as a
//   fraction of one core over a steady stretch once every channel carries
//   its tone, beside the same stretch's engine threads (by their names),
//   transport receive thread and GUI thread (/proc/<pid>/task/*/stat). The
//   same for both programs from the scheduler's own run time of every
//   thread (schedstat, nanoseconds: program_run_cores and
//   other_program_run_cores, with their wake-ups per second), which the
//   clock-tick counts round to 10 ms. The program has no hidden start: its
//   window is shown, on the offscreen platform, as in the end-to-end test.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexApp/tests/TwoProgramsHarness.h"
#include "bench/ThreadCensus.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::bench {
namespace {

using namespace std::chrono_literals;

constexpr double kSampleRate = 48000;
// 100 ms: every tone sits on a bin, whatever the window's start.
constexpr size_t kBlockFrames = 4800;
// A tone is there when it stands this far over the rest of its block.
constexpr double kPresentDb = 40;
constexpr int kLaunches = 3;
constexpr double kLaunchRecordSeconds = 30;
constexpr auto kFlowBound = 40s;
constexpr auto kSettle = 2s;
constexpr auto kMeasured = 6s;

uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
}

// Cores 6 and 7, kept for measuring on this machine; none on a smaller one.
std::optional<cpu_set_t> measuringCores() {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 8) return std::nullopt;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  CPU_SET(6, &cores);
  CPU_SET(7, &cores);
  return cores;
}

// The server (started on the measuring cores: what it starts inherits
// them) and the namespaces, made once for every benchmark of the run and
// gone at its exit.
struct Rig {
  std::unique_ptr<test::PrivatePipeWire> server;
  std::unique_ptr<test::NetworkPair> network;
  std::string problem;
};

Rig& rig() {
  static Rig made = [] {
    Rig rig;
    cpu_set_t own;
    ::sched_getaffinity(0, sizeof own, &own);
    if (const auto cores = measuringCores()) ::sched_setaffinity(0, sizeof *cores, &*cores);
    rig.server = std::make_unique<test::PrivatePipeWire>();
    ::sched_setaffinity(0, sizeof own, &own);
    rig.network = std::make_unique<test::NetworkPair>();
    rig.problem = !rig.server->skipReason().empty() ? rig.server->skipReason() : rig.network->skipReason();
    // The programs connect on their own; this process only plays and hears.
    if (rig.problem.empty()) rig.server->releaseHardware();
    return rig;
  }();
  return made;
}

// The two studios of one run, configured, then launched.
struct Studios {
  test::StudioConfig a;
  test::StudioConfig b;
  test::ProgramHome homeA;
  test::ProgramHome homeB;
  std::unique_ptr<test::RunningProgram> programA;
  std::unique_ptr<test::RunningProgram> programB;

  Studios(uint32_t channels, double packetMs) {
    a = {"Studio A", "Studio B", test::NetworkPair::kAddressB, "bench pass", test::StudioDevices::kAIn,
         test::StudioDevices::kAOut};
    b = {"Studio B", "Studio A", test::NetworkPair::kAddressA, "bench pass", test::StudioDevices::kBIn,
         test::StudioDevices::kBOut};
    for (test::StudioConfig* config : {&a, &b}) {
      config->channels = channels;
      config->latencyMs = packetMs;
    }
    homeA.write(test::configurationOf(a));
    homeB.write(test::configurationOf(b));
  }
  ~Studios() { stop(); }

  void launch() {
    const auto runtime = rig().server->runtimeDirectory();
    programA = std::make_unique<test::RunningProgram>(ARDVEX_PROGRAM, rig().network->a(), homeA, runtime, "C.UTF-8",
                                                      measuringCores());
    programB = std::make_unique<test::RunningProgram>(ARDVEX_PROGRAM, rig().network->b(), homeB, runtime, "C.UTF-8",
                                                      measuringCores());
  }
  void stop() {
    if (programA) programA->stop();
    if (programB) programB->stop();
  }
};

// Whether `samples`, from frame `from`, carry the tone `hz` kPresentDb over
// the rest of the block.
bool carriesTone(const std::vector<float>& samples, double hz, size_t from) {
  if (samples.size() < from + kBlockFrames) return false;
  const app::test::ToneMeter meter{kSampleRate, kBlockFrames};
  const std::vector<double> tone{hz};
  return meter.snrDb(samples, tone, from) >= kPresentDb;
}

// How many channels of `heard`, from frame `from`, carry their tone.
uint32_t channelsCarrying(const std::vector<std::vector<float>>& heard, const std::vector<double>& tones, size_t from) {
  uint32_t carrying = 0;
  for (size_t c = 0; c < heard.size() && c < tones.size(); ++c) carrying += carriesTone(heard[c], tones[c], from);
  return carrying;
}

// What reached both playback devices over kCheckBlocks fresh 100 ms blocks
// (A Out hears B's tones, B Out A's), per device: the channels on which the
// tone played into the other side's channel of that number arrives (its
// bin within 6 dB of the level played) in most blocks; the share of all
// channels' blocks that carry it clean (kPresentDb over the rest); the
// pitch of the first, middle and last channel.
constexpr size_t kCheckBlocks = 5;

struct Carried {
  uint32_t channels[2] = {0, 0};  // [0]: at A Out, [1]: at B Out
  double blockShare[2] = {0, 0};
  double worstPpm[2] = {0, 0};
  // The first, middle and last channel's first block: level, SNR, pitch.
  std::string detail[2];
  uint32_t fewestChannels() const { return std::min(channels[0], channels[1]); }
  double leastShare() const { return std::min(blockShare[0], blockShare[1]); }
  double farthestPpm() const { return std::abs(worstPpm[0]) > std::abs(worstPpm[1]) ? worstPpm[0] : worstPpm[1]; }
};

Carried carriedNow(test::StudioDevices& devices) {
  Carried carried;
  devices.heard(true).rewind();
  devices.heard(false).rewind();
  const uint32_t n = devices.channels();
  for (int side = 0; side < 2; ++side) {
    const bool atA = side == 0;
    const auto heard = devices.heard(atA).take(kBlockFrames * kCheckBlocks);
    const std::vector<double> tones = test::studioTones(!atA, n);
    std::vector<uint32_t> blocksWith(n, 0);
    size_t present = 0;
    const app::test::ToneMeter meter{kSampleRate, kBlockFrames};
    const double arrives = 20 * std::log10(test::kToneAmplitude) - 6;
    for (size_t block = 0; block < kCheckBlocks && !heard.empty(); ++block) {
      for (uint32_t c = 0; c < n; ++c) {
        if (meter.levelDb(heard[c], tones[c], block * kBlockFrames) >= arrives) ++blocksWith[c];
        if (carriesTone(heard[c], tones[c], block * kBlockFrames)) ++present;
      }
    }
    carried.channels[side] = uint32_t(std::count_if(blocksWith.begin(), blocksWith.end(),
                                                    [](uint32_t blocks) { return blocks * 2 > kCheckBlocks; }));
    carried.blockShare[side] = double(present) / double(n * kCheckBlocks);
    for (const uint32_t c : {0u, n / 2, n - 1}) {
      if (heard.empty()) break;
      const std::vector<double> tone{tones[c]};
      const double ppm = (meter.frequency(heard[c], tones[c]) - tones[c]) / tones[c] * 1e6;
      if (!(std::abs(ppm) <= std::abs(carried.worstPpm[side]))) carried.worstPpm[side] = ppm;
      char line[160];
      std::snprintf(line, sizeof line, " %u: %.1f dBFS, SNR %.1f dB, %+.0f ppm;", c + 1,
                    meter.levelDb(heard[c], tones[c]), meter.snrDb(heard[c], tone), ppm);
      carried.detail[side] += line;
    }
  }
  return carried;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Launch to first audio. Each launch's readers record from before the
// start; the first clean window is found on the graph's clock.
void BM_LaunchToFirstAudio(benchmark::State& state) {
  if (!rig().problem.empty()) {
    state.SkipWithError(rig().problem.c_str());
    return;
  }
  test::StudioDevices devices(kLaunchRecordSeconds);
  if (!devices.problem().empty()) {
    state.SkipWithError(devices.problem().c_str());
    return;
  }
  const size_t recorded = size_t(kLaunchRecordSeconds * kSampleRate);
  // [0]: A -> B (heard at B Out), [1]: B -> A.
  std::vector<double> launchMs[2];
  for (auto _ : state) {
    for (int launch = 0; launch < kLaunches; ++launch) {
      Studios studios(test::kStudioChannels, 10);
      test::TestFilter* heard[2] = {&devices.heard(false), &devices.heard(true)};
      const std::vector<double> tones[2] = {test::studioTones(true, test::kStudioChannels),
                                            test::studioTones(false, test::kStudioChannels)};
      for (test::TestFilter* reader : heard) reader->rewind();
      // Recording runs before the programs start.
      for (test::TestFilter* reader : heard) reader->take(480);
      const uint64_t started = monotonicNanos();
      studios.launch();
      std::optional<double> found[2];
      size_t scanned[2] = {0, 0};
      bool heardOn = true;
      for (size_t upTo = kBlockFrames * 5; heardOn && upTo <= recorded && !(found[0] && found[1]);
           upTo += kBlockFrames * 5) {
        for (int side = 0; side < 2 && heardOn; ++side) {
          if (found[side]) continue;
          const auto chunk = heard[side]->take(upTo, 20s, scanned[side]);
          heardOn = !chunk.empty();
          if (!heardOn) break;
          size_t at = scanned[side];
          for (; at + kBlockFrames <= upTo; at += kBlockFrames / 10) {
            // Silence is told at once by its level, before the tones are fitted.
            const app::test::ToneMeter meter{kSampleRate, kBlockFrames};
            if (meter.rmsDb(chunk[0], at - scanned[side]) < -40) continue;
            if (channelsCarrying(chunk, tones[side], at - scanned[side]) == test::kStudioChannels) {
              found[side] = (double(heard[side]->recordedFromNanos()) + double(at) / kSampleRate * 1e9 -
                             double(started)) /
                            1e6;
              break;
            }
          }
          scanned[side] = at;
        }
      }
      if (!found[0] || !found[1]) {
        const std::string why = "no clean audio within " + std::to_string(int(kLaunchRecordSeconds)) +
                                " s of launch:\n" + studios.programA->seen() + "\n----\n" + studios.programB->seen();
        std::fprintf(stderr, "%s\n", why.c_str());
        state.SkipWithError("no clean audio after launch");
        return;
      }
      std::fprintf(stderr, "launch %d: A -> B %.0f ms, B -> A %.0f ms\n", launch + 1, *found[0], *found[1]);
      launchMs[0].push_back(*found[0]);
      launchMs[1].push_back(*found[1]);
    }
  }
  state.counters["AtoB_min_ms"] = *std::min_element(launchMs[0].begin(), launchMs[0].end());
  state.counters["AtoB_median_ms"] = median(launchMs[0]);
  state.counters["BtoA_min_ms"] = *std::min_element(launchMs[1].begin(), launchMs[1].end());
  state.counters["BtoA_median_ms"] = median(launchMs[1]);
}
BENCHMARK(BM_LaunchToFirstAudio)->Iterations(1)->Unit(benchmark::kMillisecond);

// utime + stime of the whole process, in clock ticks (ended threads too).
uint64_t processTicks(pid_t pid) {
  return userSystemTicksOf(ThreadCensus::read("/proc/" + std::to_string(pid) + "/stat"));
}

// Names for the program's threads its own code leaves unnamed (they carry
// the program's name): its main thread runs the GUI; PipeWire's realtime
// data thread runs the device units' capture and render.
constexpr const char* kGUIThread = "(GUI)";
constexpr const char* kDeviceIOThread = "(PipeWire data)";

std::string programThreadName(pid_t pid, pid_t tid, const std::string& name) {
  if (name != "ardvex") return name;
  if (tid == pid) return kGUIThread;
  const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR ? kDeviceIOThread : name;
}

// The engine's threads, by the kernel names their labels give, and the
// data thread on which the device units' capture and render run.
bool engineThread(const std::string& name) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> kernel;
    for (const char* label : {"Ardvex.PCMCore.Outbound.RT", "Ardvex.PCMCore.PlaybackDrain.RT", "Ardvex.PCMCore.Outbound",
                              "Ardvex.PCMCore.Diagnostics", "Ardvex.PCMCore.Meters", "Ardvex.HALAudioEngine.Restart",
                              "Ardvex.HALAudioEngine.DeviceListeners"}) {
      kernel.push_back(platform::kernelThreadName(label));
    }
    return kernel;
  }();
  static const std::vector<std::string> prefixes = {platform::kernelThreadName("Ardvex.PCMCore.OpusDecode.0"),
                                                    platform::kernelThreadName("Ardvex.Opus.0")};
  if (name == kDeviceIOThread || std::find(names.begin(), names.end(), name) != names.end()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
    return name.starts_with(prefix.substr(0, prefix.size() - 1));
  });
}

// One program carrying `channels` channels of PCM in `packetMs` packets both
// ways: its CPU over kMeasured once every channel carries its tone, beside
// its engine's, its transport receive thread's and its GUI thread's.
void BM_ProgramCPU(benchmark::State& state) {
  const auto channels = uint32_t(state.range(0));
  const double packetMs = double(state.range(1)) / 10;
  if (!rig().problem.empty()) {
    state.SkipWithError(rig().problem.c_str());
    return;
  }
  test::StudioDevices devices(1, channels);
  if (!devices.problem().empty()) {
    state.SkipWithError(devices.problem().c_str());
    return;
  }
  Studios studios(channels, packetMs);
  Carried before;
  Carried after;
  std::map<std::string, ThreadFigures> threads;
  std::map<std::string, ThreadFigures> otherThreads;
  double seconds = 0;
  uint64_t ticksA = 0;
  uint64_t ticksB = 0;
  for (auto _ : state) {
    studios.launch();
    const auto bound = std::chrono::steady_clock::now() + kFlowBound;
    while (std::chrono::steady_clock::now() < bound) {
      before = carriedNow(devices);
      if (before.fewestChannels() == channels) break;
      std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(kSettle);
    const pid_t a = studios.programA->pid();
    const pid_t b = studios.programB->pid();
    const auto nameOf = [a](pid_t tid, const std::string& name) { return programThreadName(a, tid, name); };
    const ThreadCensus threadsBefore = ThreadCensus::take(a, nameOf);
    const ThreadCensus otherBefore = ThreadCensus::take(b);
    const uint64_t aBefore = processTicks(a);
    const uint64_t bBefore = processTicks(b);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const uint64_t aAfter = processTicks(a);
    const uint64_t bAfter = processTicks(b);
    const ThreadCensus threadsAfter = ThreadCensus::take(a, nameOf);
    const ThreadCensus otherAfter = ThreadCensus::take(b);
    otherThreads = otherAfter.since(otherBefore);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ticksA = aAfter - aBefore;
    ticksB = bAfter - bBefore;
    threads = threadsAfter.since(threadsBefore);
    after = carriedNow(devices);
    if (!studios.programA->alive() || !studios.programB->alive()) {
      state.SkipWithError("a program ended while measured");
      return;
    }
  }
  const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
  const auto share = [&](uint64_t ticks) { return double(ticks) * tick / seconds; };
  const std::string receive = platform::kernelThreadName("Ardvex.NativeDirectTransport.Recv.RT");
  double engine = 0;
  double receiving = 0;
  double gui = 0;
  double deviceIO = 0;
  for (const auto& [name, figures] : threads) {
    const double part = share(figures.userSystemTicks);
    std::fprintf(stderr, "  %-16s %6.3f (run time %6.4f)\n", name.c_str(), part, double(figures.runNanos) / 1e9 / seconds);
    if (engineThread(name)) engine += part;
    if (name == receive) receiving += part;
    if (name == kGUIThread) gui += part;
    if (name == kDeviceIOThread) deviceIO += part;
  }
  if (before.fewestChannels() != channels || after.fewestChannels() != channels || after.leastShare() < 1) {
    std::fprintf(stderr,
                 "FAULT: not every channel carries its tone clean (arriving at A Out %u, B Out %u of %u before; "
                 "%u, %u after; clean blocks %.2f, %.2f before; %.2f, %.2f after)\n",
                 before.channels[0], before.channels[1], channels, after.channels[0], after.channels[1],
                 before.blockShare[0], before.blockShare[1], after.blockShare[0], after.blockShare[1]);
    std::fprintf(stderr, "A Out before:%s\nB Out before:%s\nA Out after:%s\nB Out after:%s\n",
                 before.detail[0].c_str(), before.detail[1].c_str(), after.detail[0].c_str(),
                 after.detail[1].c_str());
    const auto tail = [](const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 6000)); };
    std::fprintf(stderr, "Studio A, last lines:\n%s\n----\nStudio B, last lines:\n%s\n",
                 tail(studios.programA->seen()).c_str(), tail(studios.programB->seen()).c_str());
  }
  state.counters["program_cores"] = share(ticksA);
  state.counters["engine_cores"] = engine;
  state.counters["receive_cores"] = receiving;
  state.counters["gui_cores"] = gui;
  state.counters["device_io_cores"] = deviceIO;
  state.counters["other_program_cores"] = share(ticksB);
  const auto runCores = [&](const std::map<std::string, ThreadFigures>& of) {
    double nanos = 0;
    for (const auto& [name, figures] : of) nanos += double(figures.runNanos);
    return nanos / 1e9 / seconds;
  };
  const auto wakesPerSecond = [&](const std::map<std::string, ThreadFigures>& of) {
    double wakes = 0;
    for (const auto& [name, figures] : of) wakes += double(figures.wakeups);
    return wakes / seconds;
  };
  state.counters["program_run_cores"] = runCores(threads);
  state.counters["other_program_run_cores"] = runCores(otherThreads);
  state.counters["program_wakes_per_s"] = wakesPerSecond(threads);
  state.counters["other_program_wakes_per_s"] = wakesPerSecond(otherThreads);
  state.counters["channels_arriving"] = std::min(before.fewestChannels(), after.fewestChannels());
  // Of every channel's 100 ms blocks checked after the steady stretch, the
  // share that carried its tone clean: spoiled blocks are glitches.
  state.counters["clean_block_share"] = after.leastShare();
  state.counters["pitch_ppm"] = after.farthestPpm();
}
BENCHMARK(BM_ProgramCPU)
    ->ArgNames({"channels", "packet_tenth_ms"})
    ->Args({8, 100})
    ->Args({128, 25})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);


// A long session, run only when asked (ARDVEX_SOAK_MINUTES; the figures go
// to the CSV file ARDVEX_SOAK_CSV names, each program's echoed session log
// beside it): both programs carry `channels` channels of PCM in `packetMs`
// packets both ways for that many minutes. Every minute, per program: its
// resident and private dirty memory, open descriptors, threads, CPU, the
// size of its home's files and of its settings folder, how much it echoed;
// and a few seconds of what it plays, judged per channel and 100 ms block:
// pitch, the worst block's SNR, and dropouts (a block whose tone stands
// kPresentDb under that channel's median block). What grows over the
// session is what a user leaving it running for days meets.
constexpr double kSoakJudgedSeconds = 3;

struct ProcessFigures {
  uint64_t rssKb = 0;
  uint64_t privateDirtyKb = 0;
  uint64_t fds = 0;
  uint64_t threads = 0;
  uint64_t cpuTicks = 0;
};

// The "<key>: <n> kB" value of a /proc status or smaps_rollup file.
uint64_t procField(const std::string& path, const std::string& key) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char line[256];
  uint64_t value = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') {
      value = std::strtoull(line + key.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return value;
}

ProcessFigures processFigures(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  figures.rssKb = procField(proc + "/status", "VmRSS");
  figures.threads = procField(proc + "/status", "Threads");
  figures.privateDirtyKb = procField(proc + "/smaps_rollup", "Private_Dirty");
  std::error_code error;
  for (auto it = test::fs::directory_iterator(proc + "/fd", error); !error && it != test::fs::directory_iterator();
       it.increment(error)) {
    ++figures.fds;
  }
  figures.cpuTicks = processTicks(pid);
  return figures;
}

uint64_t folderBytes(const test::fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = test::fs::recursive_directory_iterator(folder, error);
       !error && it != test::fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) bytes += it->file_size(sizeError);
  }
  return bytes;
}

// What one playback device heard over kSoakJudgedSeconds.
struct Judged {
  double worstPpm = 0;
  double worstSnrDb = 1e9;
  uint32_t dropouts = 0;
  uint32_t cleanChannels = 0;
  std::string worstWhere;
  // Each block's worst channel SNR, in dB, space-separated.
  std::string blockSnr;
};

Judged judge(const std::vector<std::vector<float>>& heard, const std::vector<double>& tones) {
  Judged judged;
  if (heard.empty()) {
    judged.worstSnrDb = -1e9;
    return judged;
  }
  const app::test::ToneMeter meter{kSampleRate, kBlockFrames};
  const size_t blocks = heard[0].size() / kBlockFrames;
  std::vector<double> blockWorst(blocks, 1e9);
  for (size_t c = 0; c < heard.size() && c < tones.size(); ++c) {
    const std::vector<double> tone{tones[c]};
    std::vector<double> levels;
    double offsetSum = 0;
    bool clean = true;
    for (size_t block = 0; block < blocks; ++block) {
      const size_t from = block * kBlockFrames;
      levels.push_back(meter.levelDb(heard[c], tones[c], from));
      const double snr = meter.snrDb(heard[c], tone, from);
      clean = clean && snr >= kPresentDb;
      blockWorst[block] = std::min(blockWorst[block], snr);
      if (snr < judged.worstSnrDb) {
        judged.worstSnrDb = snr;
        judged.worstWhere = "ch " + std::to_string(c + 1) + " block " + std::to_string(block);
      }
      if (block + 1 < blocks) offsetSum += meter.frequency(heard[c], tones[c], from) - tones[c];
    }
    const double ppm = blocks > 1 ? offsetSum / double(blocks - 1) / tones[c] * 1e6 : 0;
    if (std::abs(ppm) > std::abs(judged.worstPpm)) judged.worstPpm = ppm;
    const double middle = median(levels);
    for (const double level : levels) judged.dropouts += level < middle - kPresentDb;
    judged.cleanChannels += clean;
  }
  for (const double snr : blockWorst) {
    char text[16];
    std::snprintf(text, sizeof text, " %.0f", snr);
    judged.blockSnr += text;
  }
  return judged;
}

void BM_Soak(benchmark::State& state) {
  const char* minutesText = std::getenv("ARDVEX_SOAK_MINUTES");
  const char* csvPath = std::getenv("ARDVEX_SOAK_CSV");
  if (minutesText == nullptr || csvPath == nullptr) {
    state.SkipWithError("a long session runs only when ARDVEX_SOAK_MINUTES and ARDVEX_SOAK_CSV name it");
    return;
  }
  const double minutes = std::strtod(minutesText, nullptr);
  const auto channels = uint32_t(state.range(0));
  const double packetMs = double(state.range(1)) / 10;
  if (!rig().problem.empty()) {
    state.SkipWithError(rig().problem.c_str());
    return;
  }
  test::StudioDevices devices(kSoakJudgedSeconds + 1, channels);
  if (!devices.problem().empty()) {
    state.SkipWithError(devices.problem().c_str());
    return;
  }
  std::FILE* csv = std::fopen(csvPath, "w");
  if (csv == nullptr) {
    state.SkipWithError("cannot write the CSV file");
    return;
  }
  std::fprintf(csv,
               "elapsed_s,program,pid,rss_kb,private_dirty_kb,fds,threads,cpu_s,cpu_share_last,home_bytes,"
               "settings_bytes,echoed_bytes,heard_ppm,heard_worst_snr_db,heard_dropouts,heard_clean_channels,"
               "worst_where\n");
  std::fflush(csv);
  Studios studios(channels, packetMs);
  const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    studios.launch();
    const auto start = std::chrono::steady_clock::now();
    const auto bound = start + kFlowBound;
    while (std::chrono::steady_clock::now() < bound && carriedNow(devices).fewestChannels() != channels) {
      std::this_thread::sleep_for(250ms);
    }
    test::RunningProgram* programs[2] = {studios.programA.get(), studios.programB.get()};
    const test::ProgramHome* homes[2] = {&studios.homeA, &studios.homeB};
    uint64_t lastTicks[2] = {0, 0};
    auto lastAt = start;
    for (int sample = 0;; ++sample) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const double span = std::chrono::duration<double>(now - lastAt).count();
      devices.heard(true).rewind();
      devices.heard(false).rewind();
      for (int side = 0; side < 2; ++side) {
        const bool a = side == 0;
        const ProcessFigures figures = processFigures(programs[side]->pid());
        // Program A plays at A Out what B played.
        const auto heard = devices.heard(a).take(size_t(kSoakJudgedSeconds * kSampleRate));
        const Judged judged = judge(heard, test::studioTones(!a, channels));
        const std::string echoed = programs[side]->seen();
        std::fprintf(csv, "%.1f,%c,%d,%llu,%llu,%llu,%llu,%.2f,%.4f,%llu,%llu,%zu,%.2f,%.1f,%u,%u,%s\n", elapsed,
                     a ? 'A' : 'B', int(programs[side]->pid()), (unsigned long long)figures.rssKb,
                     (unsigned long long)figures.privateDirtyKb, (unsigned long long)figures.fds,
                     (unsigned long long)figures.threads, double(figures.cpuTicks) * tick,
                     sample == 0 ? 0.0 : double(figures.cpuTicks - lastTicks[side]) * tick / span,
                     (unsigned long long)folderBytes(homes[side]->root()),
                     (unsigned long long)folderBytes(homes[side]->settingsFolder()), echoed.size(), judged.worstPpm,
                     judged.worstSnrDb, judged.dropouts, judged.cleanChannels, judged.worstWhere.c_str());
        lastTicks[side] = figures.cpuTicks;
        // Each block's worst SNR beside the row; a spoiled stretch's audio
        // itself (float32, channel after channel) for a closer look.
        if (std::FILE* blocks = std::fopen((std::string(csvPath) + ".blocks").c_str(), "a")) {
          std::fprintf(blocks, "%.1f %c%s\n", elapsed, a ? 'A' : 'B', judged.blockSnr.c_str());
          std::fclose(blocks);
        }
        if (judged.worstSnrDb < 30 && !heard.empty()) {
          const std::string raw = std::string(csvPath) + "." + std::to_string(int(elapsed)) + (a ? ".A" : ".B") + ".f32";
          if (std::FILE* audio = std::fopen(raw.c_str(), "w")) {
            for (const auto& channel : heard) std::fwrite(channel.data(), sizeof(float), channel.size(), audio);
            std::fclose(audio);
          }
        }
        if (std::FILE* log = std::fopen((std::string(csvPath) + (a ? ".A.log" : ".B.log")).c_str(), "w")) {
          std::fwrite(echoed.data(), 1, echoed.size(), log);
          std::fclose(log);
        }
      }
      std::fflush(csv);
      lastAt = now;
      if (!programs[0]->alive() || !programs[1]->alive()) {
        state.SkipWithError("a program ended during the session");
        break;
      }
      // A stop file ends the session early, in order.
      const char* stopFile = std::getenv("ARDVEX_SOAK_STOP_FILE");
      if (elapsed >= minutes * 60 || (stopFile != nullptr && ::access(stopFile, F_OK) == 0)) break;
      std::this_thread::sleep_until(start + std::chrono::seconds(60 * (sample + 1)));
    }
    state.counters["exit_A"] = studios.programA->stop();
    state.counters["exit_B"] = studios.programB->stop();
  }
  std::fclose(csv);
}
BENCHMARK(BM_Soak)
    ->ArgNames({"channels", "packet_tenth_ms"})
    ->Args({8, 25})
    ->Args({128, 25})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::bench
