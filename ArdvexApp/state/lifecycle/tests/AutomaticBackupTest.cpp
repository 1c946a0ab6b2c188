// The automatic backup on the stepped clock: one file per process, written
// at once and on every tick, the interval and folder guarded by the lock.

#include <gtest/gtest.h>

#include "ArdvexApp/state/lifecycle/tests/LifecycleTestSupport.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"

namespace ardvex::app {
namespace {

using test::LifecycleFixture;
namespace fs = std::filesystem;

// The error_code overload turns a folder that cannot be opened into an empty list instead of an
// exception. Directory order is unspecified, so the names are sorted before tests compare them.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct BackupFixture : LifecycleFixture {
  BackupFixture() {
    backups = documents / "backups";
    fs::create_directories(backups);
    m.ui->folderAnswer = backups.string();
    // Takes the lines logged during setup, so that the first backupLines() of a test holds just
    // what the test caused.
    m.newLines("Bridge");
  }
  // Reading takes the lines: a second call returns what was logged since the first. Tests rely on
  // this to count the writes of one step at a time.
  std::vector<std::string> backupLines() {
    std::vector<std::string> lines;
    for (auto& line : m.newLines("Bridge")) {
      if (line.starts_with("Auto Save")) lines.push_back(line);
    }
    return lines;
  }
  fs::path backups;
};

TEST(AutomaticBackupTest, WritesAtOnceThenEachTickKeepingOneFile) {
  BackupFixture f;
  // The row carries a password so that the backup's text can be searched for it further down.
  f.state->setConnections({[] {
    ArdvexConnection row;
    row.name = "Studio";
    row.password = "never-in-a-backup";
    return row;
  }()});
  f.state->chooseAutoSaveFolder();
  // No interval yet: the folder alone starts nothing.
  EXPECT_FALSE(f.state->autoSaveTimerRunning());
  EXPECT_TRUE(filesIn(f.backups).empty());

  f.state->selectAutoSaveInterval(AutoSaveInterval::m5);
  EXPECT_TRUE(f.state->autoSaveTimerRunning());
  // The name follows the clock, so it is taken before the clock is advanced. After the advance the
  // same call gives another name.
  const fs::path first = f.backups / f.configurationName();
  EXPECT_EQ(filesIn(f.backups), std::vector<std::string>{first.filename().string()});
  EXPECT_EQ(LifecycleFixture::mode(first), 0600u);
  EXPECT_EQ(f.backupLines(), std::vector<std::string>{"Auto Save wrote " + first.string()});
  const std::string text = test::TestMachine::readFile(first);
  EXPECT_EQ(text.find("never-in-a-backup"), std::string::npos);
  // A backup has to be readable as a configuration, not merely present.
  ASSERT_TRUE(decodeConfigurationText(text).configuration);

  // Five minutes is one tick of m5. The tick writes a file under the new second's name and removes
  // the first one, which leaves a single file.
  f.m.scheduler->advance(std::chrono::minutes(5));
  const fs::path second = f.backups / f.configurationName();
  ASSERT_NE(first, second);
  EXPECT_EQ(filesIn(f.backups), std::vector<std::string>{second.filename().string()});
  EXPECT_EQ(f.state->lastAutoSavePath(), second.string());
}

TEST(AutomaticBackupTest, SameSecondSameFileAndSameIntervalDoesNothing) {
  BackupFixture f;
  f.state->chooseAutoSaveFolder();
  f.state->selectAutoSaveInterval(AutoSaveInterval::m5);
  // A changed interval writes at once again. The clock has not moved, so both writes share one
  // name: two log lines, one file.
  f.state->selectAutoSaveInterval(AutoSaveInterval::m10);  // within the same second
  const std::string name = f.configurationName();
  EXPECT_EQ(filesIn(f.backups), std::vector<std::string>{name});
  EXPECT_EQ(f.backupLines().size(), 2u);

  // Counted after the real changes. Choosing m10 while m10 is set must neither write a backup nor
  // save the configuration again.
  const int saves = test::fakeSettings(f.m).writeCount(kConfigurationSettingsKey);
  f.state->selectAutoSaveInterval(AutoSaveInterval::m10);
  EXPECT_TRUE(f.backupLines().empty());
  EXPECT_EQ(test::fakeSettings(f.m).writeCount(kConfigurationSettingsKey), saves);
}

TEST(AutomaticBackupTest, NewFolderGetsABackupAndTheOldOneLosesOurs) {
  BackupFixture f;
  f.state->chooseAutoSaveFolder();
  f.state->selectAutoSaveInterval(AutoSaveInterval::h2);
  // An earlier process's backup is never ours to delete.
  LifecycleFixture::write(f.backups / "Ardvex-Config-20200101-000000.ardvex", "{}");
  const fs::path other = f.documents / "other";
  fs::create_directories(other);
  f.m.ui->folderAnswer = other.string();
  // Moves the clock by a second, far short of the two-hour tick, so the backup in the new folder
  // comes from choosing the folder and not from the timer.
  f.m.scheduler->advance(std::chrono::seconds(1));
  f.state->chooseAutoSaveFolder();
  // The panel showed the folder in use, not wherever the last one was.
  ASSERT_FALSE(f.m.ui->panels.empty());
  EXPECT_EQ(f.m.ui->panels.back().folder, f.backups.string());
  EXPECT_EQ(filesIn(other), std::vector<std::string>{f.configurationName()});
  EXPECT_EQ(filesIn(f.backups), std::vector<std::string>{"Ardvex-Config-20200101-000000.ardvex"});
}

TEST(AutomaticBackupTest, LockedBlankAndFailingCases) {
  {
    SCOPED_TRACE("locked");
    BackupFixture f;
    f.state->setIsUILocked(true);
    f.state->selectAutoSaveInterval(AutoSaveInterval::m1);
    f.state->chooseAutoSaveFolder();
    // One beep for the interval and one for the folder. Both calls are refused before a panel
    // opens, and neither value changes.
    EXPECT_EQ(f.m.ui->beeps, 2);
    EXPECT_TRUE(f.m.ui->panels.empty());
    EXPECT_EQ(f.state->autoSaveInterval(), AutoSaveInterval::off);
    EXPECT_EQ(f.state->autoSaveFolderPath(), "");
  }
  {
    SCOPED_TRACE("folder of blanks");
    BackupFixture f;
    // An answer of blanks and a newline counts as no folder, so even a chosen interval starts no
    // timer.
    f.m.ui->folderAnswer = "  \n ";
    f.state->chooseAutoSaveFolder();
    f.state->selectAutoSaveInterval(AutoSaveInterval::m1);
    EXPECT_FALSE(f.state->autoSaveTimerRunning());
    EXPECT_TRUE(f.backupLines().empty());
  }
  {
    SCOPED_TRACE("folder missing");
    BackupFixture f;
    f.m.ui->folderAnswer = (f.documents / "gone").string();
    f.state->chooseAutoSaveFolder();
    f.state->selectAutoSaveInterval(AutoSaveInterval::m1);
    // Not created: the write fails, is logged, and the timer keeps going.
    EXPECT_FALSE(fs::exists(f.documents / "gone"));
    // Takes the first failure's line, so the single line found after the minute has passed belongs
    // to the tick alone and shows that the timer tries again.
    const auto lines = f.backupLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Auto Save failed: ")) << lines[0];
    EXPECT_TRUE(f.state->autoSaveTimerRunning());
    EXPECT_FALSE(f.state->lastAutoSavePath());
    f.m.scheduler->advance(std::chrono::minutes(1));
    EXPECT_EQ(f.backupLines().size(), 1u);
  }
  {
    SCOPED_TRACE("interval off");
    BackupFixture f;
    f.state->chooseAutoSaveFolder();
    f.state->selectAutoSaveInterval(AutoSaveInterval::m1);
    // The timer was running with m1 and a folder set. Choosing off has to stop it, with the folder
    // still in place.
    f.state->selectAutoSaveInterval(AutoSaveInterval::off);
    EXPECT_FALSE(f.state->autoSaveTimerRunning());
  }
}

TEST(AutomaticBackupTest, ImportWithAnActiveBackupWritesOneDuringApply) {
  BackupFixture f;
  f.state->chooseAutoSaveFolder();
  const fs::path file = f.documents / "with-backup.ardvex";
  // The interval comes from the file alone, as the test never selects one. The file names no
  // folder, so the one chosen above is used.
  LifecycleFixture::write(file, R"({"localName":"Imported","autoSaveIntervalRaw":"m5"})");
  f.m.ui->openAnswer = file.string();
  // The second button is Restore. Without this answer the import would not go ahead.
  f.m.ui->alertAnswers = {{platform::UiServices::kFirstButtonResponse + 1, std::nullopt}};
  f.state->importConfiguration();
  const auto backup = f.backups / f.configurationName();
  ASSERT_TRUE(fs::exists(backup));
  auto decoded = decodeConfigurationText(test::TestMachine::readFile(backup));
  ASSERT_TRUE(decoded.configuration);
  // The imported name inside the backup shows that it was written after the file's values were in
  // place, not from the state before the import.
  EXPECT_EQ(decoded.configuration->localName, "Imported");
}

}  // namespace
}  // namespace ardvex::app
