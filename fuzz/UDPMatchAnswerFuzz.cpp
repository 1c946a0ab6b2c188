// Hostile bodies on the name-matching answer path: every decoder takes the
// same bytes. A decode either yields a record or an error naming the
// problem (never both, never neither), and an error never quotes the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ArdvexApp/state/matching/codec/UDPMatchCodec.h"

using ardvex::app::UDPMatchCodec;

namespace {

template <class Decoded>
void check(const Decoded& decoded) {
  if (decoded.value.has_value() == !decoded.error.empty()) std::abort();
  if (!decoded.error.empty() && decoded.error.rfind(UDPMatchCodec::kDecodeFailurePrefix, 0) != 0) std::abort();
  // A problem text is short: member path and problem only.
  if (decoded.error.size() > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(UDPMatchCodec::decodeRegisterResponse(body));
  const auto poll = UDPMatchCodec::decodePollResponse(body);
  check(poll);
  if (poll.value && poll.value->peer) {
    for (const auto& c : poll.value->peer->candidates.value_or(std::vector<ardvex::app::UDPMatchCandidate>{})) {
      if (c.host.size() > 1024 || (c.kind && c.kind->size() > 1024)) std::abort();
    }
  }
  check(UDPMatchCodec::decodeCloseResponse(body));
  return 0;
}
