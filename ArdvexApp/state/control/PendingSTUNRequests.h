#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "ArdvexApp/state/control/STUNTransactionFilter.h"
#include "ArdvexCore/transport/ArdvexSTUN.h"

namespace ardvex::app {

// The STUN Binding requests in flight, keyed by their 12-byte transaction
// ID (RFC 5389 §6), each with the completion its requester waits on. An
// answer completes and forgets its request; an answer that does not parse
// as a success response to that transaction leaves the request waiting for
// its requester's own timeout, so a forged or mangled datagram can neither
// complete nor cancel it. GUI thread; the IDs in flight are mirrored in
// filter(), which the receive thread reads to let only their answers
// through.
//
// Header-only so the fuzz target can drive it without the Qt state object.
class PendingSTUNRequests {
 public:
  using TransactionID = std::array<uint8_t, transport::ArdvexSTUN::kTransactionIDBytes>;
  using Completion = std::function<void(std::optional<transport::ArdvexSTUN::MappedEndpoint>)>;

  // The ID follows the type, length and magic cookie of the 20-byte header.
  static constexpr size_t kTransactionOffset = 8;

  // A second request with the same ID replaces the first.
  void add(const TransactionID& id, Completion completion) {
    waiting_[id] = std::move(completion);
    filter_->add(id);
  }
  bool cancel(const TransactionID& id) {
    filter_->remove(id);
    return waiting_.erase(id) == 1;
  }
  bool contains(const TransactionID& id) const { return waiting_.contains(id); }
  size_t size() const { return waiting_.size(); }
  const std::shared_ptr<STUNTransactionFilter>& filter() const { return filter_; }

  // Completes the request `datagram` answers; true when one was completed.
  // The entry is gone before the completion runs, so a completion may add
  // the next request.
  bool answer(std::span<const uint8_t> datagram) {
    if (datagram.size() < transport::ArdvexSTUN::kHeaderBytes) return false;
    TransactionID id;
    std::copy_n(datagram.begin() + kTransactionOffset, id.size(), id.begin());
    auto mapped = transport::ArdvexSTUN::parseBindingResponse(datagram, id);
    if (!mapped) return false;
    auto node = waiting_.extract(id);
    if (node.empty()) return false;  // nobody waits, or a duplicate
    filter_->remove(id);
    if (node.mapped()) node.mapped()(std::move(*mapped));
    return true;
  }

 private:
  std::map<TransactionID, Completion> waiting_;
  std::shared_ptr<STUNTransactionFilter> filter_ = std::make_shared<STUNTransactionFilter>();
};

}  // namespace ardvex::app
