#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/session/ServiceRegistration.h"

namespace ardvex::platform {

// Start at login as the desktop's autostart folder knows it: the file
// <config home>/autostart/ardvex.desktop (Type=Application, Name=Ardvex,
// Exec=the program). Registering writes it (0600; missing folders made
// 0700), unregistering removes it (already gone counts as done). Its
// status: no file, Hidden=true or X-GNOME-Autostart-enabled=false is
// notRegistered; an Exec whose program is missing or not executable is
// notFound; anything else enabled. It never needs approval. GUI thread.
class LoginItem final : public LoginItemRegistration {
 public:
  LoginItem(std::filesystem::path configHome, std::string program);

  // XDG_CONFIG_HOME when set and absolute, else $HOME/.config; nothing
  // without a home.
  static std::optional<std::filesystem::path> configHome(const std::optional<std::string>& xdgConfigHome,
                                                         const std::optional<std::string>& home);

  // The Exec value that starts `program` with no arguments: the path in
  // double quotes with a backslash before '"', '`', '$' and '\', each '%'
  // doubled, then the key file's own escape of backslashes and line breaks.
  static std::string execValue(const std::string& program);
  // The program an Exec value starts (its first argument, unescaped), or
  // nothing when the value is not well formed.
  static std::optional<std::string> execProgram(const std::string& value);

  const std::filesystem::path& file() const { return file_; }

  ServiceStatus status() const override;
  std::optional<std::string> registerService() override;
  std::optional<std::string> unregisterService() override;
  std::string programPath() const override { return program_; }

 private:
  std::filesystem::path file_;
  std::string program_;
};

}  // namespace ardvex::platform
