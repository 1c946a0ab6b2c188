/*
 * Status texts are sorted into configuration errors and everything else, such as waiting, timing
 * out or being connected.
 */
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ArdvexLinkHealthWarningTest, IsConfigurationError) {
  struct Case {
    // A status starting with "waiting", in either case, is false even with "password" or
    // "endpoint" in it, words that also occur in rows that are true.
    const char* status;
    bool expected;
  } cases[] = {
      {"Waiting for password", false},
      {"WAITING: check the endpoint", false},
      {"Wrong PASSWORD", true},
      {"Decryption failed", true},
      {"Encryption mismatch", true},
      {"Connection name does not match", true},
      {"Unknown Ardvex Name", true},
      {"Bad endpoint", true},
      {"Timed out", false},
      {"Connected", false},
      {"", false},
      {"connectionname", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ArdvexLinkHealthWarning::isConfigurationError(c.status), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
