#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ardvex::platform {

// Where the broker's socket lives, and whether that place can be trusted.
//
// The socket sits in a directory only its user may enter: a listener there
// can only have been bound by that user (or root), and nobody else can
// reach or replace it. Without a per-user runtime directory (root in CI, no
// user manager) /tmp stands in, where anyone may have made the directory
// first, so ownership and mode are always checked, never assumed.
namespace RuntimeDirectory {

// The broker's service name; the socket file's name in the directory.
inline constexpr const char* kServiceName = "local.ardvex.virtualaudio.ipc";

struct Environment {
  std::optional<std::string> xdgRuntimeDir;  // $XDG_RUNTIME_DIR, when set
  uid_t uid = 0;
  std::string runUserRoot = "/run/user";  // replaced by tests
  std::string tmpRoot = "/tmp";           // replaced by tests
};

// This process's environment and real uid.
Environment current();

// $XDG_RUNTIME_DIR/ardvex when set (and absolute); else /run/user/<uid>/ardvex
// when /run/user/<uid> is a directory; else /tmp/ardvex-<uid>.
std::string directoryFor(const Environment& environment);
std::string socketPathIn(const std::string& directory);

enum class Status { ok, missing, notDirectory, wrongOwner, wrongMode, failed };

struct Check {
  Status status = Status::failed;
  std::string reason;  // for the log: what is wrong, with the path
  bool ok() const { return status == Status::ok; }
};

// Whether `directory` is a real directory (not a symbolic link) owned by
// `uid` with mode exactly 0700.
Check check(const std::string& directory, uid_t uid);
// Creates `directory` (its parent must exist) with mode 0700 whatever the
// umask when it is missing, then checks it as above. An existing directory
// is never loosened or taken over: a wrong one fails the check.
Check ensure(const std::string& directory, uid_t uid);

}  // namespace RuntimeDirectory
}  // namespace ardvex::platform
