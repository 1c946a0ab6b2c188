#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ardvex::transport {

// The transport socket's descriptor, shared by the threads that send on it
// and the teardown that closes it.
//
// The kernel hands a closed descriptor's number to the next descriptor the
// process opens (a TCP connection, another UDP socket). A sending thread
// that read the number just before the teardown closed it would send into
// whatever took the number. So every system call on the descriptor is made
// inside a Use: taking one counts the caller in and reads the descriptor;
// close() withdraws the descriptor (Uses taken after see none), waits until
// every Use taken before has ended, and only then closes it. A Use may span
// several calls (a retry, a batched sendmmsg).
//
// Taking and ending a Use is one atomic increment and one decrement,
// sequentially consistent so that close() cannot miss a Use that saw the
// descriptor; no lock, unless a close() is waiting, which the last Use out
// then wakes. Only close() waits, for calls already under way (the socket
// is non-blocking, so not for long).
class SocketDescriptor {
 public:
  class Use {
   public:
    explicit Use(SocketDescriptor& socket);
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

    // Open until this Use ends; -1 when the socket was closed.
    int descriptor() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }

   private:
    SocketDescriptor* socket_;
    int descriptor_;
  };

  SocketDescriptor() = default;
  SocketDescriptor(const SocketDescriptor&) = delete;
  SocketDescriptor& operator=(const SocketDescriptor&) = delete;
  // Closes a descriptor still published (waiting for its Uses).
  ~SocketDescriptor();

  // The published descriptor, or -1: for deciding whether to open one, and
  // for a thread that is joined before close() runs (the receive thread).
  // Never for a send.
  int current() const { return descriptor_.load(std::memory_order_seq_cst); }
  bool isOpen() const { return current() >= 0; }

  // Publishes a freshly opened descriptor. Only while none is published,
  // and serialised with close() by the caller.
  void publish(int descriptor);

  // Withdraws the descriptor, waits until no Use of it remains, closes it.
  // Nothing when none is published. Never from inside a Use.
  void close();

 private:
  void leave();

  std::atomic<int> descriptor_{-1};
  std::atomic<uint32_t> users_{0};
  std::atomic<bool> closing_{false};
  std::mutex closeLock_;
  std::condition_variable lastUseEnded_;
};

}  // namespace ardvex::transport
