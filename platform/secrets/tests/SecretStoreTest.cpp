#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <QDBusConnection>
#include <gtest/gtest.h>

#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/KeychainSecretStore.h"
#include "platform/secrets/SecretStoreFactory.h"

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

TEST_F(SecretStoreTest, UnreadableFileIsUnavailableAndNeverReplaced) {
  auto path = folder_ / "secrets.json";
  std::ofstream(path) << "[not an object";
  FileSecretStore store(path);
  std::string failure;
  store.setFailureHandler([&](const std::string& text) { failure = text; });
  EXPECT_EQ(store.read("connection/A", kWait).status, Status::unavailable);
  store.write("connection/A", "alpha");
  EXPECT_EQ(failure.rfind("Connection passwords could not be saved: ", 0), 0u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[not an object");
}

TEST_F(SecretStoreTest, NoBusMeansTheFile) {
  QDBusConnection none(QStringLiteral("ardvex-no-bus"));
  std::vector<std::string> log;
  auto store = makeSecretStore(none, folder_, [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(store->usesFileFallback());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "No secret provider on the session bus; connection passwords are kept in " +
                        (folder_ / "secrets.json").string());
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
  std::vector<std::string> log;
  auto store = makeSecretStore(QDBusConnection::sessionBus(), folder_, [&](const std::string& l) { log.push_back(l); });
  EXPECT_FALSE(store->usesFileFallback());
  auto read = store->read("connection/BBBB", kWait);
  EXPECT_EQ(read.secret, "moved");
  EXPECT_EQ(FileSecretStore(folder_ / "secrets.json").read("connection/BBBB", kWait).status, Status::notFound);
  store->remove("connection/BBBB");
  store->flush(kWait);
}

}  // namespace
}  // namespace ardvex::platform
