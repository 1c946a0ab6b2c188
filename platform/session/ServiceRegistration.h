#pragma once

#include <optional>
#include <string>

namespace ardvex::platform {

// What the system says about a service the application registers with it
// (its login item, the broker's socket unit).
enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound, other };

// A service the application can ask the system to start for it. GUI thread;
// calls may block briefly on a file or a bus.
class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;

  virtual ServiceStatus status() const = 0;
  // Nothing on success, else why not, for the user.
  virtual std::optional<std::string> registerService() = 0;
};

// A login item: also removable, and it knows which program it starts.
class LoginItemRegistration : public ServiceRegistration {
 public:
  virtual std::optional<std::string> unregisterService() = 0;
  virtual std::string programPath() const = 0;
};

// Follows what it is asked: a registration leaves `statusAfterRegister`, an
// unregistration notRegistered, unless a failure is scripted (the status then
// stays). Counts the calls.
class FakeServiceRegistration final : public LoginItemRegistration {
 public:
  ServiceStatus current = ServiceStatus::notRegistered;
  ServiceStatus statusAfterRegister = ServiceStatus::enabled;
  std::optional<std::string> registerFailure;
  std::optional<std::string> unregisterFailure;
  std::string program = "/usr/bin/ardvex";
  int registrations = 0;
  int unregistrations = 0;
  mutable int statusReads = 0;

  ServiceStatus status() const override {
    ++statusReads;
    return current;
  }
  std::optional<std::string> registerService() override {
    ++registrations;
    if (registerFailure) return registerFailure;
    current = statusAfterRegister;
    return std::nullopt;
  }
  std::optional<std::string> unregisterService() override {
    ++unregistrations;
    if (unregisterFailure) return unregisterFailure;
    current = ServiceStatus::notRegistered;
    return std::nullopt;
  }
  std::string programPath() const override { return program; }
};

}  // namespace ardvex::platform
