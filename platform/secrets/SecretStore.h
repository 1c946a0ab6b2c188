#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardvex::platform {

// Where connection passwords live, never in the settings file. Accounts are
// "connection/<UUID>" under the service "Ardvex".
class SecretStore {
 public:
  enum class Status {
    found,
    notFound,
    // The store did not answer usably (locked and not unlocked, no provider
    // reply, an error): nothing may be concluded, nothing is deleted.
    unavailable,
  };
  struct ReadResult {
    Status status = Status::unavailable;
    std::string secret;
    std::string error;  // for the log when unavailable; never holds a secret
  };

  // Called once when a write has finished: whether the store took the
  // secret, and why not (never a secret). May run on the store's own thread,
  // or within write().
  using WriteDone = std::function<void(bool stored, const std::string& error)>;

  virtual ~SecretStore() = default;

  // GUI thread; waits at most `timeout` (long enough at load for an unlock
  // prompt).
  virtual ReadResult read(std::string_view account, std::chrono::milliseconds timeout) = 0;
  // Queued and run in order. A failure goes to `done` when there is one,
  // else to the failure handler.
  virtual void write(std::string_view account, std::string secret, WriteDone done) = 0;
  void write(std::string_view account, std::string secret) { write(account, std::move(secret), {}); }
  virtual void remove(std::string_view account) = 0;
  // Waits at most `timeout` for the queued jobs; returns the accounts of the
  // jobs it left unfinished (for the log).
  virtual std::vector<std::string> flush(std::chrono::milliseconds timeout) = 0;
  // True for the private file beside the settings (no provider on the bus).
  virtual bool usesFileFallback() const = 0;
  // Called with a description (never a secret) when a queued job fails; may
  // run on the store's own thread.
  virtual void setFailureHandler(std::function<void(const std::string&)> handler) = 0;
  // Writes again what was written and not yet taken (a store that keeps
  // such secrets: FallbackSecretStore). GUI thread.
  virtual void retry() {}
  // A secret this store holds itself, answered at once without asking a
  // provider (FallbackSecretStore's held secrets); nothing otherwise. GUI
  // thread.
  virtual std::optional<std::string> held(std::string_view) const { return std::nullopt; }
};

inline constexpr std::string_view kSecretService = "Ardvex";
std::string connectionSecretAccount(std::string_view uuidText);

}  // namespace ardvex::platform
