#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ardvex::platform {

// A stable text that names this machine, used to bind files to it. Tests
// supply their own.
class HardwareIdentitySource {
 public:
  virtual ~HardwareIdentitySource() = default;
  // Nothing when the machine's identity cannot be read.
  virtual std::optional<std::string> hardwareUUID() const = 0;
};

// The systemd machine ID: the first of the candidate files that holds a
// non-empty first line, with surrounding white space removed. The defaults
// are /etc/machine-id, then the D-Bus copy /var/lib/dbus/machine-id that
// older systems keep. Any thread.
class MachineIdFile final : public HardwareIdentitySource {
 public:
  MachineIdFile();
  explicit MachineIdFile(std::vector<std::filesystem::path> candidates);

  std::optional<std::string> hardwareUUID() const override;

 private:
  std::vector<std::filesystem::path> candidates_;
};

}  // namespace ardvex::platform
