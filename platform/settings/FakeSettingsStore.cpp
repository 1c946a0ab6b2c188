/*
 * Keeps settings in a JSON object in memory and imitates saving by copying that object into a
 * second one. Typed reads go through jsonValue(), setters change the live object at once, and
 * flush() takes the snapshot unless a failure has been set. One mutex guards the values, snapshot,
 * counters and handler; it is not recursive, so a method that calls another locking method does so
 * without holding it.
 */
#include "platform/settings/FakeSettingsStore.h"

#include "platform/settings/BoundedJSON.h"

namespace ardvex::platform {

// flushed_ copies the member values_, declared before it and so already filled; the parameter has
// been moved from by then. The starting values thus count as saved while flushCount() is still 0.
FakeSettingsStore::FakeSettingsStore(SettingsLoadState state, nlohmann::json values)
    : state_(state), values_(std::move(values)), flushed_(values_) {}

std::optional<bool> FakeSettingsStore::boolValue(std::string_view key) const {
  auto v = jsonValue(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> FakeSettingsStore::integerValue(std::string_view key) const {
  auto v = jsonValue(key);
  return v ? integralValue(*v) : std::nullopt;
}

std::optional<std::string> FakeSettingsStore::textValue(std::string_view key) const {
  auto v = jsonValue(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<nlohmann::json> FakeSettingsStore::jsonValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FakeSettingsStore::setValue(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  ++writes_[std::string(key)];
}

void FakeSettingsStore::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase(std::string(key));
}

std::optional<std::string> FakeSettingsStore::flush() {
  std::lock_guard lock(mutex_);
  // A set failure leaves flushed_ and the flush count untouched, so a test can see that nothing
  // was written.
  if (failure_) return "Settings could not be saved: " + *failure_;
  flushed_ = values_;
  ++flushes_;
  return std::nullopt;
}

void FakeSettingsStore::failSaves(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(description);
}

nlohmann::json FakeSettingsStore::flushedValues() const {
  std::lock_guard lock(mutex_);
  return flushed_;
}

void FakeSettingsStore::setSaveFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onSaveFailure_ = std::move(handler);
}

int FakeSettingsStore::writeCount(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(key);
  return it == writes_.end() ? 0 : it->second;
}

void FakeSettingsStore::writeInBackground() {
  auto failure = flush();
  std::function<void(const std::string&)> handler;
  {
    // The handler is copied under the lock but called after it, so it may call back into the store
    // without deadlock.
    std::lock_guard lock(mutex_);
    handler = onSaveFailure_;
  }
  if (failure && handler) handler(*failure);
}

int FakeSettingsStore::flushCount() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace ardvex::platform
