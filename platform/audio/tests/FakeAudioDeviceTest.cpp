/*
 * Cycles a fake audio device from the test thread and checks what its procs are handed: time
 * stamps, input samples, buffer shapes, recorded output and status codes. The tests set up a
 * config, register a proc with a client pointer, start it, run a number of cycles, and then
 * compare what the client stored with values computed independently. Apart from the last test,
 * that client is a Recorder, which copies the input out and writes a predictable pattern into the
 * output. Nothing is locked, because the records are read after the cycling call has returned on
 * the same thread. A proc must be created and then started before cycles reach it.
 */
#include "platform/audio/FakeAudioDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ardvex::audio {
namespace {

// What one proc call saw: the stamps, and every input sample read back from
// the raw buffers (channel-major), so the buffer arithmetic here is the
// consumer's own, independent of the device's.
struct SeenCycle {
  AudioTimeStamp now, inputTime, outputTime;
  uint32_t inputBuffers = 0;
  uint32_t outputBuffers = 0;
  // One entry per buffer, while input below has one per channel: a {1, 1, 2} layout gives three
  // byte sizes and four sample vectors.
  std::vector<uint32_t> inputBytes;
  std::vector<std::vector<float>> input;
};

// Records what it sees; fills output channel c, frame f with
// outputValue(output sample time + f, c).
struct Recorder {
  std::vector<SeenCycle> cycles;
  // Returned from each call, so a test can set an error here and look for it in the device's last
  // proc status.
  AudioStatus answer = kAudioOK;

  // The fraction tells the frame and the whole part tells the channel: frame 1234 on channel 2
  // gives 2.234. The pattern repeats after 1000 frames, so two frames that far apart cannot be
  // told from each other by value alone.
  static float outputValue(double frame, uint32_t channel) {
    return static_cast<float>(std::fmod(frame, 1000.0) / 1000.0 + channel);
  }

  // The client pointer must be the Recorder given at creation, and it must stay where it is while
  // the proc can still be called.
  static AudioStatus proc(AudioDeviceID, const AudioTimeStamp* now, const AudioBufferList* in,
                          const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                          void* client) {
    auto* self = static_cast<Recorder*>(client);
    // The stamps are copied by value, so the record does not lean on the device's storage once the
    // call is over.
    SeenCycle seen{*now, *inTime, *outTime, in->bufferCount, out->bufferCount, {}, {}};
    for (const AudioBuffer& buffer : in->span()) {
      seen.inputBytes.push_back(buffer.byteSize);
      // A buffer declaring zero channels counts as one. Without this the next line would divide by
      // zero.
      const uint32_t channels = std::max<uint32_t>(buffer.channelCount, 1);
      // A sample is a 4-byte float, so 512 bytes of stereo make 64 frames.
      const uint32_t frames = buffer.byteSize / 4 / channels;
      const auto* samples = static_cast<const float*>(buffer.data);
      for (uint32_t c = 0; c < channels; ++c) {
        std::vector<float> channel(frames);
        // Undoes the interleaving: channel c of frame f sits at f * channels + c. With one channel
        // this is a straight copy, so planar buffers need no case of their own.
        for (uint32_t f = 0; f < frames; ++f) channel[f] = samples[f * channels + c];
        seen.input.push_back(std::move(channel));
      }
    }
    // Numbers channels across buffers. With an output layout of {1, 2} the second buffer starts at
    // channel 1, so its two channels carry the patterns of 1 and 2.
    uint32_t firstChannel = 0;
    for (const AudioBuffer& buffer : out->span()) {
      const uint32_t channels = std::max<uint32_t>(buffer.channelCount, 1);
      const uint32_t frames = buffer.byteSize / 4 / channels;
      auto* samples = static_cast<float*>(buffer.data);
      for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
          // The value depends on the stamp's sample time and not on a running counter, so a test
          // can work it out again from the recorded stamp.
          samples[f * channels + c] = outputValue(outTime->sampleTime + f, firstChannel + c);
        }
      }
      firstChannel += channels;
    }
    self->cycles.push_back(std::move(seen));
    return self->answer;
  }
};

// Sets the layouts and leaves the clock, rate and period at the config's defaults. The tests count
// on that default clock advancing when they ask for cycles, and on a default rate of 48 kHz. An
// empty layout gives the device no buffers on that side.
FakeAudioDeviceConfig steppedConfig(AudioBufferLayout input, AudioBufferLayout output) {
  FakeAudioDeviceConfig config;
  config.inputLayout = std::move(input);
  config.outputLayout = std::move(output);
  return config;
}

// Uses EXPECT rather than ASSERT because GoogleTest's ASSERT macros return without a value and so
// do not compile in a function that returns one. A failure here is reported and the test goes on.
AudioDeviceIOProcID startRecorder(FakeAudioDevice& device, Recorder& recorder) {
  AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
  EXPECT_EQ(device.createIOProcID(&Recorder::proc, &recorder, &id), kAudioOK);
  EXPECT_NE(id, AudioDeviceIOProcID::none);
  EXPECT_EQ(device.startIOProc(id), kAudioOK);
  return id;
}

TEST(FakeAudioDeviceTest, SteppedClockRunsAtTheNominalRateTimesThePpmError) {
  struct Case {
    const char* what;
    double rate;
    double ppm;
    uint32_t period;
  };
  const Case cases[] = {
      {"48 kHz, +200 ppm, 256 frames", 48000, 200, 256},
      {"48 kHz, exact, 64 frames", 48000, 0, 64},
      {"44.1 kHz, -150 ppm, 441 frames", 44100, -150, 441},
      {"96 kHz, +35 ppm, 1024 frames", 96000, 35, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioDeviceConfig config = steppedConfig(AudioBufferLayout::interleaved(2), {});
    config.sampleRate = c.rate;
    config.rateErrorPpm = c.ppm;
    config.periodFrames = c.period;
    FakeAudioDevice device(config);
    Recorder recorder;
    startRecorder(device, recorder);

    constexpr uint64_t kCycles = 2000;
    // An ASSERT, because the loop below indexes the recorded cycles up to this count.
    ASSERT_EQ(device.runCycles(kCycles), kCycles);
    EXPECT_EQ(device.cycleCount(), kCycles);
    ASSERT_EQ(recorder.cycles.size(), kCycles);

    // For 48 kHz at +200 ppm this is 48009.6 frames per second, so 256 frames last about 5,332,267
    // ns instead of the nominal 5,333,333.
    const double actual = c.rate * (1 + c.ppm / 1e6);
    const double periodNanos = c.period * 1e9 / actual;
    const uint64_t origin = recorder.cycles.front().inputTime.hostTime;
    // The first input stamp lies on the configured start time. The moment of the first call is
    // therefore one period after it, not the start itself.
    EXPECT_EQ(origin, config.steppedStartHostTimeNanos);
    // Looks at 21 cycles spread over the run, from 0 to 1940, so that drift late in the run shows
    // as well as errors at the start.
    for (uint64_t k = 0; k < kCycles; k += 97) {
      SCOPED_TRACE(k);
      const SeenCycle& seen = recorder.cycles[k];
      // Sample times are whole frame counts, which a double holds exactly, so plain equality is
      // right here. The ppm error moves host times and leaves these alone. Cycle k spans the input
      // from k periods, is called one period later, and its output is due one period after that.
      EXPECT_EQ(seen.inputTime.sampleTime, static_cast<double>(k * c.period));
      EXPECT_EQ(seen.now.sampleTime, static_cast<double>((k + 1) * c.period));
      EXPECT_EQ(seen.outputTime.sampleTime, static_cast<double>((k + 2) * c.period));
      // Each stamp lies on the device's line, rounded to whole nanoseconds.
      EXPECT_NEAR(static_cast<double>(seen.inputTime.hostTime - origin), k * periodNanos, 0.51);
      // Half a nanosecond for rounding, plus a little for the arithmetic. The same bound holds at
      // cycle 1940, so a device that rounded its period and added it up would fail.
      EXPECT_NEAR(static_cast<double>(seen.now.hostTime - origin), (k + 1) * periodNanos, 0.51);
      EXPECT_NEAR(static_cast<double>(seen.outputTime.hostTime - origin), (k + 2) * periodNanos, 0.51);
      for (const AudioTimeStamp* stamp : {&seen.now, &seen.inputTime, &seen.outputTime}) {
        EXPECT_TRUE(stamp->hasHostTime());
        EXPECT_NE(stamp->flags & kAudioTimeStampSampleTimeValid, 0u);
        // +200 ppm must show as 1.0002 and -150 ppm as 0.99985.
        EXPECT_DOUBLE_EQ(stamp->rateScalar, 1 + c.ppm / 1e6);
      }
    }
    // Frames per second of host time, as a clock-tracking consumer measures.
    const SeenCycle& last = recorder.cycles.back();
    // The first input sample time is 0, so the last one divided by the elapsed time is the rate.
    // The shortest case covers about 2.7 s, where half a nanosecond of rounding is roughly 2e-10
    // of the whole, far inside the 1e-8 allowed.
    const double seconds = static_cast<double>(last.inputTime.hostTime - origin) / 1e9;
    EXPECT_NEAR(last.inputTime.sampleTime / seconds, actual, actual * 1e-8);
  }
}

TEST(FakeAudioDeviceTest, InputFollowsTheScriptByAbsoluteFrameInEveryLayout) {
  struct Case {
    const char* what;
    AudioBufferLayout layout;
    std::vector<uint32_t> bufferChannels;  // as the proc sees them
  };
  const Case cases[] = {
      {"interleaved stereo", AudioBufferLayout::interleaved(2), {2}},
      {"planar stereo", AudioBufferLayout::planar(2), {1, 1}},
      {"two mono and a stereo buffer", {{1, 1, 2}}, {1, 1, 2}},
      {"a buffer declaring no channels carries one", {{0, 2}}, {0, 2}},
  };
  constexpr uint32_t kPeriod = 64;
  // Frame 100 is the 37th frame of the cycle covering 64 to 127, and the 150 scripted frames end
  // before frame 250, inside the cycle covering 192 to 255. Both edges thus fall in the middle of
  // a buffer.
  constexpr uint64_t kScriptStart = 100;  // inside the second cycle
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioDeviceConfig config = steppedConfig(c.layout, {});
    config.periodFrames = kPeriod;
    FakeAudioDevice device(config);
    // For the {0, 2} layout this has to be 3, as the check on seen.input below compares it with
    // the channels found in the buffers.
    const uint32_t channels = c.layout.channelCount();
    std::vector<std::vector<float>> script(channels);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      // Channels start 1000 apart and run for 150 samples, so no value is shared between channels
      // and none is zero: sample 20 of channel 1 is 2020. A swapped channel or a shifted frame
      // therefore shows.
      for (uint32_t i = 0; i < 150; ++i) script[ch].push_back(static_cast<float>(1000 * (ch + 1) + i));
    }
    device.setInputScript(FakeAudioDevice::bufferScript(script, kScriptStart));
    Recorder recorder;
    startRecorder(device, recorder);
    ASSERT_EQ(device.runCycles(5), 5u);

    for (size_t k = 0; k < recorder.cycles.size(); ++k) {
      SCOPED_TRACE(k);
      const SeenCycle& seen = recorder.cycles[k];
      ASSERT_EQ(seen.inputBuffers, c.bufferChannels.size());
      EXPECT_EQ(seen.outputBuffers, 0u) << "a device without output passes an empty list";
      for (size_t b = 0; b < c.bufferChannels.size(); ++b) {
        // With 64 frames a mono buffer holds 256 bytes and a stereo one 512. The buffer declaring
        // no channels must still be sized as mono, at 256.
        EXPECT_EQ(seen.inputBytes[b], kPeriod * std::max<uint32_t>(c.bufferChannels[b], 1) * 4);
      }
      ASSERT_EQ(seen.input.size(), channels);
      for (uint32_t ch = 0; ch < channels; ++ch) {
        for (uint32_t f = 0; f < kPeriod; ++f) {
          // Frames are counted from the start of the run, so k = 1 and f = 36 is frame 100, where
          // channel 0 must read 1000. Frames outside the script must read zero.
          const uint64_t frame = k * kPeriod + f;
          const float expected = frame >= kScriptStart && frame < kScriptStart + 150
                                     ? static_cast<float>(1000 * (ch + 1) + (frame - kScriptStart))
                                     : 0.0f;
          ASSERT_EQ(seen.input[ch][f], expected) << "channel " << ch << " frame " << frame;
        }
      }
    }
  }
}

TEST(FakeAudioDeviceTest, RecordsOutputWithItsHostTimesUntilFull) {
  FakeAudioDeviceConfig config = steppedConfig(AudioBufferLayout::interleaved(1), {{1, 2}});
  config.periodFrames = 32;
  config.minPeriodFrames = 32;
  config.outputRecordCapacityFrames = 100;  // three whole cycles fit, the fourth does not
  FakeAudioDevice device(config);
  Recorder recorder;
  startRecorder(device, recorder);
  // The run is longer than the record can hold: a full record must not stop the device from
  // cycling.
  ASSERT_EQ(device.runCycles(5), 5u);

  const std::vector<FakeRecordedOutputCycle> cycles = device.recordedOutputCycles();
  // A fourth cycle would need 128 frames of the 100 available. It is left out whole, so 96 frames
  // are kept and the last 4 places stay unused.
  ASSERT_EQ(cycles.size(), 3u);
  for (size_t k = 0; k < cycles.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cycles[k].frames, 32u);
    // This is an index into the record, not a device sample time: the first cycle sits at 0 here,
    // while its output stamp is already two periods ahead.
    EXPECT_EQ(cycles[k].firstRecordedFrame, k * 32);
    EXPECT_EQ(cycles[k].outputTime.hostTime, recorder.cycles[k].outputTime.hostTime);
    EXPECT_EQ(cycles[k].outputTime.sampleTime, recorder.cycles[k].outputTime.sampleTime);
  }
  // Channels are numbered through both output buffers: 0 is the mono buffer, 1 and 2 are the
  // stereo one.
  for (uint32_t channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    const std::vector<float> recorded = device.recordedOutputChannel(channel);
    ASSERT_EQ(recorded.size(), 96u);
    for (size_t i = 0; i < recorded.size(); ++i) {
      // Finds the cycle a recorded frame came from: i = 40 is offset 8 in cycle 1, whose output
      // time is 96, so channel 0 must hold the value for frame 104.
      const FakeRecordedOutputCycle& cycle = cycles[i / 32];
      ASSERT_EQ(recorded[i], Recorder::outputValue(cycle.outputTime.sampleTime + i % 32, channel)) << i;
    }
  }
  device.clearRecordedOutput();
  EXPECT_TRUE(device.recordedOutputCycles().empty());
}

TEST(FakeAudioDeviceTest, RestartBeginsSampleTimeAgainWhileHostTimeMovesOn) {
  FakeAudioDevice device(steppedConfig(AudioBufferLayout::interleaved(2), AudioBufferLayout::interleaved(2)));
  Recorder recorder;
  const AudioDeviceIOProcID id = startRecorder(device, recorder);
  ASSERT_EQ(device.runCycles(3), 3u);
  ASSERT_EQ(device.stopIOProc(id), kAudioOK);
  EXPECT_EQ(device.runCycles(3), 0u) << "a stopped device does not cycle";
  // Stopping keeps the handle registered, so the same id can be started again without creating a
  // new one.
  ASSERT_EQ(device.startIOProc(id), kAudioOK);
  ASSERT_EQ(device.runCycles(2), 2u);

  ASSERT_EQ(recorder.cycles.size(), 5u);
  // Index 3 is the first cycle after the restart. Its sample time is back at 0, yet its host time
  // may not lie before the last call of the earlier run.
  EXPECT_EQ(recorder.cycles[3].inputTime.sampleTime, 0.0);
  EXPECT_GE(recorder.cycles[3].inputTime.hostTime, recorder.cycles[2].now.hostTime);
}

TEST(FakeAudioDeviceTest, CycleAtAGivenHostTimeReanchorsTheClock) {
  FakeAudioDeviceConfig config = steppedConfig(AudioBufferLayout::interleaved(1), {});
  config.periodFrames = 480;  // 10 ms at 48 kHz
  FakeAudioDevice device(config);
  Recorder recorder;
  startRecorder(device, recorder);
  // The time passed in becomes the call's own stamp, and the input stamp is worked back from it by
  // one period, here to 4.990 s.
  ASSERT_TRUE(device.runCycleAt(5'000'000'000));
  // The next cycle was due at 5.010 s, so this one is 20 ms behind.
  ASSERT_TRUE(device.runCycleAt(5'030'000'000));  // a late cycle
  ASSERT_EQ(device.runCycles(1), 1u);

  ASSERT_EQ(recorder.cycles.size(), 3u);
  EXPECT_EQ(recorder.cycles[0].now.hostTime, 5'000'000'000u);
  EXPECT_EQ(recorder.cycles[0].inputTime.hostTime, 4'990'000'000u);
  EXPECT_EQ(recorder.cycles[1].now.hostTime, 5'030'000'000u);
  // The gap of 30 ms is 1440 frames long, but the count moves on by a single period of 480.
  EXPECT_EQ(recorder.cycles[1].now.sampleTime, 960.0) << "sample time keeps counting frames";
  // The clock continues from the late cycle, 10 ms after 5.030 s, and does not catch up with the
  // old line.
  EXPECT_EQ(recorder.cycles[2].now.hostTime, 5'040'000'000u);
}

TEST(FakeAudioDeviceTest, InvalidHostTimesLeaveTheFlagClear) {
  FakeAudioDevice device(steppedConfig(AudioBufferLayout::interleaved(1), AudioBufferLayout::interleaved(1)));
  Recorder recorder;
  startRecorder(device, recorder);
  device.setInputHostTimeValid(false);
  device.runCycles(1);
  // The two switches are flipped between cycles so that each side is seen invalid while the other
  // stays valid.
  device.setInputHostTimeValid(true);
  device.setOutputHostTimeValid(false);
  device.runCycles(1);
  ASSERT_EQ(recorder.cycles.size(), 2u);
  EXPECT_FALSE(recorder.cycles[0].inputTime.hasHostTime());
  EXPECT_TRUE(recorder.cycles[0].outputTime.hasHostTime());
  EXPECT_TRUE(recorder.cycles[1].inputTime.hasHostTime());
  EXPECT_FALSE(recorder.cycles[1].outputTime.hasHostTime());
  EXPECT_TRUE(recorder.cycles[1].now.hasHostTime());
}

TEST(FakeAudioDeviceTest, BufferSizeAndRateWritesTakeEffectAtTheNextCycle) {
  FakeAudioDeviceConfig config = steppedConfig(AudioBufferLayout::interleaved(1), {});
  config.periodFrames = 256;
  FakeAudioDevice device(config);
  Recorder recorder;
  startRecorder(device, recorder);
  device.runCycles(2);

  const uint32_t frames = 512;
  // Written while the proc is started, between two cycles, so the change has to reach a running
  // device.
  ASSERT_EQ(device.setPropertyData(globalProperty(AudioDeviceProperty::kBufferFrameSize), sizeof frames, &frames),
            kAudioOK);
  device.runCycles(2);
  const double rate = 96000;
  ASSERT_EQ(device.setPropertyData(globalProperty(AudioDeviceProperty::kNominalSampleRate), sizeof rate, &rate),
            kAudioOK);
  device.runCycles(2);

  ASSERT_EQ(recorder.cycles.size(), 6u);
  // Mono floats: 256 frames are 1024 bytes and 512 frames are 2048. The rate change leaves the
  // sizes as they are.
  const std::vector<uint32_t> expectedBytes = {1024, 1024, 2048, 2048, 2048, 2048};
  // Six cycles have five steps, and a step lasts as long as the cycle it starts from. The step
  // from cycle 3 to cycle 4 is therefore still 512 frames at 48 kHz, about 10.67 ms, and the 96
  // kHz rate first shows in the last one, about 5.33 ms.
  const std::vector<double> expectedStep = {256 / 48e3, 256 / 48e3, 512 / 48e3, 512 / 48e3, 512 / 96e3};
  for (size_t k = 0; k < recorder.cycles.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(recorder.cycles[k].inputBytes[0], expectedBytes[k]);
    if (k + 1 < recorder.cycles.size()) {
      // The line continues where it stood: input time of the next cycle is
      // this one's plus this cycle's duration.
      const auto step = static_cast<double>(recorder.cycles[k + 1].inputTime.hostTime -
                                            recorder.cycles[k].inputTime.hostTime);
      // Both stamps may be off by half a nanosecond from rounding, which makes 1 ns for their
      // difference.
      EXPECT_NEAR(step, expectedStep[k] * 1e9, 1.0);
    }
  }
}

TEST(FakeAudioDeviceTest, InjectedStatusesFailTheCallAndChangeNothing) {
  struct Case {
    const char* what;
    FakeAudioCall call;
  };
  const Case cases[] = {
      {"create", FakeAudioCall::createIOProcID},
      {"start", FakeAudioCall::startIOProc},
      {"stop", FakeAudioCall::stopIOProc},
      {"destroy", FakeAudioCall::destroyIOProcID},
  };
  constexpr AudioStatus kInjected = 1852797029;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioDevice device(steppedConfig(AudioBufferLayout::interleaved(1), {}));
    Recorder recorder;
    AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
    // Brings the device to the state in which the call under test would normally succeed: start
    // needs a handle, stop and destroy get a running proc. The call itself is not made here, so
    // its count below must be exactly 1.
    if (c.call != FakeAudioCall::createIOProcID) {
      ASSERT_EQ(device.createIOProcID(&Recorder::proc, &recorder, &id), kAudioOK);
    }
    if (c.call == FakeAudioCall::stopIOProc || c.call == FakeAudioCall::destroyIOProcID) {
      ASSERT_EQ(device.startIOProc(id), kAudioOK);
    }
    const size_t procs = device.ioProcCount();
    const size_t running = device.runningIOProcCount();
    device.setCallStatus(c.call, kInjected);

    AudioStatus status = kAudioOK;
    switch (c.call) {
      case FakeAudioCall::createIOProcID: status = device.createIOProcID(&Recorder::proc, &recorder, &id); break;
      case FakeAudioCall::startIOProc: status = device.startIOProc(id); break;
      case FakeAudioCall::stopIOProc: status = device.stopIOProc(id); break;
      case FakeAudioCall::destroyIOProcID: status = device.destroyIOProcID(id); break;
      // Not one of the cases above. It is named so that the switch covers the enumerators without
      // a default.
      case FakeAudioCall::count: break;
    }
    EXPECT_EQ(status, kInjected);
    // A call that fails by injection is still counted.
    EXPECT_EQ(device.callCount(c.call), 1u);
    EXPECT_EQ(device.ioProcCount(), procs);
    EXPECT_EQ(device.runningIOProcCount(), running);
    // Shows that the state really is unchanged: after a failed stop or destroy the proc still runs
    // and one cycle happens, after a failed create or start none does.
    EXPECT_EQ(device.runCycles(1), running);

    // Setting kAudioOK lifts the injection, so the next create works normally.
    device.setCallStatus(c.call, kAudioOK);
    if (c.call == FakeAudioCall::createIOProcID) {
      EXPECT_EQ(device.createIOProcID(&Recorder::proc, &recorder, &id), kAudioOK);
      EXPECT_NE(id, AudioDeviceIOProcID::none);
    }
  }
}

TEST(FakeAudioDeviceTest, ProcCallsFollowStartStopAndDestroy) {
  FakeAudioDevice device(steppedConfig(AudioBufferLayout::interleaved(1), AudioBufferLayout::interleaved(1)));
  Recorder first, second;
  AudioDeviceIOProcID a = AudioDeviceIOProcID::none, b = AudioDeviceIOProcID::none;
  ASSERT_EQ(device.createIOProcID(&Recorder::proc, &first, &a), kAudioOK);
  ASSERT_EQ(device.createIOProcID(&Recorder::proc, &second, &b), kAudioOK);
  EXPECT_NE(a, b);
  EXPECT_EQ(device.runCycles(1), 0u) << "created is not started";

  ASSERT_EQ(device.startIOProc(a), kAudioOK);
  ASSERT_EQ(device.startIOProc(a), kAudioOK) << "starting twice is harmless";
  ASSERT_EQ(device.startIOProc(b), kAudioOK);
  second.answer = -50;
  device.runCycles(1);
  // The other proc answered kAudioOK in the same cycle, so this status can only be the second
  // one's.
  EXPECT_EQ(device.lastProcStatus(), -50);
  ASSERT_EQ(device.destroyIOProcID(a), kAudioOK) << "destroy stops a running proc";
  device.runCycles(1);
  ASSERT_EQ(device.stopIOProc(b), kAudioOK);
  ASSERT_EQ(device.stopIOProc(b), kAudioOK) << "stopping twice is harmless";

  // The first proc saw just the cycle before it was destroyed, while the second saw that one and
  // the next.
  EXPECT_EQ(first.cycles.size(), 1u);
  EXPECT_EQ(second.cycles.size(), 2u);
  EXPECT_EQ(device.ioProcCount(), 1u);
  EXPECT_EQ(device.startIOProc(a), kAudioIllegalOperationError) << "a destroyed handle is gone";
  EXPECT_EQ(device.startIOProc(AudioDeviceIOProcID::none), kAudioIllegalOperationError);

  device.setCreateGivesNoHandle(true);
  // Starts from a value other than none, so the check below proves that the call wrote to it.
  AudioDeviceIOProcID none = AudioDeviceIOProcID{42};
  EXPECT_EQ(device.createIOProcID(&Recorder::proc, &first, &none), kAudioOK);
  EXPECT_EQ(none, AudioDeviceIOProcID::none);
  // The create that reported success without a handle must not leave a registration behind either.
  EXPECT_EQ(device.ioProcCount(), 1u);
}

TEST(FakeAudioDeviceTest, ProcStoppingItsOwnDeviceEndsTheRun) {
  struct SelfStopping {
    FakeAudioDevice* device = nullptr;
    AudioDeviceIOProcID id = AudioDeviceIOProcID::none;
    int calls = 0;
    static AudioStatus proc(AudioDeviceID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                            AudioBufferList*, const AudioTimeStamp*, void* client) {
      auto* self = static_cast<SelfStopping*>(client);
      ++self->calls;
      // Stops from inside the call, on the thread that is running the cycle. Stop otherwise waits
      // for a running call to end, and waiting for itself here would never finish.
      return self->device->stopIOProc(self->id);
    }
  };
  FakeAudioDevice device(steppedConfig(AudioBufferLayout::interleaved(1), {}));
  SelfStopping self{&device};
  // The handle is written into the client itself, and it has to be there before the start because
  // the proc uses it in its first call.
  ASSERT_EQ(device.createIOProcID(&SelfStopping::proc, &self, &self.id), kAudioOK);
  ASSERT_EQ(device.startIOProc(self.id), kAudioOK);
  EXPECT_EQ(device.runCycles(10), 1u);
  EXPECT_EQ(self.calls, 1);
  // The proc returns what stop gave it, so this also checks that the stop from inside succeeded.
  EXPECT_EQ(device.lastProcStatus(), kAudioOK);
}

}  // namespace
}  // namespace ardvex::audio
