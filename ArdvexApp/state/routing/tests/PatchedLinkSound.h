#pragma once

// The patched link played as sound: both studios' engines run on their
// stepped fake devices while the datagrams cross the real transports on
// their receive threads. One shared audio clock drives every device cycle
// and both engines' clock; the test thread pumps the senders' outbound
// work in place of their workers, waits until each receiving engine has
// taken in what was sent, drains, and only then renders, so each output
// period plays exactly what has arrived, however slow the machine.
//
// Taken in: the receiving engine's own counters (packets ingested, dropped
// as played or as duplicates) against the datagrams the sending engine
// handed to its transport. Transitions drop datagrams before an engine
// counts them (a stream not yet active, a socket being reopened, a peer
// address that moved); the wait then ends once both transports' sockets
// are empty and their receive threads sit in epoll, and the lane counts
// afresh from there (`rebases`).

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ArdvexApp/state/routing/tests/PatchedLink.h"
#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "platform/dispatch/ThreadName.h"

namespace ardvex::app::test {

struct PatchedLinkSound : PatchedLink {
  PatchedLinkSound() : PatchedLinkSound(std::make_shared<std::atomic<double>>(1.0)) {}

  // One direction of the link.
  struct Lane {
    StudioSide* from = nullptr;
    StudioSide* to = nullptr;
    // Datagrams the sender's engine handed to its transport (sending
    // thread: the test's, while it pumps).
    std::shared_ptr<std::atomic<int64_t>> sent = std::make_shared<std::atomic<int64_t>>(0);
    // What the receiver's counters read beyond `sent` when last re-based.
    int64_t offset = 0;
    // Times the lane lost count of a datagram and started afresh.
    int rebases = 0;
    // Looks that found the receiver had taken more than was counted sent:
    // a send road the taps miss, so the wait for delivery waits for nothing.
    // Counted only from a re-base at rest (the one-second tick's) until the
    // lane next loses count: a datagram given up for lost may still land.
    int untapped = 0;
    bool countedSinceRest = false;
  };

  // Runs whole output periods for `seconds` of audio.
  void run(double seconds) {
    const double end = now_ + seconds;
    while (now_ < end) period();
  }

  // What both outputs play over the next `seconds` (at most one), one
  // vector per channel.
  struct Heard {
    std::vector<std::vector<float>> a;
    std::vector<std::vector<float>> b;
  };
  Heard listen(double seconds) {
    for (StudioSide* side : {&a, &b}) outputOf(*side).clearRecordedOutput();
    run(seconds);
    Heard heard;
    for (uint32_t c = 0; c < 8; ++c) {
      heard.a.push_back(outputOf(a).recordedOutputChannel(c));
      heard.b.push_back(outputOf(b).recordedOutputChannel(c));
    }
    return heard;
  }

  // Runs the link, the state's clock a step ahead of each tenth of a
  // second of audio (handshakes, retries), until `side`'s output `out`
  // (1-based) carries tone `tone` (0 for f1) above -40 dBFS; at most 30 s.
  bool awaitTone(StudioSide& side, size_t out, size_t tone) {
    const ToneMeter meter;
    for (int step = 0; step < 300; ++step) {
      a.m.scheduler->advance(std::chrono::milliseconds(100));
      const auto heard = listen(0.1);
      if (meter.levelDb((&side == &a ? heard.a : heard.b)[out - 1], kToneHz[tone]) > -40) return true;
    }
    return false;
  }

  Lane towardsB;
  Lane towardsA;

 private:
  explicit PatchedLinkSound(std::shared_ptr<std::atomic<double>> clock)
      : PatchedLink(options(clock)), clock_(std::move(clock)) {
    towardsB.from = &a;
    towardsB.to = &b;
    towardsA.from = &b;
    towardsA.to = &a;
    // Before the first start, as the bridge's callbacks must be set; the
    // taps own what they use, so they may outlive the harness's members.
    // Every road a flush may take is tapped: a datagram sent uncounted
    // ends the wait before it arrives, and the render then plays a
    // shortfall that a slow machine alone would show.
    for (Lane* lane : {&towardsB, &towardsA}) {
      auto& bridge = engine(*lane->from).compatibility();
      bridge.sendPreparedAudioBatch = [inner = bridge.sendPreparedAudioBatch,
                                       sent = lane->sent](std::span<const engine::PreparedAudioSend> batch) {
        sent->fetch_add(int64_t(batch.size()));
        inner(batch);
      };
      bridge.sendPreparedAudioAndLevels = [inner = bridge.sendPreparedAudioAndLevels, sent = lane->sent](
                                              std::span<const engine::PreparedAudioSend> batch,
                                              std::span<const engine::PreparedLevelSend> levels) {
        sent->fetch_add(int64_t(batch.size()));
        inner(batch, levels);
      };
    }
  }
  static Options options(const std::shared_ptr<std::atomic<double>>& clock) {
    Options o;
    o.configurePlatform = [clock](StudioSide&, BridgeAppStatePlatform& p) {
      p.engine.bridge.clock = [clock] { return clock->load(); };
      // The ticks run on audio time, from period().
      p.engine.bridge.runTicks = false;
    };
    return o;
  }

  audio::FakeAudioDevice& outputOf(StudioSide& side) {
    const auto id = side.state->selectedOutputDeviceID();
    if (!id) throw std::runtime_error("no output selected");
    return fake(*id);
  }

  void setClock(double seconds) { clock_->store(std::max(clock_->load(), seconds)); }
  static double periodSeconds(const audio::FakeAudioDevice& d) { return d.periodFrames() / d.nominalSampleRate(); }
  double& nextCycle(const audio::FakeAudioDevice& d) {
    auto [at, added] = next_.try_emplace(&d, now_ + periodSeconds(d));
    return at->second;
  }

  // One period of the outputs: the inputs' cycles up to its moment, each
  // followed by the senders' outbound pass, a last pass a microsecond past
  // the moment (a datagram due exactly then goes now, not on the rounding
  // of two sums), the wait for delivery, the drain, the render, and the
  // engines' 10 ms and 1 s ticks on audio time.
  void period() {
    std::vector<audio::FakeAudioDevice*> inputs;
    std::vector<audio::FakeAudioDevice*> outputs;
    for (size_t i = 0; i < fakes.size(); ++i) {
      (captures.contains(fakes[i].get()) ? inputs : outputs).push_back(fakes[i].get());
    }
    for (StudioSide* side : {&a, &b}) peer(*side).haltOutboundWorker();
    double moment = 1e300;
    for (auto* out : outputs) moment = std::min(moment, nextCycle(*out));
    for (auto* in : inputs) {
      while (nextCycle(*in) <= moment) {
        setClock(nextCycle(*in));
        in->runCycleAt(nanos(nextCycle(*in)));
        nextCycle(*in) += periodSeconds(*in);
        pumpBoth();
      }
    }
    setClock(moment + 1e-6);
    pumpBoth();
    awaitDelivery();
    for (StudioSide* side : {&a, &b}) peer(*side).drain();
    for (auto* out : outputs) {
      if (nextCycle(*out) > moment) continue;
      out->runCycleAt(nanos(nextCycle(*out)));
      nextCycle(*out) += periodSeconds(*out);
    }
    const double before = now_;
    now_ = moment;
    if (std::floor(now_ / 0.01) != std::floor(before / 0.01)) {
      for (StudioSide* side : {&a, &b}) peer(*side).lossRequestTick();
    }
    if (std::floor(now_) != std::floor(before)) {
      for (StudioSide* side : {&a, &b}) peer(*side).diagnosticsTick();
      // The tick zeroes the counters a lane reads.
      for (Lane* lane : {&towardsB, &towardsA}) {
        rebase(*lane);
        lane->countedSinceRest = true;
      }
    }
    deliver();
  }
  static uint64_t nanos(double seconds) { return uint64_t(std::llround(seconds * 1e9)); }
  engine::CoreAudioPCMBridgeTestPeer& peer(StudioSide& side) {
    auto [at, added] = peers_.try_emplace(&side, engine(side).compatibility());
    return at->second;
  }
  void pumpBoth() {
    for (StudioSide* side : {&a, &b}) peer(*side).pump();
  }

  static int64_t taken(StudioSide& side) {
    const auto c = engine(side).compatibility().receiveCounters();
    return c.receivedPacketCount + c.droppedFragmentCount + c.recoveryDuplicatePacketCount +
           c.assemblyExhaustedDropCount;
  }
  // Counted before it is sent, a datagram is never taken before it is
  // counted.
  static bool delivered(Lane& lane) {
    const int64_t sent = lane.sent->load();
    const int64_t took = taken(*lane.to) - lane.offset;
    if (took > sent && lane.countedSinceRest) ++lane.untapped;
    return took >= sent;
  }
  static void rebase(Lane& lane) { lane.offset = taken(*lane.to) - lane.sent->load(); }

  void awaitDelivery() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int idleLooks = 0;
    for (;;) {
      // Both looked at each time: each look also checks its lane's taps.
      const bool towardsBDone = delivered(towardsB);
      const bool towardsADone = delivered(towardsA);
      if (towardsBDone && towardsADone) break;
      // Several looks in a row: a datagram between two sockets is seen in
      // neither for a moment.
      idleLooks = transportsIdle() ? idleLooks + 1 : 0;
      if (idleLooks >= 20 || std::chrono::steady_clock::now() > deadline) {
        for (Lane* lane : {&towardsB, &towardsA}) {
          if (delivered(*lane)) continue;
          rebase(*lane);
          ++lane->rebases;
          lane->countedSinceRest = false;
        }
        return;
      }
      std::this_thread::yield();
    }
  }

  // Both transports' sockets (bound to the harness's port on their own
  // addresses) hold nothing, and every receive thread of the process waits
  // in epoll.
  bool transportsIdle() {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", unsigned(port));
    for (const char* table : {"/proc/net/udp6", "/proc/net/udp"}) {
      std::string_view rest = readAll(table);
      rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
      while (!rest.empty()) {
        const size_t end = std::min(rest.size(), rest.find('\n'));
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(std::min(rest.size(), end + 1));
        char local[64];
        unsigned long tx = 0;
        unsigned long rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %*s %*x %lx:%lx", local, &tx, &rx) != 3) continue;
        if (std::string_view(local).ends_with(suffix) && rx > 0) return false;
      }
    }
    const std::string name = platform::kernelThreadName(transport::NativeDirectTransport::kReceiveThreadName);
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    bool idle = true;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      if (!std::string(readAll((task + "/comm").c_str())).starts_with(name)) continue;
      idle = idle && inEpollWait(readAll((task + "/syscall").c_str()));
    }
    ::closedir(dir);
    return idle;
  }
  static bool inEpollWait(std::string_view syscall) {
    long number = -1;
    if (std::sscanf(std::string(syscall).c_str(), "%ld", &number) != 1) return false;
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait) return true;
#endif
    return number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
  }
  std::string_view readAll(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    size_t used = 0;
    for (;;) {
      if (used == scratch_.size()) scratch_.resize(scratch_.size() * 2);
      const ssize_t n = ::read(fd, scratch_.data() + used, scratch_.size() - used);
      if (n <= 0) break;
      used += size_t(n);
    }
    ::close(fd);
    return {scratch_.data(), used};
  }

  std::shared_ptr<std::atomic<double>> clock_;
  double now_ = 1.0;  // the last output moment, audio seconds
  std::map<const audio::FakeAudioDevice*, double> next_;
  std::map<const StudioSide*, engine::CoreAudioPCMBridgeTestPeer> peers_;
  std::vector<char> scratch_ = std::vector<char>(1 << 16);
};

}  // namespace ardvex::app::test
