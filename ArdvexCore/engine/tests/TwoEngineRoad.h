#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include <time.h>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::engine {

// Two engines, each on its own stepped fake device: the sender captures 16
// (or `channels`) tones from an input-only device, the receiver renders to an output-only
// device that records what it played. The test moves datagrams from one to
// the other (`deliver`) and steps both devices and the engines' clock one
// period at a time, so nothing depends on how fast the machine is.
//
// With `paced`, the same road runs on the wall clock instead, as it does in
// use: paced devices with their own I/O threads, the engines on the host
// clock with their own workers and ticks; nobody calls `cycle`. The
// benchmarks measure what that costs the machine.
struct TwoEngineRoad {
  static constexpr uint32_t kChannels = 16;
  static constexpr double kRate = 48000;
  static constexpr uint64_t kStartNanos = 1'000'000'000;

  // Frequencies share no common period shorter than 10 s, so the delay that
  // aligns output with input is unambiguous (tones on a 50 Hz grid would
  // repeat every 960 frames and alias any delay to one modulo 960).
  static double frequency(uint32_t channel) { return 203.7 + 151.3 * channel; }
  static double tone(uint32_t channel, double frame, double rate = kRate) {
    return 0.5 * std::sin(2 * std::numbers::pi * frequency(channel) * frame / rate + 0.3);
  }

  struct Options {
    int64_t packetFrames = 120;
    uint32_t periodFrames = 120;
    // The output device's period when it differs from the input's: arrivals
    // then fall at every phase of the output period, as they do between
    // two real clocks (equal periods deliver whole blocks in lock step and
    // show a drift only as one extra block every so often).
    uint32_t outputPeriodFrames = 0;
    bool sync = false;
    Codec codec = Codec::pcm24;
    double senderPpm = 0;
    uint32_t recordFrames = 48000 * 4;
    double receiveBufferMs = 10;
    uint32_t channels = kChannels;
    // The channels split evenly over this many streams (IDs from the one
    // `start` is given, each to its own outputs in order).
    uint32_t streams = 1;
    // The devices' rates; the stream stays at 48 kHz, so a device at another
    // rate brings the capture or the receive resampler into the road.
    double inputRate = kRate;
    double outputRate = kRate;
    // The stream's rate, when it follows the devices instead.
    int64_t streamRate = 48000;
    // On the wall clock (above).
    bool paced = false;
    // Moments within each receiver period at which the sender's cycles and
    // paced datagrams go (0: all at the period's start, the datagrams at its
    // end). A sender whose device hands it a long period spreads that
    // period's packets over the next one, as its outbound thread does in
    // real time, and a sender's drift moves its cycles against the
    // receiver's within the period instead of by whole periods.
    int senderSubsteps = 0;
  };

  Options options;
  ManualClock clock;
  std::shared_ptr<CoreAudioPCMBridge> sender = CoreAudioPCMBridge::create(engineOptions());
  std::shared_ptr<CoreAudioPCMBridge> receiver = CoreAudioPCMBridge::create(engineOptions());
  CoreAudioPCMBridgeTestPeer senderPeer{*sender};
  CoreAudioPCMBridgeTestPeer receiverPeer{*receiver};
  RegisteredDevice input;
  RegisteredDevice output;
  // Host time of each captured period's first frame (reserved: the cycle
  // hook must not allocate in steady state).
  std::vector<uint64_t> inputHostNanos;
  // Called between the sender's cycle and the receiver's, after the pump.
  std::function<void()> between;
  // Wall time spent in the receiver's device cycles (the render), for the
  // benchmarks.
  uint64_t renderNanos = 0;
  // The same cycles' CPU time on this thread: what the render costs without
  // the moments a loaded machine takes the thread away.
  uint64_t renderCPUNanos = 0;

  static uint64_t threadCPUNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  }

  CoreAudioPCMBridge::Options engineOptions() const {
    if (options.paced) return {};
    return {clock.function(), false};
  }

  static audio::FakeAudioDeviceConfig inputConfig(const Options& o) {
    audio::FakeAudioDeviceConfig c;
    c.clock = o.paced ? audio::FakeAudioClock::paced : audio::FakeAudioClock::stepped;
    c.sampleRate = o.inputRate;
    c.rateErrorPpm = o.senderPpm;
    c.periodFrames = o.periodFrames;
    c.inputLayout = audio::AudioBufferLayout::interleaved(o.channels);
    c.steppedStartHostTimeNanos = kStartNanos;
    c.accountProcCPU = o.paced;
    return c;
  }
  static audio::FakeAudioDeviceConfig outputConfig(const Options& o) {
    audio::FakeAudioDeviceConfig c;
    c.clock = o.paced ? audio::FakeAudioClock::paced : audio::FakeAudioClock::stepped;
    c.sampleRate = o.outputRate;
    c.periodFrames = o.outputPeriodFrames ? o.outputPeriodFrames : o.periodFrames;
    c.outputLayout = audio::AudioBufferLayout::interleaved(o.channels);
    c.outputRecordCapacityFrames = o.recordFrames;
    c.steppedStartHostTimeNanos = kStartNanos;
    c.accountProcCPU = o.paced;
    return c;
  }

  explicit TwoEngineRoad(Options o) : options(o), input(inputConfig(o)), output(outputConfig(o)) {
    inputHostNanos.reserve(1 << 20);
    input->setInputScript([rate = o.inputRate](uint64_t first, uint32_t count, uint32_t channel, float* samples) {
      for (uint32_t f = 0; f < count; ++f) {
        samples[f] = static_cast<float>(tone(channel, static_cast<double>(first + f), rate));
      }
    });
    input->setCycleHook([this](const audio::FakeAudioCycle& c) {
      if (inputHostNanos.size() < inputHostNanos.capacity()) inputHostNanos.push_back(c.inputTime.hostTime);
    });
    sender->sendLevels = [](const wire::NativeLevelMessage&, const std::optional<std::string>&) {};
    sender->configure(o.packetFrames, static_cast<int64_t>(o.inputRate), 48000, false, o.receiveBufferMs);
    receiver->configure(o.packetFrames, 48000, static_cast<int64_t>(o.outputRate), false, o.receiveBufferMs);
  }
  ~TwoEngineRoad() {
    sender->stop();
    receiver->stop();
  }

  // After the send callbacks are installed. `endpointKey`: the session's
  // destination, when a transport carries the datagrams.
  void start(uint32_t streamID = 4242, const std::string& endpointKey = {}) {
    sender->start(input.id(), input.id());
    if (!options.paced) senderPeer.haltOutboundWorker();
    receiver->start(output.id(), output.id());
    receiverPeer.setPlaybackOutputActive(true);
    const uint32_t perStream = options.channels / std::max<uint32_t>(options.streams, 1);
    std::vector<PCMTransmitSessionConfig> sessions;
    for (uint32_t k = 0; k < std::max<uint32_t>(options.streams, 1); ++k) {
      auto s = session("tx" + std::to_string(k), options.codec, options.packetFrames, options.streamRate,
                       static_cast<int>(perStream), streamID + k);
      for (uint32_t i = 0; i < perStream; ++i) s.sendMap[i] = static_cast<int>(k * perStream + i + 1);
      if (!endpointKey.empty()) s.endpointKey = endpointKey;
      sessions.push_back(s);
    }
    sender->applyAudioRouteUpdate(sessions, {});
    CoreAudioPCMBridge::ReceiveRouteTable routes(options.channels);
    for (uint32_t c = 0; c < options.channels; ++c) {
      PCMReceiveRoute r;
      r.streamID = streamID + c / perStream;
      r.receiveChannel = c % perStream + 1;
      r.syncEnabled = options.sync;
      routes[c].push_back(r);
    }
    receiver->applyReceiveRouteUpdate(routes);
  }

  // One receiver period; the sender runs as many cycles as its clock has
  // reached by then (more than one now and then when it runs fast).
  uint32_t outputPeriod() const { return options.outputPeriodFrames ? options.outputPeriodFrames : options.periodFrames; }
  void cycle() {
    const auto rendered = static_cast<double>(output->cycleCount() + lostOutputCycles - periodChange.outputCycles);
    const double outputNow = periodChange.outputSeconds + (rendered + 1) * outputPeriod() / options.outputRate;
    const double periodStart = periodChange.outputSeconds + rendered * outputPeriod() / options.outputRate;
    const double inputRate = options.inputRate * (1 + options.senderPpm / 1e6);
    // The sender's cycles that complete within the receiver's period run
    // before its render, as a capture and a render of one graph cycle do,
    // each at the moment its last frame was captured on the engines' clock:
    // a sender's packets leave at times of its own clock, not at the
    // receiver's period boundaries (which would stamp their arrivals on the
    // receiver's grid and hide a drift of a few ppm for the seconds its
    // phase takes to slip by a grid step).
    const auto advanceTo = [&](double t) {
      if (t > clock.seconds->load(std::memory_order_relaxed) - 1.0) clock.set(1.0 + t);
    };
    // The sender's paced datagrams at their own moments up to `t`, as its
    // outbound worker wakes for each, the datagrams the network held back
    // arriving at theirs, and the engines' 10 ms loss-request timer firing
    // at its own, between the graph's cycles as a program's timer does.
    const auto sendUntil = [&](double t) {
      for (int guard = 0; guard < 65536; ++guard) {
        const double release = senderPeer.earliestPendingRelease();
        const double releaseAt = release == 0 ? 1e300 : release - 1.0;
        const double arrivalAt = inFlight.empty() ? 1e300 : inFlight.begin()->first;
        if (std::min({releaseAt, arrivalAt, nextLossTickAt}) > t + 1e-12) break;
        if (nextLossTickAt <= std::min(releaseAt, arrivalAt)) {
          advanceTo(nextLossTickAt);
          nextLossTickAt += 0.010;
          senderPeer.lossRequestTick();
          receiverPeer.lossRequestTick();
        } else if (arrivalAt < releaseAt) {
          advanceTo(arrivalAt);
          auto datagram = inFlight.extract(inFlight.begin());
          deliverToReceiver(datagram.mapped());
        } else {
          advanceTo(releaseAt);
          senderPeer.pump();
        }
      }
    };
    const auto runInputUntil = [&](double t) {
      while (true) {
        const double due =
            periodChange.inputSeconds +
            static_cast<double>(input->cycleCount() + lostInputCycles - periodChange.inputCycles + 1) *
                options.periodFrames / inputRate -
            (outputNow - periodStart);
        if (due > t + 1e-12) break;
        if (captureStopped) {
          ++lostInputCycles;
          continue;
        }
        // Its moment: when its last frame was captured.
        const double captured = due + (outputNow - periodStart);
        sendUntil(captured);
        advanceTo(captured);
        if (lostInputCycles != stampedLostInputCycles) {
          // The graph's clock went on over the cycles it skipped: the
          // device's stamps say so.
          stampedLostInputCycles = lostInputCycles;
          input->runCycleAt(hostNanos(captured));
        } else {
          input->runCycles(1);
        }
        senderPeer.pump();
      }
      sendUntil(t);
    };
    if (options.senderSubsteps <= 1) {
      runInputUntil(periodStart);
      advanceTo(periodStart);
    } else {
      // Each sender cycle at its own moment within the period, and its
      // paced datagrams at the substeps'.
      for (int k = 0; k < options.senderSubsteps; ++k) {
        const double t = periodStart + (outputNow - periodStart) * k / options.senderSubsteps;
        runInputUntil(t);
        advanceTo(t + (k > 0 ? 1e-6 : 0.0));
        senderPeer.pump();
      }
    }
    // A microsecond past the boundary: a datagram due exactly at it goes now
    // rather than on the rounding of two sums (which sent one a period early
    // or late and moved the arrival phase for good).
    sendUntil(outputNow);
    clock.set(1.0 + outputNow + 1e-6);
    senderPeer.pump();
    if (between) between();
    const auto renderStart = std::chrono::steady_clock::now();
    const uint64_t renderCPUStart = threadCPUNanos();
    if (renderStopped) {
      ++lostOutputCycles;
    } else if (lostOutputCycles != stampedLostOutputCycles) {
      stampedLostOutputCycles = lostOutputCycles;
      output->runCycleAt(hostNanos(outputNow));
    } else {
      output->runCycles(1);
    }
    renderCPUNanos += threadCPUNanos() - renderCPUStart;
    renderNanos += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - renderStart).count());
    // The engines' diagnostics tick on the road's own time, every second.
    const int64_t played =
        periodChange.playedFrames +
        static_cast<int64_t>(output->cycleCount() + lostOutputCycles - periodChange.outputCycles) * options.periodFrames;
    const int64_t before = played - options.periodFrames;
    if (played / 48000 != before / 48000) {
      senderPeer.diagnosticsTick();
      receiverPeer.diagnosticsTick();
    }
  }
  void run(int64_t periods) {
    for (int64_t i = 0; i < periods; ++i) cycle();
  }
  // The graph's period becomes `frames` for both devices from their next
  // cycles on (both were at one period), the road's time line going on
  // where it stood.
  void changePeriod(uint32_t frames) {
    const double inputRate = options.inputRate * (1 + options.senderPpm / 1e6);
    const uint64_t rendered = output->cycleCount() + lostOutputCycles;
    const uint64_t captured = input->cycleCount() + lostInputCycles;
    periodChange.outputSeconds +=
        static_cast<double>(rendered - periodChange.outputCycles) * outputPeriod() / options.outputRate;
    periodChange.playedFrames += static_cast<int64_t>(rendered - periodChange.outputCycles) * options.periodFrames;
    periodChange.inputSeconds +=
        static_cast<double>(captured - periodChange.inputCycles) * options.periodFrames / inputRate;
    periodChange.outputCycles = rendered;
    periodChange.inputCycles = captured;
    options.periodFrames = frames;
    options.outputPeriodFrames = 0;
    for (audio::FakeAudioDevice* device : {input.operator->(), output.operator->()}) {
      device->setPropertyData(audio::globalProperty(audio::AudioDeviceProperty::kBufferFrameSize), sizeof frames,
                              &frames);
    }
  }
  // Where the last period change left the devices' cycles and time lines.
  struct PeriodChange {
    uint64_t outputCycles = 0;
    uint64_t inputCycles = 0;
    double outputSeconds = 0;
    double inputSeconds = 0;
    int64_t playedFrames = 0;
  };
  PeriodChange periodChange;
  // The graph skips the receiver's render for a period; the sender's
  // capture, on the same clock, goes on. The device's next cycle is stamped
  // on the graph's clock, a period later than the frames alone say, as a
  // graph's driver stamps the cycle after one it skipped.
  void loseOutputCycle() { ++lostOutputCycles; }
  uint64_t lostOutputCycles = 0;
  uint64_t stampedLostOutputCycles = 0;
  // The graph skips the sender's capture for a period; the receiver's
  // render goes on.
  void loseInputCycle() { ++lostInputCycles; }
  uint64_t lostInputCycles = 0;
  uint64_t stampedLostInputCycles = 0;
  // The devices' host time of the road's time `t` (both clocks start at
  // kStartNanos where the road's time is 0).
  static uint64_t hostNanos(double t) { return kStartNanos + static_cast<uint64_t>(std::llround(t * 1e9)); }
  // The device stops (its server went away): its periods pass without
  // cycles, on the graph's clock, until it runs again.
  bool renderStopped = false;
  bool captureStopped = false;

  // When the loss-request timer fires next, on the road's time. Run once a
  // cycle instead, at 1024-frame periods a second request for a replay lost
  // in turn waited a whole period more and came back after its sequence
  // had gone to the playout.
  double nextLossTickAt = 0.010;
  // The road's time: seconds since the engines' clock started.
  double roadSeconds() const { return clock.seconds->load(std::memory_order_relaxed) - 1.0; }
  // Datagrams a network holds back, by the road's time each arrives at:
  // delivered as the road's time passes it, in the order of their arrivals
  // (so a later one may overtake an earlier).
  std::multimap<double, std::vector<uint8_t>> inFlight;
  void deliverAfter(double seconds, std::span<const uint8_t> bytes) {
    inFlight.emplace(roadSeconds() + seconds, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  // One datagram into the receiver, parsed in place as the transport does
  // (the samples land in pooled buffers, nothing else is copied).
  void deliverToReceiver(std::span<const uint8_t> bytes) {
    const auto view = wire::ArdvexPacketView::parse(bytes);
    if (!view) return;
    auto audio = wire::NativeAudioPacket::decode(bytes, view->payloadRange.lower, view->payloadRange.upper);
    if (audio) receiver->receivePacket(std::move(*audio));
  }

  std::vector<float> played(uint32_t channel) const { return output->recordedOutputChannel(channel); }

  // The input frame played at recorded output frame `m`, as m − delay: the
  // delay that best aligns three channels over 240 frames from `m`, from
  // `minimum` (below 0 where a sender's drift has moved its frame numbers
  // past the output's) up to `maximum`.
  int64_t delayAt(int64_t m, int64_t maximum = 9600, int64_t minimum = 0) const {
    std::array<std::vector<float>, 3> out{played(0), played(1), played(2)};
    const int64_t end = std::min(maximum, m);
    if (end <= minimum) return 0;
    // Each candidate compares the window with the tone moved by its delay,
    // so one input frame serves up to 240 of them: the tone is taken once
    // per input frame the search reaches (m + 239 − minimum down to
    // m − end + 1), not once per delay and frame (the sines were nearly all
    // of what the search cost, 9600 × 720 of them at its default reach).
    const int64_t lowest = m - end + 1;
    const auto span = static_cast<size_t>(m + 240 - minimum - lowest);
    std::array<std::vector<double>, 3> reference;
    for (uint32_t c = 0; c < 3; ++c) {
      reference[c].resize(span);
      for (size_t j = 0; j < span; ++j) {
        reference[c][j] = tone(c, static_cast<double>(lowest + static_cast<int64_t>(j)), options.outputRate);
      }
    }
    int64_t best = 0;
    double bestError = 1e300;
    for (int64_t d = minimum; d < end; ++d) {
      double e = 0;
      for (uint32_t c = 0; c < 3 && e < bestError; ++c) {
        const double* ref = reference[c].data() + (m - d - lowest);
        for (int64_t n = m; n < m + 240; ++n) {
          const double diff = out[c][static_cast<size_t>(n)] - ref[n - m];
          e += diff * diff;
        }
      }
      if (e < bestError) {
        bestError = e;
        best = d;
      }
    }
    return best;
  }

  // Capture to render in frames of the output device: from the host time
  // the input moment of output frame m − delay was captured at to the host
  // time output frame m is played at, both from the devices' time stamps.
  double latencyFramesAt(int64_t m, int64_t delay) const {
    const double n = static_cast<double>(m - delay) * options.inputRate / options.outputRate;
    const auto p = static_cast<double>(options.periodFrames);
    const double inputRate = options.inputRate * (1 + options.senderPpm / 1e6);
    const double cycleIndex = std::floor(n / p);
    const double captured = static_cast<double>(inputHostNanos[static_cast<size_t>(cycleIndex)]) +
                            (n - cycleIndex * p) * 1e9 / inputRate;
    double playedAt = 0;
    for (const auto& cycle : output->recordedOutputCycles()) {
      if (static_cast<int64_t>(cycle.firstRecordedFrame) <= m &&
          m < static_cast<int64_t>(cycle.firstRecordedFrame + cycle.frames)) {
        playedAt = static_cast<double>(cycle.outputTime.hostTime) +
                   static_cast<double>(m - static_cast<int64_t>(cycle.firstRecordedFrame)) * 1e9 / options.outputRate;
      }
    }
    return (playedAt - captured) * options.outputRate / 1e9;
  }

  // Capture to playback as a recorder on the graph reads it from the
  // capture port to the output's monitor port in the same cycles (the
  // programs' test): the latency above less what the devices add by
  // themselves, the capture's period (its stamp is its first frame's) and
  // the output's period ahead of its call (its stamp is one period after
  // the call's moment). Audio captured in one cycle and played in the next
  // reads one period.
  double graphLatencyFramesAt(int64_t m, int64_t delay) const {
    return latencyFramesAt(m, delay) - static_cast<double>(options.periodFrames) * options.outputRate / options.inputRate -
           static_cast<double>(outputPeriod());
  }

  // The receive buffer the receiver holds for the stream, in frames.
  int64_t receiveBufferFrames(uint32_t streamID = 4242) {
    auto source = receiverPeer.source(streamID);
    return source ? source->realtimePlaybackTargetBlocks.get() * options.packetFrames : 0;
  }

  // The receiver's momentary drift correction for the stream, in ppm.
  double ratioPpm(uint32_t streamID = 4242) { return (receiverPeer.source(streamID)->smoothedPlaybackRatio - 1.0) * 1e6; }

  // Runs the road from second `from` to second `to` of its output (receiver
  // periods of `outputPeriod()` frames): the mean ratio over every period,
  // and the spread of capture-to-render latency sampled once a second.
  struct DriftRun {
    double meanRatioPpm = 0;
    double latencySpreadFrames = 0;
  };
  DriftRun runDrift(int64_t from, int64_t to) {
    const int64_t periodsPerSecond = static_cast<int64_t>(options.outputRate) / outputPeriod();
    run(from * periodsPerSecond - static_cast<int64_t>(output->cycleCount()));
    double ratioSum = 0;
    double lowest = 1e300;
    double highest = -1e300;
    for (int64_t second = from; second < to; ++second) {
      for (int64_t i = 0; i < periodsPerSecond; ++i) {
        cycle();
        ratioSum += ratioPpm();
      }
      const int64_t m = second * static_cast<int64_t>(options.outputRate);
      const double latency = latencyFramesAt(m, delayAt(m, 2000));
      lowest = std::min(lowest, latency);
      highest = std::max(highest, latency);
    }
    return {ratioSum / static_cast<double>((to - from) * periodsPerSecond), highest - lowest};
  }

  double snrDb(uint32_t c, int64_t delay, int64_t from, int64_t to = -1) const {
    return snrDbOutside(c, delay, from, {}, to);
  }
  // The same, leaving out the output frames of the [begin, end) ranges.
  double snrDbOutside(uint32_t c, int64_t delay, int64_t from, std::span<const std::pair<int64_t, int64_t>> excluded,
                      int64_t to = -1) const {
    const std::vector<float> out = played(c);
    if (to < 0) to = static_cast<int64_t>(out.size());
    double signal = 0;
    double noise = 0;
    for (int64_t n = from; n < to; ++n) {
      if (std::any_of(excluded.begin(), excluded.end(), [n](const auto& r) { return r.first <= n && n < r.second; })) {
        continue;
      }
      const double ref = tone(c, static_cast<double>(n - delay), options.outputRate);
      const double diff = out[static_cast<size_t>(n)] - ref;
      signal += ref * ref;
      noise += diff * diff;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
  }
};

// The road with each datagram handed in process from the sender's send
// callback to the receiver's receivePacket, parsed in place as the
// transport does (the samples land in pooled buffers, nothing else is
// copied). `hold`, when set, may keep a datagram back (true) to deliver it
// later itself.
struct InProcessEngineRoad : TwoEngineRoad {
  explicit InProcessEngineRoad(Options o) : TwoEngineRoad(o) {
    sender->sendPreparedAudio = [this](std::span<const uint8_t> bytes, const std::optional<std::string>&) {
      if (hold && hold(bytes)) return;
      deliver(bytes);
    };
    start();
  }
  void deliver(std::span<const uint8_t> bytes) { deliverToReceiver(bytes); }

  // A sender loaded now and then: runs of 0.2 to 3 s in which each of its
  // datagrams goes 0 to 4 ms late (its threads waiting for cores), between
  // runs on time; drawn from `seed`.
  void holdAsALoadedSender(uint32_t seed) {
    hold = [this, random = std::mt19937(seed), runEnds = 0.0, loaded = false](std::span<const uint8_t> bytes) mutable {
      const double now = roadSeconds();
      if (now >= runEnds) {
        loaded = !loaded && std::bernoulli_distribution(0.5)(random);
        runEnds = now + std::uniform_real_distribution<double>(0.2, 3.0)(random);
      }
      deliverAfter(loaded ? std::uniform_real_distribution<double>(0, 0.004)(random) : 0.0, bytes);
      return true;
    };
  }

  // Programs starting beside busy cores: every datagram late by an
  // exponential delay (mean 0.5 ms) and a scatter held for each quarter
  // second (up to 60 us), and the least delay falling by `fallBy` seconds
  // over the first `fallSeconds`, then staying.
  void holdAsALoadedStart(double fallSeconds, double fallBy, uint32_t seed) {
    hold = [this, fallSeconds, fallBy, random = std::mt19937(seed),
            late = std::exponential_distribution<double>(1 / 0.0005),
            scatter = std::uniform_real_distribution<double>(0, 0.00006), quarter = -1.0,
            load = 0.0](std::span<const uint8_t> bytes) mutable {
      const double now = roadSeconds();
      if (std::floor(now * 4) != quarter) {
        quarter = std::floor(now * 4);
        load = scatter(random);
      }
      deliverAfter(fallBy * std::max(0.0, 1 - now / fallSeconds) + load + late(random), bytes);
      return true;
    };
  }

  std::function<bool(std::span<const uint8_t>)> hold;
};

}  // namespace ardvex::engine
