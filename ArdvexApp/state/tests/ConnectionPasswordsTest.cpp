/*
 * Checks how row passwords move between connection rows and a secret store. Loading fills in the
 * rows and sets the baseline that a later save compares against, so untouched rows cause no
 * writes. When the store cannot be read, the secrets behind it count as unknown, and an empty
 * password in a row must not be taken as a deletion.
 */
#include "ArdvexApp/state/ConnectionPasswords.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/secrets/FakeSecretStore.h"
#include "platform/secrets/FallbackSecretStore.h"
#include "platform/secrets/FileSecretStore.h"

namespace ardvex::app {
namespace {

// The key under which a row's password is stored. It depends on the row's id alone, so renaming a
// row does not lose its secret.
std::string account(const ArdvexConnection& row) { return "connection/" + row.id.uuidString(); }

TEST(ConnectionPasswordsTest, WritesOnlyWhatChanged) {
  platform::FakeSecretStore store;
  std::vector<ArdvexConnection> rows(3);
  store.write(account(rows[0]), "stored");
  rows[1].password = "clear-from-old-config";
  ConnectionPasswords passwords(store);
  // Taken after the setup write, so the later slice holds just what load and save did.
  auto before = store.operations().size();
  ASSERT_TRUE(passwords.load(rows));
  EXPECT_EQ(rows[0].password, "stored");
  // The store has nothing for this row, so the password already in it survives the load and is
  // moved by the first save.
  EXPECT_EQ(rows[1].password, "clear-from-old-config");

  passwords.save(rows);  // only the clear one moves
  auto ops = store.operations();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + long(before), ops.end()),
            (std::vector<std::string>{"write " + account(rows[1])}));
  passwords.save(rows);  // nothing changed
  EXPECT_EQ(store.operations().size(), ops.size());

  rows[2].password = "new";
  // Emptying a password that was loaded removes its secret instead of storing an empty one.
  rows[0].password = "";
  passwords.save(rows);
  EXPECT_EQ(store.secrets().count(account(rows[0])), 0u);
  EXPECT_EQ(store.secrets().at(account(rows[2])), "new");

  passwords.rowRemoved(rows[1].id);
  EXPECT_EQ(store.secrets().count(account(rows[1])), 0u);
}

TEST(ConnectionPasswordsTest, UnavailableStoreDeletesAndOverwritesNothing) {
  platform::FakeSecretStore store;
  std::vector<ArdvexConnection> rows(3);
  store.write(account(rows[0]), "keep");
  store.setUnavailable(true);
  ConnectionPasswords passwords(store);
  auto before = store.operations().size();
  EXPECT_FALSE(passwords.load(rows));
  // Three rows, one read: after the first unusable answer the store is not asked again.
  EXPECT_EQ(store.reads(), 1) << "one unusable answer stands for the rest";
  EXPECT_EQ(ConnectionPasswords::kUnreadableStatus, "Connection passwords could not be read from the secret store");
  // The store works again but the rows were not reloaded, so their empty passwords still say
  // nothing about what it holds.
  store.setUnavailable(false);
  passwords.save(rows);  // nothing edited: the unknown secrets stay untouched
  EXPECT_EQ(store.operations().size(), before);
  EXPECT_EQ(store.secrets().at(account(rows[0])), "keep");
  // An edit is known to be intended and is written, while the first row's unknown secret stays.
  rows[1].password = "edited";
  passwords.save(rows);
  EXPECT_EQ(store.secrets().at(account(rows[1])), "edited");
  EXPECT_EQ(store.secrets().at(account(rows[0])), "keep");
}

// A provider that cannot be read (a keyring waiting on a prompt) answers
// for the first row; a later row's password the store still holds (kept in
// its file until the provider takes it) is loaded all the same.
TEST(ConnectionPasswordsTest, AHeldPasswordIsLoadedAfterTheProviderCouldNotBeRead) {
  char pattern[] = "/tmp/ardvex-passwords-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  std::vector<ArdvexConnection> rows(2);
  // The temporary file store writes the secret and is gone before the fallback store opens the
  // same file.
  platform::FileSecretStore(folder / "secrets.json").write(account(rows[1]), "held");
  auto provider = std::make_shared<platform::FakeSecretStore>();
  provider->setUnavailable(true);
  {
    platform::FallbackSecretStore store(provider, folder / "secrets.json");
    ConnectionPasswords passwords(store);
    // The result is false although one password was found, because the first row's remains
    // unknown.
    EXPECT_FALSE(passwords.load(rows));
    EXPECT_EQ(rows[0].password, "");
    EXPECT_EQ(rows[1].password, "held");
    EXPECT_EQ(provider->reads(), 1) << "one unusable answer still stands for the provider";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ardvex::app
