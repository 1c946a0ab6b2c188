/*
 * Turns a raw integer into one of the three application values, so that 2050, which names none,
 * gives nothing.
 */
#include "ArdvexCore/engine/OpusApplication.h"

namespace ardvex::engine {

std::optional<OpusApplication> opusApplicationFromRawValue(int32_t rawValue) {
  switch (static_cast<OpusApplication>(rawValue)) {
    case OpusApplication::voip:
    case OpusApplication::audio:
    case OpusApplication::lowDelay:
      return static_cast<OpusApplication>(rawValue);
  }
  return std::nullopt;
}

}  // namespace ardvex::engine
