// Hostile bodies on the port-check answer path: a record or an error
// naming the problem, never both, and no string member over its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ArdvexApp/state/matching/codec/PortCheckCodec.h"

using ardvex::app::PortCheckCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = PortCheckCodec::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded.value.has_value() == !decoded.error.empty()) std::abort();
  if (decoded.value) {
    if (decoded.value->publicHost && decoded.value->publicHost->size() > 1024) std::abort();
    if (decoded.value->error && decoded.value->error->size() > 1024) std::abort();
  }
  return 0;
}
