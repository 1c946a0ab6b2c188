#pragma once

#include <mutex>

#include "platform/network/NetworkPathMonitor.h"

namespace ardvex::platform {

// A path source for tests: reports exactly the paths a test hands it.
// report() delivers on the queue and returns after the handler has run, so
// a test sees the effect of each report without waiting on a clock.
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  ~FakeNetworkPathMonitor() override;

  std::optional<std::string> start(DispatchQueue& queue, UpdateHandler handler) override;
  void cancel() override;

  // Delivers `path` to the handler on the queue and waits for it. Does
  // nothing before start and after cancel. Called on a test thread, never
  // on the queue.
  void report(const NetworkPath& path);

  bool started() const;
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  DispatchQueue* queue_ = nullptr;
  UpdateHandler handler_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace ardvex::platform
