/*
 * Checks how two versions of a connection row are compared to find what an edit really changed.
 * connectionEditChanges sorts differences into endpoint and credential changes,
 * connectionRuntimeChangeFlags takes that result with both rows, and connectionChangeNames turns
 * the flags into a list of names. Each step needs the one before it, computed from the same pair
 * of rows.
 */
#include "ArdvexApp/state/model/ConnectionEditChanges.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

// Texts are built, not assigned from literals: g++ 12 at -O3 warns falsely
// (-Wrestrict) about those assignments here.
TEST(ConnectionEditChangesTest, WhatCountsAsAnEndpointOrCredentialChange) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each edit gets its
    // row as an argument.
    void (*edit)(ArdvexConnection&);
    bool endpoint;
    bool credentials;
  };
  const Case cases[] = {
      {"nothing", [](ArdvexConnection&) {}, false, false},
      {"name in other letters and blanks", [](ArdvexConnection& r) { r.name = std::string(" STUDIO\n"); }, false, false},
      {"another name", [](ArdvexConnection& r) { r.name = std::string("Stage"); }, true, false},
      {"host in other letters", [](ArdvexConnection& r) { r.host = std::string("Studio.Example"); }, false, false},
      {"host written with a port", [](ArdvexConnection& r) { r.host = std::string("studio.example:40000"); }, false, false},
      {"another host", [](ArdvexConnection& r) { r.host = std::string("stage.example"); }, true, false},
      {"default port written out", [](ArdvexConnection& r) { r.port = std::string(" 32102 "); }, false, false},
      {"another port", [](ArdvexConnection& r) { r.port = std::string("40000"); }, true, false},
      {"name matching switched", [](ArdvexConnection& r) { r.udpMatchEnabled = true; }, true, false},
      {"password in other letters", [](ArdvexConnection& r) { r.password = std::string(" PASS "); }, false, false},
      {"another password", [](ArdvexConnection& r) { r.password = std::string("other"); }, false, true},
      {"encryption", [](ArdvexConnection& r) { r.encryption = true; }, false, true},
  };
  // The port is empty on purpose: " 32102 " must then count as the same port, since that is the
  // default once blanks are removed.
  ArdvexConnection before;
  before.name = std::string("Studio");
  before.host = std::string("studio.example");
  before.port = std::string("");
  before.password = std::string("pass");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits a fresh copy, so no edit carries over into the next case.
    auto after = before;
    c.edit(after);
    auto changes = connectionEditChanges(before, after);
    EXPECT_EQ(changes.endpointOrIdentityChanged, c.endpoint);
    EXPECT_EQ(changes.credentialsChanged, c.credentials);
  }

  // Both rows matching by name: host and port no longer count.
  auto matching = before;
  // Switched on in both rows, because turning it on in only one is itself an endpoint change, as
  // the table shows.
  matching.udpMatchEnabled = true;
  auto moved = matching;
  moved.host = std::string("elsewhere");
  moved.port = std::string("1");
  EXPECT_FALSE(connectionEditChanges(matching, moved).endpointOrIdentityChanged);
}

TEST(ConnectionEditChangesTest, RuntimeFlagsAndTheirNames) {
  ArdvexConnection before;
  before.enabled = false;
  auto after = before;
  after.password = std::string("x");
  // A difference this small must not count as a new buffer setting.
  after.receiveAudioBufferMs = before.receiveAudioBufferMs + 0.00005;  // within tolerance
  after.transmitLatencyMs = 20;
  auto changes = connectionEditChanges(before, after);
  auto flags = connectionRuntimeChangeFlags(before, after, changes);
  // A disabled row's credentials are no identity change.
  EXPECT_FALSE(flags.peerIdentityChanged);
  EXPECT_FALSE(flags.receiveBufferChanged);
  EXPECT_TRUE(flags.transmitLatencyChanged);
  // The password is still listed although the identity flag is off, so the names report more than
  // the flags alone.
  EXPECT_EQ(connectionChangeNames(before, after, flags), (std::vector<std::string_view>{"transmit-latency", "password"}));

  // These edits add to the earlier ones, so the latency and password differences remain. The
  // buffer is now reported because its automatic mode changed, although the milliseconds are still
  // within tolerance. With the row enabled, the credential changes also bring in "identity". The
  // names are compared in a fixed order.
  after.enabled = true;
  after.receiveBufferAutoEnabled = true;
  after.encoderBitRate = EncoderBitRate::kbps64;
  after.encryption = true;
  flags = connectionRuntimeChangeFlags(before, after, connectionEditChanges(before, after));
  EXPECT_EQ(connectionChangeNames(before, after, flags),
            (std::vector<std::string_view>{"enabled", "receive-buffer", "transmit-latency", "transmit-bitrate",
                                           "password", "encryption", "identity"}));
}

}  // namespace
}  // namespace ardvex::app
