/*
 * Exercises the property calls and the device registry against fake devices. A test builds a
 * FakeAudioDevice and wraps it in an AudioDeviceRegistration, which gives it an ID for as long as
 * the registration lives. The test then works through the free functions that take that ID, as a
 * client would. Faults and outside changes are set on the device object itself, and some results
 * are read back there as well, so that both views are seen to agree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::audio {
namespace {

constexpr AudioPropertyAddress kRateProperty = globalProperty(AudioDeviceProperty::kNominalSampleRate);
constexpr AudioPropertyAddress kRatesProperty = globalProperty(AudioDeviceProperty::kAvailableNominalSampleRates);
constexpr AudioPropertyAddress kFrames = globalProperty(AudioDeviceProperty::kBufferFrameSize);
constexpr AudioPropertyAddress kFrameRange = globalProperty(AudioDeviceProperty::kBufferFrameSizeRange);
constexpr AudioPropertyAddress kHog = globalProperty(AudioDeviceProperty::kHogMode);

// Builds a new, unregistered device on each call. Its 44100 Hz and 512 frames are the values the
// tests expect to find again after a refused write. The available rates hold one true range and
// one single rate, written as a range with equal ends.
std::shared_ptr<FakeAudioDevice> makeDevice() {
  FakeAudioDeviceConfig config;
  config.sampleRate = 44100;
  config.periodFrames = 512;
  config.minPeriodFrames = 15;
  config.maxPeriodFrames = 4096;
  config.availableSampleRates = {{44100, 48000}, {96000, 96000}};
  config.outputLayout = AudioBufferLayout::interleaved(2);
  return std::make_shared<FakeAudioDevice>(config);
}

// Reads one fixed-size value and returns the status unjudged, so that callers can expect failures
// too. The size goes in as the room available and comes back as the bytes written, which is
// checked on success alone.
template <class T>
AudioStatus read(AudioDeviceID id, const AudioPropertyAddress& address, T& value) {
  uint32_t size = sizeof(T);
  const AudioStatus status = getPropertyData(id, address, &size, &value);
  if (status == kAudioOK) {
    EXPECT_EQ(size, sizeof(T));
  }
  return status;
}

TEST(AudioPropertyTest, DeviceReportsItsConfigurationThroughTheFiveProperties) {
  const AudioDeviceRegistration registration(makeDevice());
  const AudioDeviceID id = registration.id();
  for (const AudioPropertyAddress& address : {kRateProperty, kRatesProperty, kFrames, kFrameRange, kHog}) {
    EXPECT_TRUE(hasProperty(id, address));
  }
  double rate = 0;
  EXPECT_EQ(read(id, kRateProperty, rate), kAudioOK);
  EXPECT_EQ(rate, 44100);
  uint32_t frames = 0;
  EXPECT_EQ(read(id, kFrames, frames), kAudioOK);
  EXPECT_EQ(frames, 512u);
  AudioValueRange range;
  EXPECT_EQ(read(id, kFrameRange, range), kAudioOK);
  EXPECT_EQ(range.minimum, 15);
  EXPECT_EQ(range.maximum, 4096);
  // Starts at 0 so that the -1 expected below, meaning that nobody holds the device, must come
  // from the read.
  int32_t hog = 0;
  EXPECT_EQ(read(id, kHog, hog), kAudioOK);
  EXPECT_EQ(hog, -1);

  uint32_t size = 0;
  ASSERT_EQ(getPropertyDataSize(id, kRatesProperty, &size), kAudioOK);
  // Two ranges of 16 bytes each. This has to be an ASSERT: the next read passes the size on as the
  // room in a vector of two elements, and a larger size would let it write past the end.
  ASSERT_EQ(size, 32u);
  std::vector<AudioValueRange> ranges(2);
  ASSERT_EQ(getPropertyData(id, kRatesProperty, &size, ranges.data()), kAudioOK);
  EXPECT_EQ(ranges[0].minimum, 44100);
  EXPECT_EQ(ranges[0].maximum, 48000);
  EXPECT_EQ(ranges[1].minimum, 96000);

  // A short buffer gets the whole elements that fit, never a torn one.
  size = 24;
  // 24 bytes hold one 16-byte range and half of another, so 16 come back.
  ASSERT_EQ(getPropertyData(id, kRatesProperty, &size, ranges.data()), kAudioOK);
  EXPECT_EQ(size, 16u);
  size = 8;
  // Not even one element fits in 8 bytes, which is an error and not a success with size 0.
  EXPECT_EQ(getPropertyData(id, kRatesProperty, &size, ranges.data()), kAudioBadPropertySizeError);
}

TEST(AudioPropertyTest, AbsentAndFailingPropertiesAnswerWithTheirStatus) {
  // One way of arranging the frame size property, with the answers expected from then on: whether
  // it is present, and the statuses of the size query, the read and the write.
  struct Case {
    const char* what;
    void (*arrange)(AudioPropertyStore&);
    bool present;
    AudioStatus size, get, set;
  };
  constexpr AudioStatus kFail = fourCharStatus("!dev");
  // A failing property still counts as present; a removed one does not. A failure set without an
  // access kind hits the size query, reads and writes alike, while one limited to reads or writes
  // leaves the size query working. Setting kAudioOK as the failure clears it.
  const Case cases[] = {
      {"present", [](AudioPropertyStore&) {}, true, kAudioOK, kAudioOK, kAudioOK},
      {"absent", [](AudioPropertyStore& p) { p.remove(kFrames); }, false, kAudioUnknownPropertyError,
       kAudioUnknownPropertyError, kAudioUnknownPropertyError},
      {"failing everywhere", [](AudioPropertyStore& p) { p.fail(kFrames, kFail); }, true, kFail, kFail, kFail},
      {"failing reads only", [](AudioPropertyStore& p) { p.fail(kFrames, kFail, kAudioPropertyRead); }, true,
       kAudioOK, kFail, kAudioOK},
      {"failing writes only", [](AudioPropertyStore& p) { p.fail(kFrames, -50, kAudioPropertyWrite); }, true,
       kAudioOK, kAudioOK, -50},
      {"failure cleared", [](AudioPropertyStore& p) { p.fail(kFrames, kFail); p.fail(kFrames, kAudioOK); }, true,
       kAudioOK, kAudioOK, kAudioOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = makeDevice();
    c.arrange(device->properties());
    const AudioDeviceRegistration registration(device);
    const AudioDeviceID id = registration.id();
    EXPECT_EQ(hasProperty(id, kFrames), c.present);
    uint32_t size = 0;
    EXPECT_EQ(getPropertyDataSize(id, kFrames, &size), c.size);
    uint32_t frames = 0;
    EXPECT_EQ(read(id, kFrames, frames), c.get);
    const uint32_t wanted = 1024;
    EXPECT_EQ(setPropertyData(id, kFrames, sizeof wanted, &wanted), c.set);
    // 1024 lies within the device's 15 to 4096 frames, so a refusal can come only from the
    // arranged fault, and the period then stays at the 512 from makeDevice.
    EXPECT_EQ(device->periodFrames(), c.set == kAudioOK ? 1024u : 512u) << "a failed write changes nothing";
  }
}

TEST(AudioPropertyTest, WritesAreCheckedAndMaySettleElsewhere) {
  auto device = makeDevice();
  const AudioDeviceRegistration registration(device);
  const AudioDeviceID id = registration.id();

  const AudioValueRange range{8000, 8000};
  EXPECT_EQ(setPropertyData(id, kRatesProperty, sizeof range, &range), kAudioIllegalOperationError) << "read-only";
  // 256 frames would be a legal value; it is the two bytes in place of four that get it refused.
  const uint16_t narrow = 256;
  EXPECT_EQ(setPropertyData(id, kFrames, sizeof narrow, &narrow), kAudioBadPropertySizeError);
  // Right size, but above the maximum of 4096 frames, so the status differs from that of the
  // narrow write.
  const uint32_t tooLarge = 8192;
  EXPECT_EQ(setPropertyData(id, kFrames, sizeof tooLarge, &tooLarge), kAudioIllegalOperationError);
  // The fake keeps the number as given; it need not be the ID of this process.
  const int32_t pid = 4242;
  EXPECT_EQ(setPropertyData(id, kHog, sizeof pid, &pid), kAudioOK);
  int32_t hog = 0;
  EXPECT_EQ(read(id, kHog, hog), kAudioOK);
  EXPECT_EQ(hog, 4242);

  // A device that settles one frame above what was asked for.
  device->setPropertyWriteFilter([](const AudioPropertyAddress& address, std::vector<unsigned char>& bytes) {
    // The filter sees the bytes of a write before they take effect and may change them in place.
    // Testing the address keeps it from overwriting the value of another property.
    if (address == kFrames) {
      const uint32_t settled = 513;
      std::memcpy(bytes.data(), &settled, sizeof settled);
    }
    return kAudioOK;
  });
  // The period is already 512, so the 513 read back can come only from the filter. The write still
  // reports kAudioOK, which is why a caller has to read the value again to learn what it got.
  const uint32_t asked = 512;
  ASSERT_EQ(setPropertyData(id, kFrames, sizeof asked, &asked), kAudioOK);
  uint32_t frames = 0;
  EXPECT_EQ(read(id, kFrames, frames), kAudioOK);
  EXPECT_EQ(frames, 513u);
  EXPECT_EQ(device->periodFrames(), 513u);

  // Takes the place of the filter above and refuses every write. 48000 is an available rate, so
  // the -50 is the filter's own status handed through, and the rate stays at 44100.
  device->setPropertyWriteFilter([](const AudioPropertyAddress&, std::vector<unsigned char>&) { return -50; });
  const double rate = 48000;
  EXPECT_EQ(setPropertyData(id, kRateProperty, sizeof rate, &rate), -50);
  EXPECT_EQ(device->nominalSampleRate(), 44100);
}

TEST(AudioPropertyTest, RegistryHandsOutFreshIDsAndForgetsRemovedDevices) {
  // Kept outside the inner scope so that the ID can still be tried once its registration is gone.
  AudioDeviceID first = kAudioDeviceUnknown;
  {
    const AudioDeviceRegistration registration(makeDevice());
    first = registration.id();
    EXPECT_NE(first, kAudioDeviceUnknown);
    EXPECT_EQ(registration.device()->deviceID(), first);
    EXPECT_EQ(AudioDeviceRegistry::shared().find(first), registration.device());
    EXPECT_EQ(AudioDeviceRegistry::shared().add(registration.device()), kAudioDeviceUnknown)
        << "one device, one ID";
  }
  EXPECT_EQ(AudioDeviceRegistry::shared().find(first), nullptr);
  // Stays registered during the loop below, so a call that wrongly reached this live device would
  // not answer with kAudioBadObjectError.
  const AudioDeviceRegistration second(makeDevice());
  EXPECT_GT(second.id(), first) << "IDs are never reused";

  // Every call by a stale or unknown ID is refused without touching a device.
  for (const AudioDeviceID id : {kAudioDeviceUnknown, first, AudioDeviceID{0xFFFFFFFF}}) {
    SCOPED_TRACE(id);
    AudioDeviceIOProcID proc = AudioDeviceIOProcID::none;
    EXPECT_EQ(createIOProcID(id, [](AudioDeviceID, const AudioTimeStamp*, const AudioBufferList*,
                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                    void*) { return kAudioOK; },
                             nullptr, &proc),
              kAudioBadObjectError);
    // No proc was created, yet the status expected is the one for a bad device: the device ID is
    // judged before the proc ID.
    EXPECT_EQ(startIOProc(id, AudioDeviceIOProcID{1}), kAudioBadObjectError);
    EXPECT_EQ(stopIOProc(id, AudioDeviceIOProcID{1}), kAudioBadObjectError);
    EXPECT_EQ(destroyIOProcID(id, AudioDeviceIOProcID{1}), kAudioBadObjectError);
    // hasProperty has no status to return, so an unknown device looks the same as a missing
    // property; the size query below tells them apart.
    EXPECT_FALSE(hasProperty(id, kRateProperty));
    uint32_t size = 0;
    EXPECT_EQ(getPropertyDataSize(id, kRateProperty, &size), kAudioBadObjectError);
  }
}

// Exclusive access as a fake offers it: taken and given back, missing on a
// device that has none, refused with the chosen status.
TEST(AudioPropertyTest, FakeExclusiveAccessPresentAbsentOrFailing) {
  struct Case {
    FakeHogMode mode;
    bool present;
    AudioStatus take;
    int32_t heldAfterTake;
  };
  // The config sets no failure status, so the -16 expected in the failing mode is the fake's own
  // default.
  for (const Case& c : {Case{FakeHogMode::present, true, kAudioOK, 4242}, Case{FakeHogMode::absent, false,
                                                                               kAudioUnknownPropertyError, -1},
                        Case{FakeHogMode::failing, true, -16, -1}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeAudioDeviceConfig config;
    config.outputLayout = AudioBufferLayout::interleaved(2);
    config.hogMode = c.mode;
    const AudioDeviceRegistration registration(std::make_shared<FakeAudioDevice>(config));
    const AudioDeviceID id = registration.id();
    EXPECT_EQ(hasProperty(id, kHog), c.present);
    const int32_t pid = 4242;
    EXPECT_EQ(setPropertyData(id, kHog, sizeof pid, &pid), c.take);
    // The status of the read below is not looked at. With the property absent the read fails, and
    // held keeps this -1.
    int32_t held = -1;
    read(id, kHog, held);
    EXPECT_EQ(held, c.heldAfterTake);
    const int32_t release = -1;
    // Giving back succeeds only where taking did. The other two modes answer as they did to the
    // take: kAudioUnknownPropertyError when absent, -16 when failing.
    EXPECT_EQ(setPropertyData(id, kHog, sizeof release, &release), c.present && c.take == kAudioOK ? kAudioOK : c.take);
  }
}

// An output destination that changes behind the device's back: both the
// choice and its name follow, and the choice's listeners hear it.
TEST(AudioPropertyTest, FakeOutputDataSourceChangeIsHeard) {
  const AudioPropertyAddress source{AudioDeviceProperty::kDataSource, AudioPropertyScope::output, 0};
  const AudioPropertyAddress sourceName{AudioDeviceProperty::kDataSourceName, AudioPropertyScope::output, 0};
  FakeAudioDeviceConfig plain;
  plain.outputLayout = AudioBufferLayout::interleaved(2);
  const AudioDeviceRegistration without(std::make_shared<FakeAudioDevice>(plain));
  EXPECT_FALSE(hasProperty(without.id(), source)) << "no destinations to choose from";

  FakeAudioDeviceConfig config = plain;
  config.outputDataSource = 1;
  config.outputDataSourceName = "Speakers";
  auto device = std::make_shared<FakeAudioDevice>(config);
  const AudioDeviceRegistration registration(device);
  platform::DispatchQueue queue("Ardvex.Test.DataSource");
  std::mutex mutex;
  std::condition_variable heard;
  int notifications = 0;
  AudioPropertyListenerID listener{};
  // The listener is run through the queue, so the count it shares with the test is guarded by the
  // mutex.
  ASSERT_EQ(addPropertyListener(registration.id(), source, queue,
                                [&](uint32_t, const AudioPropertyAddress*) {
                                  std::lock_guard lock(mutex);
                                  ++notifications;
                                  heard.notify_all();
                                },
                                &listener),
            kAudioOK);
  uint32_t current = 0;
  EXPECT_EQ(read(registration.id(), source, current), kAudioOK);
  EXPECT_EQ(current, 1u);
  // Made on the device and not through setPropertyData, as when headphones are plugged in. The
  // reads that follow do not wait, so the new choice and name must be in place when this returns.
  device->setOutputDataSource(2, "Headphones");
  EXPECT_EQ(read(registration.id(), source, current), kAudioOK);
  EXPECT_EQ(current, 2u);
  EXPECT_EQ(getStringProperty(registration.id(), sourceName), "Headphones");
  {
    std::unique_lock lock(mutex);
    // The notification may come before or after this point; the predicate covers both. If none
    // comes within five seconds the wait returns false and the test fails instead of hanging.
    EXPECT_TRUE(heard.wait_for(lock, std::chrono::seconds(5), [&] { return notifications == 1; }));
  }
  // The listener refers to locals of this test, so it is removed before they go.
  removePropertyListener(registration.id(), source, listener);
}

}  // namespace
}  // namespace ardvex::audio
