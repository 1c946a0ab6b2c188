#include "platform/secrets/FileSecretStore.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/host/PrivateFile.h"
#include "platform/settings/BoundedJSON.h"

namespace ardvex::platform {

std::string connectionSecretAccount(std::string_view uuidText) { return "connection/" + std::string(uuidText); }

namespace {

// What a secrets file yields: every member of its top-level object whose
// value is text, up to the first byte that does not parse; the members that
// are no text, by account and kind; and why the whole did not parse, if it
// did not. A SAX walk builds no tree, so a deep or hostile nesting costs
// nothing but the walk itself.
struct SecretsReading {
  std::map<std::string, std::string> secrets;
  std::vector<std::pair<std::string, std::string>> notText;  // account, what it is
  std::string error;                                         // empty when the file parsed
};

class SecretsWalk {
 public:
  using json = nlohmann::json;
  explicit SecretsWalk(SecretsReading& reading) : reading_(reading) {}

  bool null() { return member("null"); }
  bool boolean(bool) { return member("true or false"); }
  bool number_integer(json::number_integer_t) { return member("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return member("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return member("a number"); }
  bool binary(json::binary_t&) { return member("binary data"); }
  bool string(json::string_t& value) {
    if (depth_ == 1 && key_) {
      std::erase_if(reading_.notText, [&](const auto& entry) { return entry.first == *key_; });
      reading_.secrets.insert_or_assign(std::move(*key_), std::move(value));
      key_.reset();
      return true;
    }
    return member("text");
  }
  bool key(json::string_t& value) {
    if (depth_ == 1) key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return open("an object", true); }
  bool start_array(std::size_t) { return open("a list", false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Where, never what: the parser's own message quotes the text it last
  // read, which may be a secret.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    reading_.error = "is no JSON (parsing stopped at byte " + std::to_string(position) + ")";
    return false;
  }
  // Whether the top level was an object.
  bool sawObject() const { return sawObject_; }

 private:
  // A value that is no text: a member the file holds but no secret.
  bool member(const char* what) {
    if (depth_ == 0) return true;  // a top-level value other than an object
    if (depth_ == 1 && key_) {
      reading_.secrets.erase(*key_);
      reading_.notText.emplace_back(std::move(*key_), what);
      key_.reset();
    }
    return true;
  }
  bool open(const char* what, bool object) {
    if (depth_ == 0 && object) sawObject_ = true;
    if (depth_ >= 1) member(what);
    if (depth_ >= kMaxJSONNesting) {
      reading_.error = "is no JSON: nested deeper than " + std::to_string(kMaxJSONNesting) + " levels";
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  SecretsReading& reading_;
  size_t depth_ = 0;
  std::optional<std::string> key_;
  bool sawObject_ = false;
};

SecretsReading readSecrets(std::string_view text) {
  SecretsReading reading;
  SecretsWalk walk(reading);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &walk);
  if (parsed && !walk.sawObject()) {
    reading.error = "holds no JSON object";
    reading.secrets.clear();
    reading.notText.clear();
  }
  return reading;
}

std::string describeNotText(const std::vector<std::pair<std::string, std::string>>& notText) {
  std::string text;
  for (const auto& [account, what] : notText) {
    if (!text.empty()) text += ", ";
    text += "\"" + account + "\" (" + what + ")";
  }
  return text;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  constexpr size_t kMaxBytes = 16u << 20;
  auto bytes = PrivateFile::read(file_, kMaxBytes);
  std::string why;
  SecretsReading reading;
  if (!bytes) {
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file_, sizeError);
    if (sizeError || size <= kMaxBytes) {
      // Not read at all: it stays, and nothing replaces it.
      unreadable_ = "The secrets file " + file_.string() + " could not be read";
      loadNote_ = unreadable_ + "; connection passwords are not saved until it can";
      return;
    }
    why = "is larger than 16 MiB";
  } else {
    reading = readSecrets(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (reading.error.empty() && reading.notText.empty()) {
      secrets_ = std::move(reading.secrets);
      return;
    }
    why = !reading.error.empty() ? reading.error
                                 : "holds entries that are no text: " + describeNotText(reading.notText);
  }
  // Damaged: kept aside whole, and what of it could be read stays.
  const PrivateFile::SetAside aside = PrivateFile::setAside(file_);
  if (!aside.path) {
    unreadable_ = "The secrets file " + file_.string() + " " + why;
    loadNote_ = unreadable_ + "; it could not be set aside (" + aside.error +
                "), so connection passwords are not saved until it can";
    return;
  }
  secrets_ = std::move(reading.secrets);
  loadNote_ = "The secrets file " + file_.string() + " " + why + "; kept as " + aside.path->string() + ", " +
              std::to_string(secrets_.size()) + (secrets_.size() == 1 ? " password" : " passwords") +
              " read from it";
  if (!secrets_.empty()) {
    if (auto failure = save()) loadNote_ += "; " + *failure;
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
