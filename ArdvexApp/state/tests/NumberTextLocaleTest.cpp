// Qt gives the process the user's locale, where printf writes "2,5". The
// texts this layer writes must not follow it: with a comma-decimal locale
// set for the whole process, the stored configuration, the log and audit
// lines and the shown port, rate and interface texts stay as in "C".

#include <clocale>
#include <cstdlib>
#include <locale>

#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"

namespace ardvex::app {
namespace {

class CommaLocale {
 public:
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)), savedGlobal_(std::locale()) {
    available_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (available_) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  ~CommaLocale() {
    std::locale::global(savedGlobal_);
    std::setlocale(LC_ALL, saved_.c_str());
    std::setlocale(LC_NUMERIC, "C");
  }
  bool available() const { return available_; }

 private:
  std::string saved_;
  std::locale savedGlobal_;
  bool available_ = false;
};

#define REQUIRE_COMMA_LOCALE(comma)                                                   \
  if (!(comma).available()) {                                                         \
    if (std::getenv("CI")) FAIL() << "de_DE.UTF-8 is missing (scripts/deps makes it)"; \
    GTEST_SKIP() << "de_DE.UTF-8 is not installed; scripts/deps makes it";             \
  }

TEST(NumberTextLocaleTest, StoredNumbersIgnoreTheUsersLocale) {
  CommaLocale comma;
  REQUIRE_COMMA_LOCALE(comma);
  ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
  ConnectConfiguration c;
  c.connections.resize(1);
  c.connections[0].receiveAudioBufferMs = 80.5;
  c.connections[0].transmitLatencyMs = 2.5;
  c.transmitGains = {{"g", 0.25f}};
  auto text = encodeConfiguration(c).text;
  EXPECT_NE(text.find("\"receiveAudioBufferMs\":80.5"), std::string::npos);
  EXPECT_NE(text.find("\"transmitLatencyMs\":2.5"), std::string::npos);
  EXPECT_NE(text.find("\"g\":0.25"), std::string::npos);
  auto back = decodeConfigurationText(text);
  ASSERT_TRUE(back.configuration);
  EXPECT_EQ(back.configuration->connections[0].receiveAudioBufferMs, 80.5);
}

// Every number text the state object writes so far: the start-up lines, the
// audit records, candidate ports, device rates in the pickers and status
// line, and the stored record.
TEST(NumberTextLocaleTest, StateTextsIgnoreTheUsersLocale) {
  CommaLocale comma;
  REQUIRE_COMMA_LOCALE(comma);
  ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
  test::TestMachine m;
  BridgeAppState state(m.platform());
  EXPECT_EQ(m.lines("Bridge")[1], "localName='' udpPort='32102 (default)' direct-udp-only");

  auto row = state.connections()[0];
  row.enabled = true;
  row.transmitLatencyMs = 2.5;
  row.receiveAudioBufferMs = 60000;
  state.setConnections({row});
  row.transmitLatencyMs = 20;
  state.applyConnectionChange(row);
  EXPECT_EQ(m.lines("RuntimeAudit").back(), "event=transmit-cadence-ramp-begin connection=" + row.id.uuidString() +
                                                " from=2.5 target=20.0 firstStep=5.0");

  state.transport().onLocalCandidate(transport::DirectCandidate{"udp", "192.0.2.7", 32102});
  state.deliverThreadEvents();
  EXPECT_TRUE(m.logged("Bridge", "Local UDP candidate 192.0.2.7:32102"));

  devices::CoreAudioDeviceInfo device;
  device.name = "Interface";
  device.inputChannels = 2;
  device.nominalSampleRate = 44100;
  EXPECT_NE(device.channelSummary().find("44.1 kHz"), std::string::npos) << device.channelSummary();
  EXPECT_EQ(label(ConnectSampleRate::rate44100), "44.1 kHz");

  auto stored = *test::fakeSettings(m).textValue(kConfigurationSettingsKey);
  EXPECT_NE(stored.find("\"transmitLatencyMs\":20"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"receiveAudioBufferMs\":60000"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(",5"), std::string::npos) << stored;
}

}  // namespace
}  // namespace ardvex::app
