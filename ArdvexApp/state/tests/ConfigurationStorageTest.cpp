/*
 * Checks how the configuration is saved to and loaded from a settings store: which outcome a load
 * reports, what reaches the stored text, and what happens to a record that cannot be decoded. The
 * fixture gives each test a temporary folder, a fixed clock and a captured log. Most tests run
 * over an in-memory fake store, and the last one uses the real file store to look at the bytes and
 * modes on disk. An undecodable record has to be copied into the folder before a save may replace
 * it.
 */
#include "ArdvexApp/state/ConfigurationStorage.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "platform/settings/FakeSettingsStore.h"
#include "platform/settings/FileSettingsStore.h"

namespace ardvex::app {
namespace {

namespace fs = std::filesystem;
using platform::FakeSettingsStore;
using platform::SettingsLoadState;

class ConfigurationStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/ardvex-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The returned object logs through this fixture, so it must not outlive the test. The fixed
  // clock makes the name of a kept copy predictable.
  ConfigurationStorage storage(platform::SettingsStore& settings) {
    // 2026-03-04 05:06:07 local time, whatever the zone.
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from zero, so 126 and 2 mean March 2026.
    when.tm_year = 126;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    // A negative value lets mktime work out daylight saving itself, so the local time reads
    // 05:06:07 in whichever zone the test runs.
    when.tm_isdst = -1;
    std::time_t stamp = std::mktime(&when);
    return ConfigurationStorage(settings, folder_, [this](const std::string& line) { log_.push_back(line); },
                                [stamp] { return stamp; });
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  std::vector<std::string> log_;
};

TEST_F(ConfigurationStorageTest, FirstRunTexts) {
  using O = ConfigurationLoadOutcome;
  // The flag chooses between two texts for notFound; the outcomes below yield no text.
  EXPECT_EQ(ConfigurationStorage::firstRunMessage(O::notFound, false), "First run \u2014 installed default configuration");
  EXPECT_EQ(ConfigurationStorage::firstRunMessage(O::notFound, true),
            "No saved configuration found \u2014 started from a clean default");
  EXPECT_FALSE(ConfigurationStorage::firstRunMessage(O::loaded, false));
  EXPECT_FALSE(ConfigurationStorage::firstRunMessage(O::unreadable, false));

  FakeSettingsStore settings;
  auto s = storage(settings);
  EXPECT_EQ(s.load().outcome, O::notFound);
  // Loading an empty store does not complete the first run by itself; that takes the explicit
  // mark.
  EXPECT_FALSE(s.didCompleteFirstRun());
  s.markFirstRunComplete();
  EXPECT_TRUE(s.didCompleteFirstRun());
}

TEST_F(ConfigurationStorageTest, SaveThenLoadWithoutPasswords) {
  FakeSettingsStore settings;
  auto s = storage(settings);
  ConnectConfiguration c;
  c.localName = "Booth";
  c.connections.resize(1);
  c.connections[0].password = "hunter2";
  c.schemaVersion = 0;
  ASSERT_TRUE(s.save(c));
  auto text = settings.textValue(kConfigurationSettingsKey);
  ASSERT_TRUE(text);
  // The password is blanked in the stored text while its key stays, as the next check shows.
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  EXPECT_NE(text->find("\"password\":\"\""), std::string::npos);

  auto loaded = s.load();
  EXPECT_EQ(loaded.outcome, ConfigurationLoadOutcome::loaded);
  ASSERT_TRUE(loaded.configuration);
  EXPECT_EQ(loaded.configuration->schemaVersion, 1);  // raised
  EXPECT_EQ(loaded.configuration->localName, "Booth");
  EXPECT_EQ(loaded.configuration->connections[0].id, c.connections[0].id);
}

TEST_F(ConfigurationStorageTest, UnreadableRecordIsCopiedByteForByteBeforeTheFirstSave) {
  // The brackets balance, so the text is well formed; nesting this deep must still end as an
  // ordinary unreadable record.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each value is held as a JSON string and not parsed here, except the last, a bare number that
  // stands for a record without text.
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"not JSON", "{\"localName\":"},
      {"not an object", "[1]"},
      {"1e999", R"({"startupDelaySeconds": 1e999})"},
      {"88200", R"({"incomingSampleRate": 88200})"},
      {"string for Bool in a row", R"({"connections": [{"enabled": "yes"}]})"},
      {"100000 deep", deep},
      {"no text at all", 42},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    // The fixed clock gives every case the same copy name, so an earlier copy would hide a missing
    // one. It also means the save has to create the folder.
    fs::remove_all(folder_);
    log_.clear();
    FakeSettingsStore settings(SettingsLoadState::loaded, {{std::string(kConfigurationSettingsKey), stored}});
    auto s = storage(settings);
    auto loaded = s.load();
    EXPECT_EQ(loaded.outcome, ConfigurationLoadOutcome::unreadable);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_[0], "Saved configuration could not be read \u2014 starting from a clean default");
    // Nothing replaced yet.
    EXPECT_EQ(settings.jsonValue(kConfigurationSettingsKey), stored);

    ASSERT_TRUE(s.save(ConnectConfiguration{}));
    auto copy = folder_ / "Ardvex-Config-unreadable-20260304-050607.ardvex";
    // Text is compared raw, without JSON quotes or escapes; the number 42 is kept as its dump,
    // "42".
    EXPECT_EQ(readFile(copy), stored.is_string() ? stored.get<std::string>() : stored.dump());
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask strips the file type bits, leaving owner read and write only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(log_.back(), "Unreadable configuration kept in " + copy.string());
    EXPECT_TRUE(decodeConfigurationText(*settings.textValue(kConfigurationSettingsKey)).configuration);
  }
}

TEST_F(ConfigurationStorageTest, WithoutTheCopyNoSaveReplacesTheRecord) {
  FakeSettingsStore settings(SettingsLoadState::loaded, {{std::string(kConfigurationSettingsKey), "garbage"}});
  auto s = storage(settings);
  s.load();
  // A file where the folder should be: the copy cannot be written.
  fs::remove_all(folder_);
  std::ofstream(folder_) << "x";
  EXPECT_FALSE(s.save(ConnectConfiguration{}));
  // The failed copy makes the save return false, and the old record stays as it was.
  EXPECT_EQ(settings.textValue(kConfigurationSettingsKey), "garbage");
  fs::remove(folder_);
}

TEST_F(ConfigurationStorageTest, UnreadableSettingsFileIsNotAFirstRun) {
  // Here the whole store is unreadable, not one record. Reporting notFound would bring up a
  // first-run text, which unreadable does not.
  FakeSettingsStore settings(SettingsLoadState::unreadable);
  auto s = storage(settings);
  EXPECT_EQ(s.load().outcome, ConfigurationLoadOutcome::unreadable);
}

TEST_F(ConfigurationStorageTest, NonFiniteValuesLoggedOncePerField) {
  FakeSettingsStore settings;
  auto s = storage(settings);
  ConnectConfiguration c;
  c.connections.resize(1);
  // JSON has no number for infinity, so the field is saved with its default and the rest of the
  // configuration stays decodable.
  c.connections[0].receiveAudioBufferMs = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(s.save(c));
  ASSERT_TRUE(s.save(c));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Configuration value connections[0] is not a finite number; saved with its default"}));
  EXPECT_TRUE(decodeConfigurationText(*settings.textValue(kConfigurationSettingsKey)).configuration);
}

TEST_F(ConfigurationStorageTest, SaveFailuresReportedOncePerCause) {
  FakeSettingsStore settings;
  auto s = storage(settings);
  // True means the cause is new and was logged. A repeat returns false and adds no line.
  EXPECT_TRUE(s.noteSaveFailure("Settings could not be saved: No space left on device"));
  EXPECT_FALSE(s.noteSaveFailure("Settings could not be saved: No space left on device"));
  EXPECT_TRUE(s.noteSaveFailure("Settings could not be saved: Permission denied"));
  // A success forgets the last cause, so the same text counts as new again: three true results,
  // three log lines.
  s.noteSaveSucceeded();
  EXPECT_TRUE(s.noteSaveFailure("Settings could not be saved: Permission denied"));
  EXPECT_EQ(log_.size(), 3u);
}

TEST_F(ConfigurationStorageTest, SettingsFileHoldsNoPasswordAndIsPrivate) {
  auto settingsFolder = folder_ / "Ardvex";
  {
    // The inner block flushes and then destroys the store before the file is read from disk.
    platform::FileSettingsStore settings(settingsFolder);
    auto s = storage(settings);
    ConnectConfiguration c;
    c.connections.resize(2);
    c.connections[0].password = "studio-secret";
    c.connections[1].password = "other-secret";
    ASSERT_TRUE(s.save(c));
    ASSERT_EQ(settings.flush(), std::nullopt);
  }
  std::string text = readFile(settingsFolder / "settings.json");
  // Both passwords contain "secret", so one search covers the two rows.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((settingsFolder / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settingsFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ardvex::app
