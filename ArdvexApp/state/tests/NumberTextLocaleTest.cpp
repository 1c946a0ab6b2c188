// Qt gives the process the user's locale, where printf writes "2,5". The
// texts this layer writes must not follow it: with a comma-decimal locale
// set for the whole process, the stored configuration and the shown port
// and interface texts stay as in "C".

#include <clocale>
#include <cstdlib>
#include <locale>

#include <gtest/gtest.h>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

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

TEST(NumberTextLocaleTest, StoredNumbersIgnoreTheUsersLocale) {
  CommaLocale comma;
  if (!comma.available()) {
    if (std::getenv("CI")) FAIL() << "de_DE.UTF-8 is missing (scripts/deps makes it)";
    GTEST_SKIP() << "de_DE.UTF-8 is not installed; scripts/deps makes it";
  }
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

}  // namespace
}  // namespace ardvex::app
