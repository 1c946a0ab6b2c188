// Configuration export and import: names and extensions, the passwords
// question, the import's cases, machine-local keys, the lock, and the files'
// modes.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "ArdvexApp/state/lifecycle/LifecycleFiles.h"
#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

namespace ardvex::app {
namespace {

using test::LifecycleFixture;
namespace fs = std::filesystem;
using platform::UiServices;

// Answers are given by button position. In the import question the first is Cancel and the second
// Restore; in the passwords question the first is Leave Out and the second Include. The second is
// thus the one that goes ahead in both.
constexpr int kFirst = UiServices::kFirstButtonResponse;
constexpr int kSecond = UiServices::kFirstButtonResponse + 1;

TEST(LifecycleFilesTest, ConfigurationExtensionRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/backup", "/d/backup.ardvex"},   {"/d/backup.txt", "/d/backup.txt.ardvex"},
      {"/d/x.JSON", "/d/x.JSON"},          {"/d/y.Ardvex", "/d/y.Ardvex"},
      {"/d/z.json", "/d/z.json"},          {"/d/.ardvex.bak", "/d/.ardvex.bak.ardvex"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(LifecycleFiles::withConfigurationExtension(given).string(), expected);
  }
}

TEST(LifecycleFilesTest, NamesUseTheLocalZoneAndAsciiDigits) {
  const test::FixedOffsetZone utc{std::chrono::seconds(0)};
  const test::FixedOffsetZone east{std::chrono::hours(2)};
  // The clock less one day is 2024-01-01 03:04:05 UTC. Five hours further west that is 22:04:05 on
  // 2023-12-31, so day, month and year all have to follow the zone.
  const test::FixedOffsetZone west{std::chrono::hours(-5)};
  EXPECT_EQ(LifecycleFiles::configurationFileName(test::kFileClock, utc), "Ardvex-Config-20240102-030405.ardvex");
  EXPECT_EQ(LifecycleFiles::configurationFileName(test::kFileClock, east), "Ardvex-Config-20240102-050405.ardvex");
  // Across midnight into the previous day (and year).
  EXPECT_EQ(LifecycleFiles::diagnosticsFileName(test::kFileClock - 86400, west),
            "Ardvex-Diagnostics-20231231-220405.txt");
  // Takes no zone: the text is in UTC and says so with its Z, unlike the file names.
  EXPECT_EQ(LifecycleFiles::iso8601(test::kFileClock), "2024-01-02T03:04:05Z");
}

TEST(LifecycleFilesTest, ImportReadsOnlyBoundedRegularFiles) {
  test::TestMachine m;
  const fs::path fifo = m.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = m.root / "big.ardvex";
  LifecycleFixture::write(big, "");
  // Resizing sets the length without the test having to build 16 MiB of data. The limit is
  // inclusive: a file of exactly that size is read, and one byte more is refused.
  fs::resize_file(big, LifecycleFiles::kImportSizeLimit + 1);
  const fs::path limit = m.root / "limit.ardvex";
  LifecycleFixture::write(limit, "");
  fs::resize_file(limit, LifecycleFiles::kImportSizeLimit);
  struct Case {
    const char* name;
    fs::path path;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      // A FIFO without a writer would block a plain open forever.
      {"fifo", fifo, "not a regular file"},
      {"folder", m.root, "not a regular file"},
      {"over the limit", big, "the file is larger than 16 MiB"},
      {"at the limit", limit, ""},
      {"missing", m.root / "gone.ardvex", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds either the bytes or an error text. Which of the two is asserted first,
    // since std::get on the wrong one throws.
    auto read = LifecycleFiles::readImportFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(read));
      EXPECT_EQ(std::get<std::vector<uint8_t>>(read).size(), LifecycleFiles::kImportSizeLimit);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.error);
    }
  }
}

ArdvexConnection rowWithPassword(const std::string& name, const std::string& password) {
  ArdvexConnection row;
  row.name = name;
  row.host = "192.0.2.10";
  row.port = "50000";
  row.password = password;
  return row;
}

// A password reaches the file in one case of four, when the question was asked and answered with
// Include. A row without a password raises no question. While locked there is none either, and the
// password is left out although Include is queued as an answer.
TEST(ConfigurationExportTest, PasswordsLeaveOnlyWhenIncluded) {
  struct Case {
    const char* name;
    std::string password;
    bool locked;
    std::vector<int> answers;
    bool asked;
    std::string written;
  };
  const Case cases[] = {
      {"no password", "", false, {}, false, ""},
      {"Leave Out", "s3cret", false, {kFirst}, true, ""},
      {"Include", "s3cret", false, {kSecond}, true, "s3cret"},
      {"locked", "s3cret", true, {kSecond}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture f;
    f.state->setConnections({rowWithPassword("Studio", c.password)});
    f.state->setIsUILocked(c.locked);
    for (int answer : c.answers) f.m.ui->alertAnswers.push_back({answer, std::nullopt});
    // Given without an extension. The file is looked for as moving.ardvex below, so the export has
    // to add it to the panel's answer.
    f.m.ui->saveAnswer = (f.documents / "moving").string();
    f.state->exportConfiguration();

    if (c.asked) {
      ASSERT_EQ(f.m.ui->alerts.size(), 1u);
      const auto& alert = f.m.ui->alerts[0];
      EXPECT_EQ(alert.title, "Include Passwords?");
      EXPECT_EQ(alert.message,
                "The file will hold the connection passwords as plain text. Include them only to move Ardvex to "
                "another computer, and keep the file private.");
      EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Leave Out", "Include"}));
    } else {
      EXPECT_TRUE(f.m.ui->alerts.empty());
    }
    const fs::path written = f.documents / "moving.ardvex";
    auto decoded = decodeConfigurationText(test::TestMachine::readFile(written));
    ASSERT_TRUE(decoded.configuration) << decoded.error;
    ASSERT_EQ(decoded.configuration->connections.size(), 1u);
    EXPECT_EQ(decoded.configuration->connections[0].password, c.written);
    // The file can hold passwords in plain text, so its mode gives access to the owner alone, also
    // when they were left out.
    EXPECT_EQ(LifecycleFixture::mode(written), 0600u);
    EXPECT_EQ(f.state->statusText(), "Configuration saved to moving.ardvex");
    EXPECT_TRUE(f.m.logged("Bridge", "Configuration exported to " + written.string()));
  }
}

TEST(ConfigurationExportTest, PanelCancelAndWriteFailure) {
  LifecycleFixture f;
  // A known text, to show that a cancelled panel leaves the status as it was.
  f.state->setStatusText("before");
  f.state->exportConfiguration();  // the fake's panel gives nothing
  ASSERT_EQ(f.m.ui->panels.size(), 1u);
  const auto& panel = f.m.ui->panels[0];
  EXPECT_EQ(panel.suggestedName, f.configurationName());
  EXPECT_EQ(panel.fileExtensions, (std::vector<std::string>{"ardvex", "json"}));
  EXPECT_FALSE(panel.allFilesToo);
  EXPECT_EQ(f.state->statusText(), "before");

  // The parent folder does not exist, and the export does not create it, so the write fails.
  f.m.ui->saveAnswer = (f.documents / "missing" / "x.ardvex").string();
  f.state->exportConfiguration();
  EXPECT_EQ(f.state->statusText().rfind("Save failed: ", 0), 0u) << f.state->statusText();
  // 13 is the length of "Save failed: ". What follows must not be empty, and the log line has to
  // carry the same description as the status.
  const std::string description = f.state->statusText().substr(13);
  EXPECT_FALSE(description.empty());
  EXPECT_TRUE(f.m.logged("Bridge", "Configuration export failed: " + description));
}

// A configuration file as another machine wrote it.
std::string fileWith(const std::string& engineEnabled, const std::string& port, const std::string& rows = "[]",
                     const std::string& extra = "") {
  // The engine value and the rows go in as raw JSON, the port as a quoted string. Extra text must
  // start with its own comma, as in ,"showInDock":false. The backend URL and the backup folder are
  // there so that a test can show that an import ignores them.
  return "{\"schemaVersion\":0,\"localName\":\"Imported\",\"udpListenPort\":\"" + port +
         "\",\"engineEnabled\":" + engineEnabled + ",\"connections\":" + rows +
         ",\"portCheckBackendURL\":\"https://elsewhere.example/check\",\"autoSaveFolderPath\":\"/elsewhere\"" + extra +
         "}";
}

TEST(ConfigurationImportTest, ConfirmationTextsAndDecline) {
  LifecycleFixture f;
  // Snapshots are compared through their encoded text, which covers the encoded fields without
  // naming them one by one.
  const auto before = f.state->configurationSnapshot();
  const fs::path file = f.documents / "from studio.ardvex";
  LifecycleFixture::write(file, fileWith("false", "50000"));
  f.m.ui->openAnswer = file.string();
  f.m.ui->alertAnswers = {{kFirst, std::nullopt}};  // Cancel
  f.state->importConfiguration();

  ASSERT_EQ(f.m.ui->panels.size(), 1u);
  // The import panel also offers all files, which the export panel does not.
  EXPECT_TRUE(f.m.ui->panels[0].allFilesToo);
  ASSERT_EQ(f.m.ui->alerts.size(), 1u);
  EXPECT_EQ(f.m.ui->alerts[0].title, "Restore Configuration?");
  EXPECT_EQ(f.m.ui->alerts[0].message,
            "This will replace the current Ardvex configuration with \u201Cfrom studio.ardvex\u201D.\n\n"
            "Active routes, connections, devices, and latency settings may change.");
  EXPECT_EQ(f.m.ui->alerts[0].buttons, (std::vector<std::string>{"Cancel", "Restore"}));
  EXPECT_EQ(encodeConfiguration(f.state->configurationSnapshot()).text, encodeConfiguration(before).text);
}

TEST(ConfigurationImportTest, UnreadableFilesChangeNothing) {
  // The pipe lives in a machine of its own, because the loop builds a new fixture for each case
  // and the path has to outlast them.
  test::TestMachine scratch;
  const fs::path fifo = scratch.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the FIFO
    std::string status;               // its start
  };
  const Case cases[] = {
      {"not JSON", std::string("{\"localName\": "), "Restore failed: "},
      {"wrong type", std::string("{\"engineEnabled\": \"yes\"}"), "Restore failed: "},
      {"not a regular file", std::nullopt, "Restore failed: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture f;
    // Values that differ from what a half-applied file could leave behind: both must still be
    // there after the failure.
    f.state->setEngineEnabled(true);
    f.state->setLocalName("Live");
    fs::path file = f.documents / "bad.ardvex";
    if (c.text) {
      LifecycleFixture::write(file, *c.text);
    } else {
      file = fifo;
    }
    f.m.ui->openAnswer = file.string();
    // Restore is the queued answer, so the unchanged state cannot be put down to a declined
    // question.
    f.m.ui->alertAnswers = {{kSecond, std::nullopt}};
    f.state->importConfiguration();
    const std::string status = f.state->statusText();
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
    EXPECT_GT(status.size(), std::string("Restore failed: ").size());
    // 16 is the length of "Restore failed: ". The log repeats the description that the status
    // shows after it.
    EXPECT_TRUE(f.m.logged("Bridge", "Configuration import failed: " + status.substr(16)));
    EXPECT_TRUE(f.state->engineEnabled());
    EXPECT_EQ(f.state->localName(), "Live");
  }
}

// The lock is checked before the panel opens: one beep, and neither a panel nor an alert. The path
// given as the answer is never asked for.
TEST(ConfigurationImportTest, LockedImportBeepsAndAsksNothing) {
  LifecycleFixture f;
  f.state->setIsUILocked(true);
  f.m.ui->openAnswer = "/nonexistent";
  f.state->importConfiguration();
  EXPECT_EQ(f.m.ui->beeps, 1);
  EXPECT_TRUE(f.m.ui->panels.empty());
  EXPECT_TRUE(f.m.ui->alerts.empty());
}

TEST(ConfigurationImportTest, EngineFollowsTheFile) {
  struct Case {
    const char* name;
    std::string fileEngine;
    std::string port;
    bool engineAfter;
    ConnectionState stateAfter;
    bool portAlert;
  };
  // A port that was free a moment ago, so that the starting engine does not run into one in use.
  // The invalid case uses 70000, which is above the highest port, 65535.
  const std::string port = std::to_string(test::freeUDPPort());
  const Case cases[] = {
      {"file off", "false", port, false, ConnectionState::idle, false},
      // A connect cycle at once, without the startup delay.
      {"file on", "true", port, true, ConnectionState::connecting, false},
      // The alert, and the file's true stays while nothing starts.
      {"file on, invalid port", "true", "70000", true, ConnectionState::idle, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture f;
    // The delay is 30 s both here and in the file, so it would hold the engine back if the import
    // honoured it. The connecting state and the absence of a delay task show that it does not.
    f.state->setStartupDelaySeconds(30);
    const fs::path file = f.documents / "engine.json";
    LifecycleFixture::write(file, fileWith(c.fileEngine, c.port, "[]", ",\"startupDelaySeconds\":30"));
    f.m.ui->openAnswer = file.string();
    f.m.ui->alertAnswers = {{kSecond, std::nullopt}};
    f.state->importConfiguration();
    // Before the transport's own reports replace it.
    EXPECT_EQ(f.state->statusText(), "Loaded configuration from engine.json");
    // Events from other threads are handed over here, and they may replace the status text. That
    // is why the text is checked first and the connection state afterwards.
    f.state->deliverThreadEvents();

    EXPECT_EQ(f.state->localName(), "Imported");
    EXPECT_EQ(f.state->engineEnabled(), c.engineAfter);
    EXPECT_EQ(f.state->connectionState(), c.stateAfter);
    EXPECT_FALSE(f.state->startupDelayTaskRunning());
    bool alerted = false;
    // The restore question is in the same list of alerts, so the port alert is picked out by its
    // title rather than by a count.
    for (const auto& alert : f.m.ui->alerts) alerted |= alert.title == "UDP Port";
    EXPECT_EQ(alerted, c.portAlert);
    EXPECT_TRUE(f.m.logged("Bridge", "Configuration imported from " + file.string()));
    // Saved, with the file's engineEnabled.
    auto stored = decodeConfigurationText(*test::fakeSettings(f.m).textValue(kConfigurationSettingsKey));
    ASSERT_TRUE(stored.configuration);
    EXPECT_EQ(stored.configuration->engineEnabled, c.engineAfter);
    // The file said 0. Saving writes the schema version in use, not the one that was read.
    EXPECT_EQ(stored.configuration->schemaVersion, 1);
  }
}

TEST(ConfigurationImportTest, MachineLocalKeysStay) {
  LifecycleFixture f;
  // Both values differ from those that fileWith puts in the file. The imported name proves that
  // the file was applied, so the two that stay were passed over on purpose and not because the
  // import failed.
  f.state->setPortCheckBackendURL("https://here.example/check");
  f.state->setAutoSaveFolderPath((f.documents / "backups").string());
  const fs::path file = f.documents / "other.ardvex";
  LifecycleFixture::write(file, fileWith("false", "50000"));
  f.m.ui->openAnswer = file.string();
  f.m.ui->alertAnswers = {{kSecond, std::nullopt}};
  f.state->importConfiguration();
  EXPECT_EQ(f.state->localName(), "Imported");
  EXPECT_EQ(f.state->portCheckBackendURL(), "https://here.example/check");
  EXPECT_EQ(f.state->autoSaveFolderPath(), (f.documents / "backups").string());
}

// A file that hides the taskbar entry: without a tray the entry stays (the
// window could not be reached again), said once however often it comes,
// while the field and the stored value keep the file's false.
TEST(ConfigurationImportTest, HiddenTaskbarEntryNeedsATray) {
  const std::string noTray = "No system tray: Ardvex stays in the taskbar";
  struct Case {
    const char* name;
    bool tray;
    bool entryVisible;
    int noTrayLines;
  };
  const Case cases[] = {
      {"a tray", true, false, 0},
      {"no tray", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleFixture f;
    f.m.ui->tray = c.tray;
    ASSERT_TRUE(f.state->showInDock());
    const fs::path file = f.documents / "hidden.ardvex";
    LifecycleFixture::write(file, fileWith("false", "50000", "[]", ",\"showInDock\":false"));
    // The same file is imported twice. The second round is what shows that the message about the
    // missing tray is not repeated.
    for (int import = 0; import < 2; ++import) {
      SCOPED_TRACE(import);
      // Emptied before each round, so a value left by the previous import cannot pass for this
      // one's. An empty optional equals neither true nor false, so the comparison below also fails
      // if the import sets nothing.
      f.m.ui->taskbarEntryVisible.reset();
      f.m.ui->openAnswer = file.string();
      f.m.ui->alertAnswers = {{kSecond, std::nullopt}};
      f.state->importConfiguration();
      EXPECT_EQ(f.m.ui->taskbarEntryVisible, c.entryVisible);
      EXPECT_FALSE(f.state->showInDock());
      auto stored = decodeConfigurationText(*test::fakeSettings(f.m).textValue(kConfigurationSettingsKey));
      ASSERT_TRUE(stored.configuration);
      EXPECT_EQ(stored.configuration->showInDock, false);
    }
    // Reads the whole log and not just the new lines, because the count has to span both imports.
    const auto lines = f.m.lines("Bridge");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), noTray), c.noTrayLines);
  }
}

TEST(ConfigurationImportTest, PasswordsGoToTheSecretStoreAndEmptyOnesKeepOurs) {
  LifecycleFixture f;
  // Three kinds of row meet in the file: one whose password is in the live list, one known only to
  // the secret store, and one that brings its own. The first two have an empty password in the
  // file, which means "keep what is here" and not "clear it".
  ArdvexConnection live = rowWithPassword("Live", "kept-secret");
  ArdvexConnection stored = rowWithPassword("Stored only", "");
  f.state->setConnections({live});
  f.state->saveConfiguration();
  // A row this machine knew once: its secret is in the store, not in the list.
  f.m.secrets->write(platform::connectionSecretAccount(stored.id.uuidString()), "store-secret");

  // Keeps the row's id, which is what ties a row in the file to its secret on this machine.
  // Nothing is escaped, so names and passwords must not hold quotes or backslashes.
  auto fileRow = [](const ArdvexConnection& row, const std::string& password) {
    return "{\"id\":\"" + row.id.uuidString() + "\",\"name\":\"" + row.name +
           "\",\"host\":\"192.0.2.10\",\"port\":\"50000\",\"password\":\"" + password + "\"}";
  };
  ArdvexConnection fresh = rowWithPassword("Fresh", "");
  const std::string rows =
      "[" + fileRow(live, "") + "," + fileRow(stored, "") + "," + fileRow(fresh, "new-secret") + "]";
  const fs::path file = f.documents / "rows.ardvex";
  LifecycleFixture::write(file, fileWith("false", "50000", rows));
  f.m.ui->openAnswer = file.string();
  f.m.ui->alertAnswers = {{kSecond, std::nullopt}};
  f.state->importConfiguration();
  // The secrets and the stored settings are read directly below, so pending writes have to be
  // finished first.
  f.state->flushStorage();

  ASSERT_EQ(f.state->connections().size(), 3u);
  EXPECT_EQ(f.state->connections()[0].password, "kept-secret");
  EXPECT_EQ(f.state->connections()[1].password, "store-secret");
  EXPECT_EQ(f.state->connections()[2].password, "new-secret");
  const auto secrets = f.m.secrets->secrets();
  EXPECT_EQ(secrets.at(platform::connectionSecretAccount(live.id.uuidString())), "kept-secret");
  EXPECT_EQ(secrets.at(platform::connectionSecretAccount(stored.id.uuidString())), "store-secret");
  EXPECT_EQ(secrets.at(platform::connectionSecretAccount(fresh.id.uuidString())), "new-secret");
  const std::string settings = *test::fakeSettings(f.m).textValue(kConfigurationSettingsKey);
  // All three passwords contain the word "secret", so one search shows that none of them got into
  // the settings.
  EXPECT_EQ(settings.find("secret"), std::string::npos) << settings;
}

}  // namespace
}  // namespace ardvex::app
