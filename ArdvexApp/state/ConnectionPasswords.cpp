#include "ArdvexApp/state/ConnectionPasswords.h"

#include <algorithm>

namespace ardvex::app {
namespace {

std::string accountOf(const Uuid& id) { return platform::connectionSecretAccount(id.uuidString()); }

}  // namespace

bool ConnectionPasswords::load(std::vector<ArdvexConnection>& rows, std::chrono::milliseconds timeout) {
  using Status = platform::SecretStore::Status;
  using Clock = std::chrono::steady_clock;
  // One allowance for the whole list: a provider that keeps the first read
  // waiting for an unlock it never gets would otherwise hold the launch for
  // that long once per row. After a read that came back unusable the
  // provider is not asked for the rest: they would answer alike, and stay
  // unknown (never overwritten) just the same; what the store holds itself
  // (a password the provider has not taken yet, kept in its file) is still
  // theirs, or a row would start without the password it has.
  const auto deadline = Clock::now() + timeout;
  bool readable = true;
  for (auto& row : rows) {
    platform::SecretStore::ReadResult result;
    if (readable) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      result = store_.read(accountOf(row.id), std::max(left, std::chrono::milliseconds(0)));
    } else if (auto held = store_.held(accountOf(row.id))) {
      result = {Status::found, std::move(*held), {}};
    }
    Known known;
    switch (result.status) {
      case Status::found:
        row.password = std::move(result.secret);
        known.secret = row.password;
        break;
      case Status::notFound:
        // A clear password of an older configuration stays in the row and
        // differs from the (empty) stored one, so the next save moves it.
        known.secret = std::string();
        break;
      case Status::unavailable:
        readable = false;
        break;
    }
    known.passwordAtLoad = row.password;
    // A clear password of an older configuration is the only copy there is
    // once the next save writes the record with "": it is written to the
    // store even when the store could not be read (a store that refuses it
    // keeps it in its file).
    if (!known.secret) known.passwordAtLoad.clear();
    known_[row.id] = std::move(known);
  }
  return readable;
}

void ConnectionPasswords::save(const std::vector<ArdvexConnection>& rows) {
  for (const auto& row : rows) {
    auto& known = known_[row.id];  // a new row: nothing stored yet
    if (!known.secret) {
      if (row.password == known.passwordAtLoad) continue;
    } else if (row.password == *known.secret) {
      continue;
    }
    if (row.password.empty()) {
      store_.remove(accountOf(row.id));
    } else {
      store_.write(accountOf(row.id), row.password);
    }
    known.secret = row.password;
  }
}

void ConnectionPasswords::rowRemoved(const Uuid& id) {
  store_.remove(accountOf(id));
  known_.erase(id);
}

}  // namespace ardvex::app
