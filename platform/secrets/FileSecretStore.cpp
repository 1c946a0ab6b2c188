#include "platform/secrets/FileSecretStore.h"

#include <span>

#include "platform/host/PrivateFile.h"
#include "platform/settings/BoundedJSON.h"

namespace ardvex::platform {

std::string connectionSecretAccount(std::string_view uuidText) { return "connection/" + std::string(uuidText); }

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  auto bytes = PrivateFile::read(file_, 16u << 20);
  if (!bytes) {
    unreadable_ = "The secrets file could not be read";
    return;
  }
  auto parsed = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed.value || !parsed.value->is_object()) {
    unreadable_ = "The secrets file holds no JSON object";
    return;
  }
  for (const auto& [account, secret] : parsed.value->items()) {
    if (secret.is_string()) secrets_.emplace(account, secret.get<std::string>());
  }
}

SecretStore::ReadResult FileSecretStore::read(std::string_view account, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (!unreadable_.empty()) return {Status::unavailable, {}, unreadable_};
  auto it = secrets_.find(std::string(account));
  if (it == secrets_.end()) return {Status::notFound, {}, {}};
  return {Status::found, it->second, {}};
}

void FileSecretStore::write(std::string_view account, std::string secret, WriteDone done) {
  std::optional<std::string> failure;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    secrets_[std::string(account)] = std::move(secret);
    failure = save();
    handler = onFailure_;
  }
  if (done) {
    done(!failure, failure.value_or(std::string()));
  } else if (failure && handler) {
    handler(*failure);
  }
}

void FileSecretStore::remove(std::string_view account) {
  std::optional<std::string> failure;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (secrets_.erase(std::string(account)) == 0) return;
    failure = save();
    handler = onFailure_;
  }
  if (failure && handler) handler(*failure);
}

void FileSecretStore::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onFailure_ = std::move(handler);
}

std::map<std::string, std::string> FileSecretStore::all() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

bool FileSecretStore::exists() const {
  std::error_code ec;
  return std::filesystem::exists(file_, ec);
}

// Called with mutex_ held.
std::optional<std::string> FileSecretStore::save() {
  if (!unreadable_.empty()) return "Connection passwords could not be saved: " + unreadable_;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [account, secret] : secrets_) object[account] = secret;
  std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto error = PrivateFile::writeAtomically(file_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (error) return "Connection passwords could not be saved: " + *error;
  return std::nullopt;
}

}  // namespace ardvex::platform
