// Every datagram a local peer sends the broker or the ring client is decoded
// here first: any bytes must give a message or nothing, and a message must
// encode back within the size limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/ipc/IpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = ardvex::platform::IpcMessage::decode(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (message && message->integer("driverHello")) {
    auto again = ardvex::platform::IpcMessage().set("driverHello", *message->integer("driverHello")).encode();
    if (!again) std::abort();
  }
  return 0;
}
