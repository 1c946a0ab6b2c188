/*
 * Checks that each connection state converts to its exact text and back, and that other texts give
 * an empty result.
 */
#include "ArdvexCore/policies/ConnectionState.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ConnectionStateTest, RawTextsRoundTripAndNothingElseDecodes) {
  const std::pair<ConnectionState, const char*> cases[] = {{ConnectionState::idle, "Idle"},
                                                           {ConnectionState::connecting, "Connecting"},
                                                           {ConnectionState::connected, "Connected"},
                                                           {ConnectionState::error, "Error"}};
  for (const auto& [state, raw] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(rawValue(state), raw);
    EXPECT_EQ(connectionStateFromRawValue(raw), state);
  }
  // "Connected " has a trailing space, so a decoder that trimmed its input would fail here; one
  // that ignored case would fail on "idle".
  for (const char* other : {"idle", "Connected ", "", "Direct"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(connectionStateFromRawValue(other));
  }
}

}  // namespace
}  // namespace ardvex
