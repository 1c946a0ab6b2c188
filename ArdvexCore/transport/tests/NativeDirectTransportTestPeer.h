#pragma once

#include <cstdint>
#include <mutex>

#include "ArdvexCore/transport/NativeDirectTransport.h"

namespace ardvex::transport {

// What tests may do to a transport that no owner can: put a live send
// session's counter where sending alone would take centuries to bring it.
class NativeDirectTransportTestPeer {
 public:
  static void setNextSendSequence(NativeDirectTransport& transport, uint64_t sessionID, uint64_t next) {
    std::lock_guard guard(transport.receiveStateLock_);
    transport.sendSequenceBySessionID_.insert_or_assign(sessionID, next);
  }
};

}  // namespace ardvex::transport
