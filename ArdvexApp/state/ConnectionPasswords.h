#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "platform/secrets/SecretStore.h"

namespace ardvex::app {

// Keeps the rows' passwords in the secret store, never in the settings
// (the stored configuration writes "password": ""). GUI thread.
//
// A save writes a row's secret only when it differs from what this process
// last read or wrote for that id, so an unchanged list costs the provider
// nothing. After a failed read the stored secret is unknown: it is written
// only once the row's password was edited, so a locked or absent provider
// never has its secret overwritten by an empty one. Removing a row deletes
// its secret. A clear password found in an older stored configuration moves
// into the store at the next save, whether or not the store could be read.
// What the store does not take it keeps (FallbackSecretStore: in the
// secrets file until the provider confirms) and writes again.
class ConnectionPasswords {
 public:
  static constexpr std::string_view kUnreadableStatus = "Connection passwords could not be read from the secret store";
  static constexpr std::chrono::seconds kLoadTimeout{30};  // room for an unlock prompt

  explicit ConnectionPasswords(platform::SecretStore& store) : store_(store) {}

  // Fills the rows' passwords from the store, waiting at most `timeout` in
  // all. False when the store could not be read for some row (show
  // kUnreadableStatus); the rows after it are then not asked.
  bool load(std::vector<ArdvexConnection>& rows, std::chrono::milliseconds timeout = kLoadTimeout);
  // Writes or deletes what changed since the last load or save.
  void save(const std::vector<ArdvexConnection>& rows);
  // The row is gone: its secret too.
  void rowRemoved(const Uuid& id);

 private:
  struct Known {
    std::optional<std::string> secret;  // nothing after a failed read
    std::string passwordAtLoad;         // to tell an edit after a failed read
  };
  platform::SecretStore& store_;
  std::map<Uuid, Known> known_;
};

}  // namespace ardvex::app
