#include "ArdvexCore/transport/ReceiveBatch.h"

#include <algorithm>

namespace ardvex::transport {

size_t ReceiveBatch::fill() {
  // Places still holding a slot move to the front, in order (by hand:
  // std::stable_partition may allocate a temporary buffer).
  size_t ready = 0;
  for (size_t i = 0; i < kCapacity; ++i) {
    if (storages_[i] == nullptr) continue;
    storages_[ready] = storages_[i];
    if (ready++ != i) storages_[i] = nullptr;
  }
  while (ready < kCapacity) {
    wire::DatagramStorage* storage = pool_.acquire();
    if (storage == nullptr) break;
    storages_[ready++] = storage;
  }
  if (ready == 0) storages_[ready++] = pool_.makeTemporary();
  for (size_t i = 0; i < ready; ++i) {
    vectors_[i] = iovec{storages_[i]->data(), storages_[i]->capacity()};
    msghdr& header = messages_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &sources_[i];
    header.msg_namelen = sizeof sources_[i];
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    messages_[i].msg_len = 0;
  }
  return ready;
}

wire::DatagramStorage* ReceiveBatch::take(size_t i) {
  wire::DatagramStorage* storage = storages_[i];
  storages_[i] = nullptr;
  return storage;
}

void ReceiveBatch::releaseAll() {
  for (wire::DatagramStorage*& storage : storages_) {
    if (storage != nullptr) RecvBufferPool::release(storage);
    storage = nullptr;
  }
}

size_t ReceiveBatch::held() const {
  return static_cast<size_t>(std::count_if(storages_.begin(), storages_.end(),
                                           [](const wire::DatagramStorage* storage) { return storage != nullptr; }));
}

}  // namespace ardvex::transport
