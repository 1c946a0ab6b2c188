/*
 * Runs the settings store against real files in a temporary folder: what it writes, which state it
 * reports after loading, and what becomes of content it cannot use. Where persistence is tested,
 * one store is destroyed at the end of an inner scope and a second one opens the same folder, so
 * the values checked come from disk and not from the first store's memory. The failure tests put a
 * directory where settings.json belongs and check the error that flush returns.
 */
#include "platform/settings/FileSettingsStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

namespace fs = std::filesystem;

class FileSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place; root_ can take the name only
    // after the call.
    char pattern[] = "/tmp/ardvex-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Not created here: the first-run test needs the store to make both missing levels itself.
    folder_ = root_ / "config" / "Ardvex";
  }
  void TearDown() override { fs::remove_all(root_); }

  void writeFile(const std::string& text) {
    fs::create_directories(folder_);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a store opens it.
    std::ofstream(folder_ / "settings.json", std::ios::binary) << text;
  }
  std::string readFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so callers compare with text that is
    // not empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // EXPECT, since ASSERT needs a function that returns void. If stat fails, the zeroed struct
    // gives mode 0, which matches no expected mode.
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(FileSettingsStoreTest, FirstRunWritesPrivateFileThatReadsBack) {
  {
    FileSettingsStore store(folder_);
    EXPECT_EQ(store.loadState(), SettingsLoadState::notFound);
    store.setValue("flag", true);
    store.setValue("text", "Ardvex.Configuration");
    store.setValue("count", 42);
    // 80.0 must read back as the integer 80, while 80.5 below must give no integer instead of a
    // rounded one.
    store.setValue("whole", 80.0);
    store.setValue("half", 80.5);
    store.setValue("doc", nlohmann::json{{"a", 1}});
    EXPECT_EQ(store.flush(), std::nullopt);
  }
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "settings.json"), 0600u);

  FileSettingsStore store(folder_);
  EXPECT_EQ(store.loadState(), SettingsLoadState::loaded);
  // Each key is read through all three getters; nullopt means that the type does not match, so
  // true is not also 1 and 42 is not also text.
  struct Case {
    const char* key;
    std::optional<bool> b;
    std::optional<int64_t> i;
    std::optional<std::string> t;
  };
  const Case cases[] = {
      {"flag", true, std::nullopt, std::nullopt},
      {"text", std::nullopt, std::nullopt, "Ardvex.Configuration"},
      {"count", std::nullopt, 42, std::nullopt},
      {"whole", std::nullopt, 80, std::nullopt},
      {"half", std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.boolValue(c.key), c.b);
    EXPECT_EQ(store.integerValue(c.key), c.i);
    EXPECT_EQ(store.textValue(c.key), c.t);
  }
  EXPECT_EQ(store.jsonValue("doc"), (nlohmann::json{{"a", 1}}));
}

TEST_F(FileSettingsStoreTest, DestructionWritesPendingChanges) {
  {
    // An hour is far longer than the test runs and flush is not called, so what the second store
    // reads was written during destruction.
    FileSettingsStore store(folder_, {}, std::chrono::hours(1));
    store.setValue("k", "v");
  }
  FileSettingsStore store(folder_);
  EXPECT_EQ(store.textValue("k"), "v");
}

TEST_F(FileSettingsStoreTest, ChangesMadeWhileAWriteRunsAreWrittenToo) {
  // Writes encode a copy outside the lock, so changes land while one runs
  // (a megabyte of quotes keeps each write busy): none may be lost, and the
  // file ends with the last of them.
  const std::string filler(size_t(1) << 20, '"');
  {
    FileSettingsStore store(folder_, {}, std::chrono::milliseconds(0));
    store.setValue("filler", filler);
    for (int i = 1; i <= 200; ++i) store.setValue("k", i);
    EXPECT_EQ(store.flush(), std::nullopt);
    // Read while the store is still alive, so this checks flush and not the destructor. With
    // exceptions off, broken JSON gives a discarded value, which the is_object check catches.
    auto written = nlohmann::json::parse(readFile(folder_ / "settings.json"), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.value("k", 0), 200);
  }
  FileSettingsStore store(folder_);
  EXPECT_EQ(store.integerValue("k"), 200);
  EXPECT_EQ(store.textValue("filler"), filler);
}

TEST_F(FileSettingsStoreTest, UnusableContentIsSetAsideAndStartsEmpty) {
  // The brackets balance, so this is well-formed JSON, but code that recursed once per level could
  // run out of stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"not an object", "[1]"},
      {"not JSON", "{\"a\":"},
      {"ill-formed UTF-8", "{\"a\":\"\xff\"}"},
      {"100000 deep", deep},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Removes the previous case's settings and set-aside file, so each case starts with only its
    // own content.
    fs::remove_all(folder_);
    writeFile(text);
    FileSettingsStore store(folder_);
    EXPECT_EQ(store.loadState(), SettingsLoadState::unreadable);
    ASSERT_TRUE(store.setAsidePath());
    EXPECT_EQ(readFile(*store.setAsidePath()), text);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(store.setAsidePath()->filename().string().rfind("settings-unreadable-", 0), 0u);
    store.setValue("k", 1);
    EXPECT_EQ(store.flush(), std::nullopt);
    EXPECT_EQ(readFile(folder_ / "settings.json"), "{\"k\":1}");
  }
}

TEST_F(FileSettingsStoreTest, OversizedFileIsSetAsideWithoutBeingRead) {
  fs::create_directories(folder_);
  {
    std::ofstream(folder_ / "settings.json") << "{}";
  }
  // Sparse: 70 MB without writing them.
  fs::resize_file(folder_ / "settings.json", 70u << 20);
  FileSettingsStore store(folder_);
  EXPECT_EQ(store.loadState(), SettingsLoadState::unreadable);
  ASSERT_TRUE(store.setAsidePath());
  // The full 73,400,320 bytes (70 times 1,048,576) must still be there: setting aside does not
  // truncate.
  EXPECT_EQ(fs::file_size(*store.setAsidePath()), 70u << 20);
}

TEST_F(FileSettingsStoreTest, FileThatCannotBeReadIsKeptAndNeverReplaced) {
  // A directory in the file's place: it opens, but every read fails, as a
  // file the user cannot read would (the tests may run as root, who can).
  fs::create_directories(folder_ / "settings.json" / "inside");
  std::string failure;
  {
    FileSettingsStore store(folder_, [&](const std::string& text) { failure = text; });
    EXPECT_EQ(store.loadState(), SettingsLoadState::unreadable);
    // The state is the same as for unusable content; the absent path is what tells that the
    // original stayed in place.
    EXPECT_FALSE(store.setAsidePath());
    store.setValue("k", 1);
    auto result = store.flush();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rfind("Settings could not be saved: The settings file could not be read: ", 0), 0u) << *result;
  }
  // Checked after the store is gone, so neither flush nor destruction may have replaced the
  // directory.
  EXPECT_TRUE(fs::is_directory(folder_ / "settings.json" / "inside"));
}

TEST_F(FileSettingsStoreTest, WriteFailureIsReportedWithItsCause) {
  FileSettingsStore store(folder_);
  // Made after the store has loaded, so loading met no obstacle and the error comes from the write
  // alone.
  fs::create_directories(folder_ / "settings.json" / "x");  // rename over a non-empty folder fails
  store.setValue("k", 1);
  auto result = store.flush();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind("Settings could not be saved: ", 0), 0u);
}

}  // namespace
}  // namespace ardvex::platform
