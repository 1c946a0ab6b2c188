// Device configuration against the fake device's property store: every
// property present, absent or failing, and the texts the owner shows.

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::engine {
namespace {

using audio::AudioValueRange;
using audio::FakeAudioDevice;
using audio::globalProperty;
namespace prop = audio::AudioDeviceProperty;
using Bridge = CoreAudioPCMBridge;

// Runs a table of cases against the bridge's static device functions, each on a freshly registered
// fake device with two interleaved output channels. A case first alters the device's property
// store or write filter, then performs one action by device ID. The returned value, or the message
// of a thrown PCMBridgeError, is compared as a single string. The device sits in the shared
// registry from construction to destruction, so its ID is usable only while the RatedDevice
// exists.
struct RatedDevice {
  std::shared_ptr<FakeAudioDevice> device;
  uint32_t id = 0;
  explicit RatedDevice(std::vector<AudioValueRange> rates = {{44100, 48000}}) {
    audio::FakeAudioDeviceConfig config;
    config.outputLayout = audio::AudioBufferLayout::interleaved(2);
    config.availableSampleRates = std::move(rates);
    device = std::make_shared<FakeAudioDevice>(config);
    // The bridge functions take only this ID, so the device has to be registered before a case
    // acts on it. The destructor gives the ID back; otherwise each case would leave its device in
    // the shared registry.
    id = audio::AudioDeviceRegistry::shared().add(device);
  }
  ~RatedDevice() { audio::AudioDeviceRegistry::shared().remove(id); }
  audio::AudioPropertyStore& store() { return device->properties(); }
};

// Runs `action`, answering its result or the error's text.
std::string outcome(const std::function<std::string()>& action) {
  // Only PCMBridgeError becomes text; an exception of another type passes through and fails the
  // test. The "error: " prefix keeps a thrown message distinct from a returned value.
  try {
    return action();
  } catch (const PCMBridgeError& e) {
    return std::string("error: ") + e.message();
  }
}

// Keeps three answers apart: "nil" when the rate list could not be read, "false" when it was read
// but does not cover the rate.
std::string text(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "nil"; }

struct Case {
  const char* name;
  // Empty does not mean a device without rates: the loop below then substitutes a single 48000 Hz
  // range. A case that needs an empty list uses emptyRates as its setup.
  std::vector<AudioValueRange> rates;
  std::function<void(RatedDevice&)> setup;
  std::function<std::string(uint32_t)> action;
  std::string expected;
};

TEST(DeviceConfiguration, PropertiesPresentAbsentAndFailing) {
  // Returns a closure for the table. The rate is captured by value because the closure runs long
  // after this call has returned.
  const auto supports = [](double rate) {
    return [rate](uint32_t d) { return text(Bridge::deviceSupportsSampleRate(d, rate)); };
  };
  // The setter returns nothing, so "ok" stands for having come back without throwing.
  const auto setRate = [](double rate) {
    return [rate](uint32_t d) {
      Bridge::setDeviceSampleRate(d, rate);
      return std::string("ok");
    };
  };
  // Prints the size the call returns, which can differ from the one requested: 0 gives 15, and 512
  // gives 513 when the device settles there.
  const auto setFrames = [](int64_t frames) {
    return [frames](uint32_t d) { return std::to_string(Bridge::setDeviceBufferFrameSize(d, frames)); };
  };
  // Overwrites the bytes on their way into the store, so the device ends up on `frames` whatever
  // was requested. The write still reports success, which leaves reading the size back as the way
  // to notice. Writes to other properties pass unchanged.
  const auto settleOn = [](uint32_t frames) {
    return [frames](RatedDevice& r) {
      r.device->setPropertyWriteFilter([frames](const audio::AudioPropertyAddress& a, std::vector<unsigned char>& v) {
        if (a == globalProperty(prop::kBufferFrameSize)) std::memcpy(v.data(), &frames, sizeof frames);
        return audio::kAudioOK;
      });
    };
  };
  const auto none = [](RatedDevice&) {};
  // The property stays present but holds no ranges, which is a definite "false" rather than "nil".
  const auto emptyRates = [](RatedDevice& r) {
    r.store().setList<AudioValueRange>(globalProperty(prop::kAvailableNominalSampleRates), {});
  };
  // Fails the read alone, with the property still present; the size query has a case of its own
  // further down.
  const auto unreadableRates = [](RatedDevice& r) {
    r.store().fail(globalProperty(prop::kAvailableNominalSampleRates), -50, audio::kAudioPropertyRead);
  };
  // The rate cases fix a tolerance around each range: 47999 and 48001 both match a range of
  // exactly 48000, while 96000 does not match 44100 to 48000. The refusal text cuts the rate to
  // whole hertz (48000.7 shows as 48000), but the write failure shows a decimal (48000.0). A
  // missing nominal rate or hog property is tolerated, whereas a missing buffer size is an error.
  // A settled buffer size may be one frame off the request.
  const std::vector<Case> cases = {
      {"44.1k inside", {{44100, 48000}}, none, supports(44100), "true"},
      {"48k inside", {{44100, 48000}}, none, supports(48000), "true"},
      {"half a hertz above", {{44100, 48000}}, none, supports(48000.5), "true"},
      {"96k outside", {{44100, 48000}}, none, supports(96000), "false"},
      {"one hertz below a point range", {{48000, 48000}}, none, supports(47999), "true"},
      {"one hertz above a point range", {{48000, 48000}}, none, supports(48001), "true"},
      {"second range", {{44100, 44100}, {96000, 96000}}, none, supports(96000), "true"},
      {"empty list", {}, emptyRates, supports(48000), "false"},
      {"empty list refuses a set", {}, emptyRates, setRate(96000),
       "error: Device does not support sample rate 96000 Hz"},
      {"unreadable list", {}, unreadableRates, supports(48000), "nil"},
      {"unreadable list counts as unsupported", {}, unreadableRates,
       [](uint32_t d) { return std::string(Bridge::supportsSampleRate(d, 48000) ? "true" : "false"); }, "false"},
      {"unreadable list refuses a set", {}, unreadableRates, setRate(48000.7),
       "error: Device does not support sample rate 48000 Hz"},
      {"list lacking", {}, [](RatedDevice& r) { r.store().remove(globalProperty(prop::kAvailableNominalSampleRates)); },
       [](uint32_t d) { Bridge::availableSampleRates(d); return std::string("ok"); },
       "error: Device does not expose available sample rates"},
      {"list of 8 bytes", {},
       [](RatedDevice& r) {
         // A lone double stands where ranges of two bounds are expected. The property exists, so
         // the text is the one for a failed read, not the one for a missing property.
         const double one = 48000;
         r.store().set(globalProperty(prop::kAvailableNominalSampleRates), &one, sizeof one, sizeof one, false);
       },
       [](uint32_t d) { Bridge::availableSampleRates(d); return std::string("ok"); },
       "error: Can't get available sample rates"},
      {"size query failing", {},
       [](RatedDevice& r) {
         r.store().fail(globalProperty(prop::kAvailableNominalSampleRates), -50, audio::kAudioPropertyDataSize);
       },
       [](uint32_t d) { Bridge::availableSampleRates(d); return std::string("ok"); },
       "error: Can't get available sample rates"},
      {"rate written", {{44100, 48000}}, none,
       [](uint32_t d) {
         Bridge::setDeviceSampleRate(d, 44100);
         const auto r = audio::AudioDeviceRegistry::shared().find(d);
         double v = 0;
         // Carries the capacity of `v` into the call, so it must be set beforehand.
         uint32_t size = sizeof v;
         r->getPropertyData(globalProperty(prop::kNominalSampleRate), &size, &v);
         // The cast drops the decimals that std::to_string would print for a double.
         return std::to_string(static_cast<int>(v));
       },
       "44100"},
      {"nominal rate lacking is no error", {{44100, 48000}},
       [](RatedDevice& r) { r.store().remove(globalProperty(prop::kNominalSampleRate)); }, setRate(48000), "ok"},
      {"rate write failing", {{44100, 48000}},
       [](RatedDevice& r) { r.store().fail(globalProperty(prop::kNominalSampleRate), -66, audio::kAudioPropertyWrite); },
       setRate(48000), "error: Unable to set device sample rate 48000.0: -66"},
      {"0 frames clamps to 15", {}, none, setFrames(0), "15"},
      {"8192 frames clamps to 4096", {}, none, setFrames(8192), "4096"},
      {"no range: at least 1", {},
       [](RatedDevice& r) { r.store().remove(globalProperty(prop::kBufferFrameSizeRange)); },
       [](uint32_t d) { return std::to_string(Bridge::clampedBufferFrameSize(d, -5)) + "," +
                               std::to_string(Bridge::clampedBufferFrameSize(d, 9000)); },
       "1,9000"},
      {"settles one frame off", {}, settleOn(513), setFrames(512), "513"},
      {"settles elsewhere", {}, settleOn(1024), setFrames(512), "error: Device buffer frame size is 1024, not requested 512"},
      {"buffer size lacking", {}, [](RatedDevice& r) { r.store().remove(globalProperty(prop::kBufferFrameSize)); },
       setFrames(256), "error: Device does not expose buffer frame size"},
      {"buffer size write failing", {},
       [](RatedDevice& r) { r.store().fail(globalProperty(prop::kBufferFrameSize), -10, audio::kAudioPropertyWrite); },
       setFrames(256), "error: Unable to set device buffer frame size 256: -10"},
      {"buffer size unreadable", {},
       [](RatedDevice& r) { r.store().fail(globalProperty(prop::kBufferFrameSize), -10, audio::kAudioPropertyRead); },
       [](uint32_t d) { return std::string(Bridge::deviceBufferFrameSize(d) ? "value" : "nil"); }, "nil"},
      {"hog taken and released", {}, none,
       [](uint32_t d) {
         // Reads the property from the device itself, so the check does not depend on the bridge's
         // own account of what it wrote.
         const auto r = audio::AudioDeviceRegistry::shared().find(d);
         int32_t pid = 0;
         uint32_t size = sizeof pid;
         Bridge::setHogMode(d, true);
         r->getPropertyData(globalProperty(prop::kHogMode), &size, &pid);
         // Process IDs differ between runs, so ownership is reduced to "mine" or "other". The
         // value after release is fixed at -1 and is printed as it stands.
         const bool mine = pid == static_cast<int32_t>(::getpid());
         Bridge::setHogMode(d, false);
         r->getPropertyData(globalProperty(prop::kHogMode), &size, &pid);
         return std::string(mine ? "mine," : "other,") + std::to_string(pid);
       },
       "mine,-1"},
      {"hog lacking is no error", {}, [](RatedDevice& r) { r.store().remove(globalProperty(prop::kHogMode)); },
       [](uint32_t d) { Bridge::setHogMode(d, true); return std::string("ok"); }, "ok"},
      {"hog failing", {},
       [](RatedDevice& r) { r.store().fail(globalProperty(prop::kHogMode), -1, audio::kAudioPropertyWrite); },
       [](uint32_t d) { Bridge::setHogMode(d, true); return std::string("ok"); }, "error: Unable to set hog mode: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case keeps removed properties, injected failures and write filters
    // from reaching the next one.
    RatedDevice device(c.rates.empty() ? std::vector<AudioValueRange>{{48000, 48000}} : c.rates);
    c.setup(device);
    // The action runs while the device is still registered. EXPECT rather than ASSERT lets the
    // remaining cases run after a mismatch.
    EXPECT_EQ(outcome([&] { return c.action(device.id); }), c.expected);
  }
}

}  // namespace
}  // namespace ardvex::engine
