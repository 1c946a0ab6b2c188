#pragma once

// A state object's machine for tests: its own folders under /tmp, its own
// session log, fake stores, a fake clock and fake desktop, network and
// microphone seams, a real transport and a real (never started) engine.
// Several live in one process without touching each other.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/NativeAudioPacket.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioServerConnection.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/network/FakeNetworkPathMonitor.h"
#include "platform/scheduler/FakeScheduler.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/session/Relauncher.h"
#include "platform/session/ServiceRegistration.h"
#include "platform/settings/FakeSettingsStore.h"

namespace ardvex::app::test {

namespace fs = std::filesystem;

class FixedHardware final : public platform::HardwareIdentitySource {
 public:
  explicit FixedHardware(std::string uuid) : uuid_(std::move(uuid)) {}
  std::optional<std::string> hardwareUUID() const override { return uuid_; }

 private:
  std::string uuid_;
};

struct TestMachine {
  TestMachine() {
    char pattern[] = "/tmp/ardvex-state-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    settingsFolder = root / "config" / "Ardvex";
    dataFolder = root / "data" / "Ardvex";
    fs::create_directories(dataFolder);
  }
  ~TestMachine() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  BridgeAppStatePlatform platform() {
    BridgeAppStatePlatform p;
    p.settingsFolder = settingsFolder;
    p.dataFolder = dataFolder;
    p.settings = settings;
    p.secrets = secrets;
    auto folder = dataFolder;
    p.identity = std::make_shared<wire::ArdvexIdentity>(
        [folder]() -> std::optional<fs::path> { return folder; }, std::make_shared<FixedHardware>("test-machine"),
        [](wire::ArdvexIdentity::LogLevel, const std::string&) {});
    p.log = log;
    p.systemLog = [this](platform::SystemLog::Level, std::string_view line) {
      std::lock_guard lock(mutex);
      systemLines.emplace_back(line);
    };
    p.scheduler = scheduler;
    p.ui = ui;
    p.interfaces = interfaces;
    p.microphone = microphone;
    p.serviceNames = [](const std::string&) { return std::optional<std::string>(); };
    p.loginItem = loginItem;
    p.brokerService = brokerService;
    p.relauncher = relauncher;
    p.makeCalendar = [] { return platform::makeGregorianCalendar("UTC"); };
    p.probeLocalNetworkAccess = [this] { ++localNetworkProbes; };
    p.audioServer = audioServer;
    // A real hash, cheap enough for many locks per test.
    p.pinHashIterations = 8;
    p.passwordLoadTimeout = std::chrono::milliseconds(100);
    p.secretFlushTimeout = std::chrono::milliseconds(100);
    auto logger = log;
    p.makeNetworkChangeMonitor = [this, logger] {
      auto monitor = std::make_unique<platform::FakeNetworkPathMonitor>();
      pathMonitor = monitor.get();
      return std::make_unique<transport::NetworkChangeMonitor>(
          std::move(monitor), [] { return std::vector<transport::NetworkChangeMonitor::InterfaceAddress>{}; },
          *logger);
    };
    return p;
  }

  // The session log's lines of one category, without time stamp and
  // category ("Ardvex launching, ...").
  std::vector<std::string> lines(std::string_view category) {
    std::vector<std::string> result;
    const std::string marker = " - [" + std::string(category) + "] ";
    std::string all = log->contents();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + start, end - start);
      if (auto at = line.find(marker); at != std::string_view::npos) result.emplace_back(line.substr(at + marker.size()));
      start = end + 1;
    }
    return result;
  }
  bool logged(std::string_view category, std::string_view text) {
    for (const auto& line : lines(category)) {
      if (line == text) return true;
    }
    return false;
  }
  // The lines logged under `category` since the last call for it.
  std::vector<std::string> newLines(std::string_view category) {
    auto all = lines(category);
    auto& seen = seenCounts[std::string(category)];
    std::vector<std::string> fresh(all.begin() + long(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root;
  fs::path settingsFolder;
  fs::path dataFolder;
  std::shared_ptr<FileLogger> log = std::make_shared<FileLogger>([] { return std::string("T"); });
  std::shared_ptr<platform::FakeScheduler> scheduler = std::make_shared<platform::FakeScheduler>();
  std::shared_ptr<platform::SettingsStore> settings = std::make_shared<platform::FakeSettingsStore>();
  std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
  std::shared_ptr<platform::FakeUiServices> ui = std::make_shared<platform::FakeUiServices>();
  std::shared_ptr<platform::FakeInterfaceAddressSource> interfaces =
      std::make_shared<platform::FakeInterfaceAddressSource>();
  std::shared_ptr<platform::FakeCaptureAuthorization> microphone =
      std::make_shared<platform::FakeCaptureAuthorization>();
  std::shared_ptr<platform::FakeServiceRegistration> loginItem = std::make_shared<platform::FakeServiceRegistration>();
  std::shared_ptr<platform::FakeServiceRegistration> brokerService =
      std::make_shared<platform::FakeServiceRegistration>();
  std::shared_ptr<platform::FakeRelauncher> relauncher = std::make_shared<platform::FakeRelauncher>();
  // None unless a test follows an audio server.
  std::shared_ptr<audio::FakeAudioServerConnection> audioServer;
  int localNetworkProbes = 0;
  platform::FakeNetworkPathMonitor* pathMonitor = nullptr;  // owned by the state's monitor
  std::mutex mutex;
  std::vector<std::string> systemLines;
  std::map<std::string, size_t> seenCounts;
};

// One 1 ms stereo PCM 16 packet of `streamID` (48 frames at 48 kHz), as a peer sends it.
inline wire::NativeAudioPacket pcmPacket(uint32_t streamID, uint32_t sequence, int channels = 2) {
  std::vector<float> samples(size_t(channels) * 48, 0.25f);
  wire::NativeAudioPacket::Fields fields;
  fields.streamID = streamID;
  fields.sequenceNumber = sequence;
  fields.timestamp = 1.0 + sequence * 0.001;
  fields.codec = Codec::pcm16;
  fields.sampleRate = 48000;
  fields.frameCount = 48;
  fields.payloadChannelCount = channels;
  fields.samples = samples;
  return wire::NativeAudioPacket(fields);
}

// The status line right after construction on a test machine: its device
// refresh finds no audio device there.
inline constexpr const char* kStatusWithoutAudioDevices = "No audio devices found";

// A named two-in, two-out device in the process's device registry while it
// lives, so that a state's device refresh finds one.
class RegisteredTestDevice {
 public:
  explicit RegisteredTestDevice(const std::string& name = "Studio Interface") {
    audio::FakeAudioDeviceConfig config;
    config.name = name;
    config.uid = "uid-" + name;
    config.inputLayout = audio::AudioBufferLayout::interleaved(2);
    config.outputLayout = audio::AudioBufferLayout::interleaved(2);
    id_ = audio::AudioDeviceRegistry::shared().add(std::make_shared<audio::FakeAudioDevice>(config));
  }
  ~RegisteredTestDevice() { audio::AudioDeviceRegistry::shared().remove(id_); }
  RegisteredTestDevice(const RegisteredTestDevice&) = delete;
  RegisteredTestDevice& operator=(const RegisteredTestDevice&) = delete;

 private:
  audio::AudioDeviceID id_{};
};

inline platform::FakeSettingsStore& fakeSettings(TestMachine& m) {
  return static_cast<platform::FakeSettingsStore&>(*m.settings);
}

}  // namespace ardvex::app::test
