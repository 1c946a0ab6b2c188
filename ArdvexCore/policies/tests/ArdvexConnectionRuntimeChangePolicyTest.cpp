/*
 * Checks how a set of changed settings on a connection is turned into the work needed to apply it:
 * how much routing to rebuild, whether to send control messages, sync filters or activate the
 * endpoint, and whether to audit. The flags mix what changed with the state after the change, and
 * some decisions need both. The texts of the route update kinds are checked separately, in both
 * directions.
 */
#include "ArdvexCore/policies/ArdvexConnectionRuntimeChangePolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using Kind = ArdvexConnectionRouteUpdateKind;
using Flags = ArdvexConnectionRuntimeChangePolicy::Flags;
using Outcome = ArdvexConnectionRuntimeChangeOutcome;

// The widest update needed wins. A buffer change alone touches only buffers, a receive switch or
// routing change widens that to receive routes, and a change to transmit, identity or the row's
// own switch makes it full. Activation needs an enabled row as well as a reason: the row or its
// transmit side just switched on, or a new identity. The receive switch alone is no such reason.
TEST(ArdvexConnectionRuntimeChangePolicyTest, Outcome) {
  struct Case {
    const char* name;
    // Rows name just the flags they set and leave the others at their defaults, so a row without
    // isEnabled stands for a disabled connection. C++20 requires these names in the order Flags
    // declares them.
    Flags flags;
    Outcome expected;  // routeUpdate, sendControlMessages, syncRuntimeFilters, activateEndpoint, shouldAudit
  } cases[] = {
      {"no flag set", {}, {Kind::none, false, false, false, false}},
      {"no change on an enabled row", {.isEnabled = true, .isReceiveEnabled = true, .isTransmitEnabled = true},
       {Kind::none, false, false, false, false}},
      {"receive buffer only", {.receiveBufferChanged = true, .isEnabled = true},
       {Kind::receiveBuffersOnly, false, false, false, true}},
      {"transmit bit rate only", {.transmitBitRateChanged = true, .isEnabled = true, .isTransmitEnabled = true},
       {Kind::full, true, false, false, true}},
      {"transmit mode only", {.transmitModeChanged = true}, {Kind::full, true, false, false, true}},
      {"transmit latency only", {.transmitLatencyChanged = true}, {Kind::full, true, false, false, true}},
      {"receive and identity", {.receiveEnabledChanged = true, .peerIdentityChanged = true, .isEnabled = true},
       {Kind::full, true, true, true, true}},
      {"receive switch", {.receiveEnabledChanged = true, .receiveBufferChanged = true, .isEnabled = true},
       {Kind::receiveRoutesOnly, false, true, false, true}},
      {"receive routing counts like the receive switch for the kind only", {.receiveRoutingChanged = true},
       {Kind::receiveRoutesOnly, false, false, false, true}},
      {"switched off", {.enabledChanged = true, .isEnabled = false}, {Kind::full, true, true, false, true}},
      {"switched on", {.enabledChanged = true, .isEnabled = true}, {Kind::full, true, true, true, true}},
      {"transmit switched on", {.transmitEnabledChanged = true, .isEnabled = true, .isTransmitEnabled = true},
       {Kind::full, true, true, true, true}},
      {"transmit switched off", {.transmitEnabledChanged = true, .isEnabled = true, .isTransmitEnabled = false},
       {Kind::full, true, true, false, true}},
      {"transmit switched on while the row is off", {.transmitEnabledChanged = true, .isTransmitEnabled = true},
       {Kind::full, true, true, false, true}},
      {"identity on a disabled row", {.peerIdentityChanged = true}, {Kind::full, true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = ArdvexConnectionRuntimeChangePolicy::outcome(c.flags);
    // The fields are compared one by one first so that a failure names the wrong decision; the
    // whole comparison at the end also exercises the type's own equality.
    EXPECT_EQ(got.routeUpdate, c.expected.routeUpdate);
    EXPECT_EQ(got.sendControlMessages, c.expected.sendControlMessages);
    EXPECT_EQ(got.syncRuntimeFilters, c.expected.syncRuntimeFilters);
    EXPECT_EQ(got.activateEndpoint, c.expected.activateEndpoint);
    EXPECT_EQ(got.shouldAudit, c.expected.shouldAudit);
    EXPECT_EQ(got, c.expected);
  }
}

// The texts are hyphenated and differ from the enumerator names, so a text built from the name
// would not parse back.
TEST(ArdvexConnectionRuntimeChangePolicyTest, RouteUpdateKindRawTexts) {
  struct Case {
    Kind kind;
    const char* raw;
  } cases[] = {{Kind::none, "none"},
               {Kind::receiveBuffersOnly, "receive-buffers-only"},
               {Kind::receiveRoutesOnly, "receive-routes-only"},
               {Kind::full, "full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.kind), c.raw);
    EXPECT_EQ(connectionRouteUpdateKindFromRawValue(c.raw), c.kind);
  }
  // Near misses, including the enumerator's own spelling and a leading blank, must give an empty
  // result rather than Kind::none, which is a valid value in its own right.
  for (const char* bad : {"", "Full", "receiveRoutesOnly", "receive_routes_only", " none"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(connectionRouteUpdateKindFromRawValue(bad));
  }
}

}  // namespace
}  // namespace ardvex
