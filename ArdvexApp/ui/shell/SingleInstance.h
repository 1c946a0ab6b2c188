#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

class QLocalServer;

namespace ardvex::ui {

// One running program per user: a local socket at a full path in the
// user's private runtime folder (never a bare name, which would land in a
// folder every user shares). The first start listens; a later one sends
// "show" to it and leaves. A socket file nobody listens on (connecting is
// refused) is a leftover of a crash and is replaced. GUI thread.
class SingleInstance : public QObject {
 public:
  static constexpr const char* kSocketName = "ardvex-app";
  static constexpr const char* kShowMessage = "show";

  enum class Role {
    primary,    // listening; onShow runs for each later start
    secondary,  // "show" sent to the running one: this process should exit 0
    unguarded,  // no usable runtime folder or socket: runs without the guard
  };
  struct Claim {
    Role role = Role::unguarded;
    std::string reason;  // why unguarded
  };

  // The socket's path in the runtime folder, creating the folder (0700) and
  // checking its owner and mode; empty with `reason` when it is unsafe.
  static std::string defaultSocketPath(std::string& reason);

  SingleInstance();
  ~SingleInstance() override;

  Claim claim(const std::string& socketPath);

  std::function<void()> onShow;

 private:
  void listen(const std::string& socketPath, Claim& claim);
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace ardvex::ui
