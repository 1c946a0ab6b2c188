#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>
#include <gtest/gtest.h>

#include "platform/secrets/FakeSecretStore.h"
#include "platform/secrets/FallbackSecretStore.h"
#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/KeychainSecretStore.h"
#include "platform/secrets/SecretStoreFactory.h"
#include "platform/secrets/tests/KeyringSession.h"

namespace ardvex::platform {
namespace {

namespace fs = std::filesystem;
using Status = SecretStore::Status;
constexpr auto kWait = std::chrono::seconds(30);

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ardvex-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(SecretStoreTest, FileFormKeepsSecretsPrivate) {
  auto path = folder_ / "Ardvex" / "secrets.json";
  {
    FileSecretStore store(path);
    EXPECT_EQ(store.read("connection/A", kWait).status, Status::notFound);
    store.write("connection/A", "alpha");
    store.write("connection/B", "beta");
    store.remove("connection/B");
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  FileSecretStore again(path);
  auto read = again.read("connection/A", kWait);
  EXPECT_EQ(read.status, Status::found);
  EXPECT_EQ(read.secret, "alpha");
  EXPECT_EQ(again.read("connection/B", kWait).status, Status::notFound);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> setAside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("secrets-unreadable-")) found.push_back(entry.path());
  }
  return found;
}

// Regression: a damaged file left the store unavailable with no more than
// "could not be read", and a member that was no text was dropped without a
// word. The file is set aside whole now, the line names it and why, and
// every secret read before the damage is kept and written anew; nothing of
// a secret reaches the line.
TEST_F(SecretStoreTest, ADamagedFileIsSetAsideAndWhatItYieldsIsKept) {
  const auto path = folder_ / "secrets.json";
  const struct {
    const char* name;
    std::string text;
    std::string why;
    std::map<std::string, std::string> kept;
  } cases[] = {
      {"not an object", "[not an object", "is no JSON (parsing stopped at byte 3)", {}},
      {"an array", R"(["connection/A", "alpha"])", "holds no JSON object", {}},
      {"cut short", R"({"connection/A":"alpha","connection/B":"be)", "is no JSON (parsing stopped at byte 43)",
       {{"connection/A", "alpha"}}},
      {"members that are no text",
       R"({"connection/A":"alpha","connection/B":1234,"connection/C":null,"connection/D":{"x":"y"}})",
       R"(holds entries that are no text: "connection/B" (a number), "connection/C" (null), "connection/D" (an object))",
       {{"connection/A", "alpha"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(path) << c.text;
    FileSecretStore store(path);
    const auto aside = setAside(folder_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), c.text);
    EXPECT_EQ(store.loadNote(), "The secrets file " + path.string() + " " + c.why + "; kept as " +
                                    aside[0].string() + ", " + std::to_string(c.kept.size()) +
                                    (c.kept.size() == 1 ? " password" : " passwords") + " read from it");
    EXPECT_EQ(store.loadNote().find("be\""), std::string::npos);
    EXPECT_EQ(store.all(), c.kept);
    EXPECT_EQ(FileSecretStore(path).all(), c.kept) << "written anew";
    // Usable: a new password is kept.
    store.write("connection/E", "epsilon");
    EXPECT_EQ(FileSecretStore(path).read("connection/E", kWait).secret, "epsilon");
  }
}

// A file that cannot be read at all (here a folder in its place) stays
// where it is: the store is unavailable and never replaces it.
TEST_F(SecretStoreTest, AFileThatCannotBeReadStaysAndIsNeverReplaced) {
  auto path = folder_ / "secrets.json";
  fs::create_directories(path);
  FileSecretStore store(path);
  EXPECT_EQ(store.loadNote(), "The secrets file " + path.string() +
                                  " could not be read; connection passwords are not saved until it can");
  std::string failure;
  store.setFailureHandler([&](const std::string& text) { failure = text; });
  EXPECT_EQ(store.read("connection/A", kWait).status, Status::unavailable);
  store.write("connection/A", "alpha");
  EXPECT_EQ(failure.rfind("Connection passwords could not be saved: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(setAside(folder_).empty());
}

TEST_F(SecretStoreTest, NoBusMeansTheFile) {
  QDBusConnection none(QStringLiteral("ardvex-no-bus"));
  std::vector<std::string> log;
  auto store = makeSecretStore(none, folder_, [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(store->usesFileFallback());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "No secret provider on the session bus; connection passwords are kept in " +
                        (folder_ / "secrets.json").string());
  // A damaged file is said too, by name.
  store.reset();
  std::ofstream(folder_ / "secrets.json") << "{";
  log.clear();
  store = makeSecretStore(none, folder_, [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("The secrets file " + (folder_ / "secrets.json").string() + " is no JSON", 0), 0u);
}

// The provider with the file behind it: what the provider refuses is kept
// in the file (0600) and in memory, written again on retry() and taken out
// of the file once the provider confirms; an older copy never goes over a
// newer secret.
TEST_F(SecretStoreTest, RefusedSecretsAreKeptInTheFileUntilTheProviderTakesThem) {
  const auto path = folder_ / "secrets.json";
  auto provider = std::make_shared<FakeSecretStore>();
  std::vector<std::string> failures;
  auto fileHolds = [&](const std::string& account) {
    return FileSecretStore(path).read(account, kWait).status == Status::found;
  };
  {
    FallbackSecretStore store(provider, path);
    store.setFailureHandler([&](const std::string& text) { failures.push_back(text); });

    provider->setWritesRefused(true);
    store.write("connection/A", "first");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Secret store write failed: write refused (fake) \u2014 the password is kept in " +
                               path.string() + " until the secret store takes it");
    EXPECT_EQ(store.read("connection/A", kWait).secret, "first");
    EXPECT_EQ(FileSecretStore(path).read("connection/A", kWait).secret, "first");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    store.write("connection/A", "second");  // refused too: the file follows
    EXPECT_EQ(FileSecretStore(path).read("connection/A", kWait).secret, "second");

    store.retry();  // still refused: nothing lost
    EXPECT_EQ(store.unconfirmed(), (std::vector<std::string>{"connection/A"}));
    provider->setWritesRefused(false);
    store.retry();
    EXPECT_TRUE(store.unconfirmed().empty());
    EXPECT_EQ(provider->secrets().at("connection/A"), "second");
    EXPECT_FALSE(fileHolds("connection/A")) << "confirmed: out of the file";
  }

  // A move from the file that the provider refuses at start, then a newer
  // secret the provider takes: the file's older copy never comes back.
  FileSecretStore(path).write("connection/B", "old");
  provider->setWritesRefused(true);
  {
    FallbackSecretStore store(provider, path);
    EXPECT_EQ(store.read("connection/B", kWait).secret, "old") << "the file's copy is the newest";
    provider->setWritesRefused(false);
    store.write("connection/B", "new");
    EXPECT_FALSE(fileHolds("connection/B"));
  }
  {
    FallbackSecretStore again(provider, path);
    EXPECT_EQ(again.read("connection/B", kWait).secret, "new");
    EXPECT_EQ(provider->secrets().at("connection/B"), "new");
  }
}

// The move of the file's secrets at start is told once, and only when
// decided: every one taken, or the first refused.
TEST_F(SecretStoreTest, TheFilesMoveIsToldOnceWhenDecided) {
  struct Case {
    const char* what;
    bool refused;
    std::vector<bool> told;
  } cases[] = {
      {"the provider takes both", false, {true}},
      {"the provider refuses both", true, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = folder_ / "secrets.json";
    FileSecretStore(path).write("connection/A", "alpha");
    FileSecretStore(path).write("connection/B", "beta");
    auto provider = std::make_shared<FakeSecretStore>();
    provider->setWritesRefused(c.refused);
    std::vector<bool> told;
    FallbackSecretStore store(provider, path, [&](bool moved) { told.push_back(moved); });
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(FileSecretStore(path).read("connection/B", kWait).status, c.refused ? Status::found : Status::notFound);
    fs::remove(path);
  }
  std::vector<bool> told;
  FallbackSecretStore nothingToMove(std::make_shared<FakeSecretStore>(), folder_ / "secrets.json",
                                    [&](bool moved) { told.push_back(moved); });
  nothingToMove.write("connection/C", "gamma");
  EXPECT_TRUE(told.empty()) << "nothing was in the file";
}

// A provider that never answers (a keyring prompt nobody answers): it
// records how long each flush was allowed to wait.
class SilentProvider final : public SecretStore {
 public:
  ReadResult read(std::string_view, std::chrono::milliseconds) override { return {Status::unavailable, {}, "silent"}; }
  using SecretStore::write;
  void write(std::string_view, std::string, WriteDone) override {}
  void remove(std::string_view) override {}
  std::vector<std::string> flush(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    return {"pending"};
  }
  bool usesFileFallback() const override { return false; }
  void setFailureHandler(std::function<void(const std::string&)>) override {}
  std::vector<std::chrono::milliseconds> waits;
};

// A flush waits for the provider only while something it has not
// confirmed is in neither the provider nor the file: the passwords the file
// held at start are kept there already. Regressions: with them alone
// unconfirmed, each quit behind an unanswered keyring prompt waited 5 s;
// a newer password over the file's copy was left out of the file at exit,
// so the next launch read the older one.
TEST_F(SecretStoreTest, AFlushWaitsOnlyForWhatTheFileDoesNotHold) {
  using std::chrono::milliseconds;
  const auto path = folder_ / "secrets.json";
  FileSecretStore(path).write("connection/A", "alpha");
  auto provider = std::make_shared<SilentProvider>();
  FallbackSecretStore store(provider, path);
  store.flush(milliseconds(5000));
  EXPECT_EQ(provider->waits.back(), milliseconds(0)) << "only the file's own password was unconfirmed";
  EXPECT_EQ(FileSecretStore(path).read("connection/A", kWait).secret, "alpha");
  store.write("connection/B", "beta");
  store.flush(milliseconds(5000));
  EXPECT_EQ(provider->waits.back(), milliseconds(5000)) << "a password only held in memory";
  EXPECT_EQ(FileSecretStore(path).read("connection/B", kWait).secret, "beta");
  store.flush(milliseconds(5000));
  EXPECT_EQ(provider->waits.back(), milliseconds(0)) << "the last flush put it in the file";
  store.write("connection/A", "alpha2");
  store.flush(milliseconds(5000));
  EXPECT_EQ(provider->waits.back(), milliseconds(5000)) << "the file holds an older copy only";
  EXPECT_EQ(FileSecretStore(path).read("connection/A", kWait).secret, "alpha2") << "never stale at exit";
}

TEST_F(SecretStoreTest, ASecretNeitherTheProviderNorTheFileTakesIsReportedAndKeptInMemory) {
  const auto path = folder_ / "secrets.json";
  fs::create_directories(path);  // a folder in the file's place: it is never written
  auto provider = std::make_shared<FakeSecretStore>();
  provider->setWritesRefused(true);
  FallbackSecretStore store(provider, path);
  std::vector<std::string> failures;
  store.setFailureHandler([&](const std::string& text) { failures.push_back(text); });
  store.write("connection/A", "secret");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("A connection password could not be kept: the secret store refused it", 0), 0u)
      << failures[0];
  EXPECT_EQ(store.read("connection/A", kWait).secret, "secret");
  provider->setWritesRefused(false);
  store.retry();
  EXPECT_EQ(provider->secrets().at("connection/A"), "secret");
}

// Against a real provider: CTest runs this program a second time inside a
// private session bus with an unlocked gnome-keyring (see CMakeLists.txt).
class KeyringTest : public SecretStoreTest {
 protected:
  void SetUp() override {
    SecretStoreTest::SetUp();
    // The plain run leaves these to the keyring run; inside the keyring run a
    // provider that did not come up is a failure under CI.
    if (!std::getenv("ARDVEX_KEYRING_SESSION")) {
      GTEST_SKIP() << "runs in the private keyring session that CTest starts (ardvex_secrets_keyring)";
    }
    if (!secretProviderAvailable(QDBusConnection::sessionBus())) {
      if (std::getenv("CI")) FAIL() << "no secret provider on the session bus under CI";
      GTEST_SKIP() << "gnome-keyring did not start a secret provider";
    }
  }
};

// Waits (bounded) until `done`, letting the keychain thread's answers in.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) QThread::msleep(10);
  return done();
}

// The factory's log: its lines about the secrets file come from the
// keychain thread.
class LogLines {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A write the locked keyring refuses is kept in the file and reported; once
// the keyring is unlocked a retry moves it there and out of the file.
TEST_F(KeyringTest, ARefusedWriteIsKeptInTheFileUntilTheKeyringTakesIt) {
  const auto path = folder_ / "secrets.json";
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder_, [](const std::string&) {});
  std::atomic<int> failures{0};
  store->setFailureHandler([&](const std::string&) { ++failures; });
  ASSERT_TRUE(test::lockLoginKeyring(QDBusConnection::sessionBus()));
  store->write("connection/CCCC", "kept");
  ASSERT_TRUE(waitFor([&] { return failures > 0; })) << "the locked keyring refuses the write";
  EXPECT_EQ(FileSecretStore(path).read("connection/CCCC", kWait).secret, "kept");
  EXPECT_EQ(store->read("connection/CCCC", kWait).secret, "kept");

  ASSERT_TRUE(test::unlockLoginKeyring(QDBusConnection::sessionBus()));
  store->retry();
  // The file holds it meanwhile, so nothing makes a flush wait for the
  // keyring's answer: its confirmation is what takes it out of the file.
  EXPECT_TRUE(waitFor([&] { return FileSecretStore(path).read("connection/CCCC", kWait).status == Status::notFound; }));
  EXPECT_TRUE(store->flush(kWait).empty());
  KeychainSecretStore keyring;
  EXPECT_EQ(keyring.read("connection/CCCC", kWait).secret, "kept");
  keyring.remove("connection/CCCC");
  keyring.flush(kWait);
}

TEST_F(KeyringTest, WriteReadRemoveInOrder) {
  KeychainSecretStore store;
  std::vector<std::string> failures;
  store.setFailureHandler([&](const std::string& text) { failures.push_back(text); });
  store.write("connection/AAAA", "first");
  store.write("connection/AAAA", "second");  // in order: the last one stays
  auto read = store.read("connection/AAAA", kWait);
  EXPECT_EQ(read.status, Status::found) << read.error;
  EXPECT_EQ(read.secret, "second");
  store.remove("connection/AAAA");
  EXPECT_TRUE(store.flush(kWait).empty());
  EXPECT_EQ(store.read("connection/AAAA", kWait).status, Status::notFound);
  EXPECT_TRUE(failures.empty());
}

TEST_F(KeyringTest, FileSecretsMoveIntoTheProvider) {
  {
    FileSecretStore file(folder_ / "secrets.json");
    file.write("connection/BBBB", "moved");
  }
  LogLines log;
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder_, log.sink());
  EXPECT_FALSE(store->usesFileFallback());
  auto read = store->read("connection/BBBB", kWait);
  EXPECT_EQ(read.secret, "moved");
  ASSERT_TRUE(waitFor([&] { return !log.lines().empty(); })) << "the keyring's answer is logged";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Connection passwords moved from " +
                                                  (folder_ / "secrets.json").string() + " into the secret store"});
  EXPECT_EQ(FileSecretStore(folder_ / "secrets.json").read("connection/BBBB", kWait).status, Status::notFound);
  store->remove("connection/BBBB");
  store->flush(kWait);
}


// A session bus of the test's own, with gnome-keyring on it, that the test
// can take away: CTest runs this program a third time for these alone
// (ardvex_secrets_bus_gone), before anything in it touched a bus.
class BusGoneTest : public SecretStoreTest {
 protected:
  void SetUp() override {
    SecretStoreTest::SetUp();
    if (!std::getenv("ARDVEX_BUS_GONE_SESSION")) {
      GTEST_SKIP() << "runs alone with a bus of its own (ardvex_secrets_bus_gone)";
    }
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(daemon, nullptr);
    char address[512] = {};
    ASSERT_NE(std::fgets(address, sizeof address, daemon), nullptr);
    ASSERT_EQ(std::fscanf(daemon, "%d", &busPid_), 1);
    ::pclose(daemon);
    std::string text = address;
    text.erase(text.find_last_not_of('\n') + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    // The keyring in the foreground as this test's child, unlocked with
    // the password on its input; the bus would start one of its own (that
    // outlives the bus) if it were asked before this one took its name.
    int password[2];
    ASSERT_EQ(::pipe2(password, O_CLOEXEC), 0);
    keyringPid_ = ::fork();
    if (keyringPid_ == 0) {
      ::dup2(password[0], 0);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--replace", "--unlock", "--foreground",
               "--components=secrets", nullptr);
      ::_exit(127);
    }
    ::close(password[0]);
    ASSERT_EQ(::write(password[1], "test", 4), 4);
    ::close(password[1]);
    auto* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(waitFor([bus] { return bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); }))
        << "gnome-keyring did not start";
  }
  void TearDown() override {
    for (pid_t* pid : {&keyringPid_, &busPid_}) {
      if (*pid > 0) ::kill(*pid, SIGKILL);
    }
    if (keyringPid_ > 0) ::waitpid(keyringPid_, nullptr, 0);
    SecretStoreTest::TearDown();
  }
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

std::atomic<bool> terminationAsked{false};

// The session bus gone under a running program (the desktop's bus crashed
// or was restarted): the program is not told to end, and a password typed
// afterwards is kept where the program keeps what the keyring did not take.
TEST_F(BusGoneTest, ABusThatGoesAwayEndsNothingAndLosesNoPassword) {
  struct sigaction noted {};
  noted.sa_handler = [](int) { terminationAsked = true; };
  struct sigaction before {};
  ::sigaction(SIGTERM, &noted, &before);
  const auto path = folder_ / "secrets.json";
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder_, [](const std::string&) {});
  ASSERT_FALSE(store->usesFileFallback());
  store->write("connection/DDDD", "before");
  ASSERT_TRUE(store->flush(kWait).empty()) << "the keyring takes a password while the bus is there";

  ASSERT_EQ(::kill(busPid_, SIGKILL), 0);
  busPid_ = -1;
  std::atomic<int> failures{0};
  store->setFailureHandler([&](const std::string&) { ++failures; });
  store->write("connection/DDDD", "typed after");
  EXPECT_TRUE(waitFor([&] { return failures > 0; })) << "a write to a gone bus is reported";
  QThread::msleep(500);
  EXPECT_FALSE(terminationAsked) << "the bus going away asked the program to end";
  EXPECT_EQ(store->read("connection/DDDD", kWait).secret, "typed after");
  EXPECT_EQ(FileSecretStore(path).read("connection/DDDD", kWait).secret, "typed after");
  ::sigaction(SIGTERM, &before, nullptr);
}

// The keyring stops answering (its prompt shown where nobody sees it, as a
// desktop's "Choose password for new keyring" is when declined by no one):
// the quit path flushes, the state's end flushes again and the store's own
// end a third time, each with its bound. A job one flush waited out is not
// waited for again, and stays reported as unfinished. Regression: Ctrl+C
// took 15 s behind such a prompt.
TEST_F(BusGoneTest, AKeyringThatStopsAnsweringIsWaitedForOnce) {
  const auto path = folder_ / "secrets.json";
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder_, [](const std::string&) {});
  ASSERT_FALSE(store->usesFileFallback());
  store->write("connection/EEEE", "before");
  ASSERT_TRUE(store->flush(kWait).empty()) << "the keyring takes a password while it answers";

  ASSERT_EQ(::kill(keyringPid_, SIGSTOP), 0);
  store->write("connection/EEEE", "typed while it hangs");
  EXPECT_EQ(store->flush(std::chrono::milliseconds(300)), std::vector<std::string>{"connection/EEEE"});
  EXPECT_EQ(FileSecretStore(path).read("connection/EEEE", kWait).secret, "typed while it hangs")
      << "what the keyring has not confirmed is kept in the file";
  // Longer than CTest gives this program: waited for again, it never ends
  // or ends with the job failed and gone from the list.
  EXPECT_EQ(store->flush(std::chrono::minutes(5)), std::vector<std::string>{"connection/EEEE"});
  // A job queued after the given-up one is waited for all the same.
  store->write("connection/FFFF", "later");
  EXPECT_EQ(store->flush(std::chrono::milliseconds(300)),
            (std::vector<std::string>{"connection/EEEE", "connection/FFFF"}));
  store.reset();  // its end waits for nothing it waited out
  ::kill(keyringPid_, SIGCONT);
}

// Passwords left in the secrets file while the keyring does not answer (an
// unlock prompt nobody has answered yet): the store is made at once and
// reads take the file's copies; the move is logged once the keyring has
// answered, whichever way. Each case runs alone (a process keeps one bus):
// the keyring answers, or the bus goes with the write still unanswered.
// Regression: the launch waited 5 s here before its window appeared.
void fileSecretsMeetASilentKeyring(const fs::path& folder, pid_t keyringPid, pid_t& busPid, bool keyringAnswers) {
  const auto path = folder / "secrets.json";
  FileSecretStore(path).write("connection/GGGG", "from the file");
  LogLines log;
  ASSERT_EQ(::kill(keyringPid, SIGSTOP), 0);
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder, log.sink());
  ASSERT_FALSE(store->usesFileFallback());
  // The keyring is stopped: whatever the log says now was not its answer.
  EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "the store was made after the move was decided";
  EXPECT_EQ(store->held("connection/GGGG"), "from the file");
  EXPECT_EQ(store->read("connection/GGGG", kWait).secret, "from the file");
  if (keyringAnswers) {
    ASSERT_EQ(::kill(keyringPid, SIGCONT), 0);
  } else {
    ASSERT_EQ(::kill(busPid, SIGKILL), 0);
    busPid = -1;
  }
  ASSERT_TRUE(waitFor([&] { return !log.lines().empty(); })) << "the move's outcome is logged";
  if (keyringAnswers) {
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Connection passwords moved from " + path.string() +
                                                    " into the secret store"});
    EXPECT_EQ(FileSecretStore(path).read("connection/GGGG", kWait).status, Status::notFound);
    KeychainSecretStore keyring;
    EXPECT_EQ(keyring.read("connection/GGGG", kWait).secret, "from the file");
  } else {
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Connection passwords in " + path.string() +
                                                    " could not be moved into the secret store yet"});
    EXPECT_EQ(FileSecretStore(path).read("connection/GGGG", kWait).secret, "from the file");
    EXPECT_EQ(store->read("connection/GGGG", kWait).secret, "from the file");
  }
  store.reset();
  EXPECT_EQ(log.lines().size(), 1u) << "one line per launch";
}

TEST_F(BusGoneTest, AKeyringSilentAtLaunchHoldsNothingBackAndTakesTheFileWhenItAnswers) {
  fileSecretsMeetASilentKeyring(folder_, keyringPid_, busPid_, true);
}

TEST_F(BusGoneTest, ABusGoneAtLaunchLeavesThePasswordsInTheFile) {
  fileSecretsMeetASilentKeyring(folder_, keyringPid_, busPid_, false);
}

}  // namespace
}  // namespace ardvex::platform
