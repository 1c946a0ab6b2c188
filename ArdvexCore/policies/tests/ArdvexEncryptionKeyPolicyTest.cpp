/*
 * Two encryption rules are checked by complete truth tables: the key source over all eight flag
 * combinations, and the handshake mismatch over all four pairs.
 */
#include "ArdvexCore/policies/ArdvexEncryptionKeyPolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ArdvexEncryptionKeyPolicyTest, KeySource) {
  using Source = ArdvexEncryptionKeySource;
  struct Case {
    bool enabled, hasPassword, hasEphemeral;
    // The password wins when both keys are present. Enabled without either key still gives none,
    // so none does not by itself mean that encryption is switched off.
    Source expected;
  } cases[] = {
      {false, false, false, Source::none},    {false, true, true, Source::none},
      {false, true, false, Source::none},     {false, false, true, Source::none},
      {true, false, false, Source::none},     {true, true, true, Source::password},
      {true, true, false, Source::password},  {true, false, true, Source::ephemeral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.hasPassword << c.hasEphemeral);
    EXPECT_EQ(ArdvexEncryptionKeyPolicy::keySource(c.enabled, c.hasPassword, c.hasEphemeral), c.expected);
  }
}

TEST(ArdvexEncryptionKeyPolicyTest, HandshakeMismatchWhenExactlyOneSideEncrypts) {
  struct Case {
    bool local, peer, expected;
  } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local << c.peer);
    // In effect an exclusive or. No key is passed in, so two encrypting sides are no mismatch here
    // even if their keys differ.
    EXPECT_EQ(ArdvexEncryptionHandshakePolicy::isMismatch(c.local, c.peer), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
