/*
 * Runs rival claims on one socket path and checks the roles handed out: the first claimant is
 * primary, a later one secondary, and the second start makes the first one's onShow run. Each test
 * declares its temporary folder before its instances, so the folder is removed only after they are
 * gone. The last test leaves sockets aside and checks which runtime folder the default path
 * accepts.
 */
#include "ArdvexApp/ui/shell/SingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <QTest>
#include <gtest/gtest.h>

namespace ardvex::ui {
namespace {

struct PrivateFolder {
  PrivateFolder() {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char pattern[] = "/tmp/ardvex-instance-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~PrivateFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(SingleInstanceTest, ASecondStartShowsTheFirstAndLeaves) {
  PrivateFolder folder;
  const std::string socket = folder.path + "/ardvex-app";
  SingleInstance first;
  int shown = 0;
  first.onShow = [&] { ++shown; };
  ASSERT_EQ(first.claim(socket).role, SingleInstance::Role::primary);
  SingleInstance second;
  EXPECT_EQ(second.claim(socket).role, SingleInstance::Role::secondary);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown == 1; }, 20000));
}

TEST(SingleInstanceTest, AStaleSocketIsReplaced) {
  PrivateFolder folder;
  const std::string socket = folder.path + "/ardvex-app";
  // A crashed run's socket: bound, never listening, left behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing a bound Unix socket leaves its file behind; without that file the claim below would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists(socket));

  SingleInstance first;
  EXPECT_EQ(first.claim(socket).role, SingleInstance::Role::primary);
  SingleInstance second;
  EXPECT_EQ(second.claim(socket).role, SingleInstance::Role::secondary);
}

TEST(SingleInstanceTest, AnUnsafeFolderIsRefused) {
  PrivateFolder folder;
  ::chmod(folder.path.c_str(), 0755);
  const std::string saved = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  const std::string runtime = folder.path + "/run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::mkdir((runtime + "/ardvex").c_str(), 0777);
  ::chmod((runtime + "/ardvex").c_str(), 0777);
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime));
  std::string reason;
  // The runtime folder is 0700, so the 0777 mode of the ardvex folder inside it is what must cause
  // the refusal.
  EXPECT_TRUE(SingleInstance::defaultSocketPath(reason).empty());
  EXPECT_FALSE(reason.empty());
  ::chmod((runtime + "/ardvex").c_str(), 0700);
  reason.clear();
  EXPECT_EQ(SingleInstance::defaultSocketPath(reason), runtime + "/ardvex/ardvex-app");
  // An unset variable was read as empty, so empty is put back as unset.
  if (saved.empty()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(saved));
  }
}

}  // namespace
}  // namespace ardvex::ui
