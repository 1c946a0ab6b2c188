/*
 * Checks the playout action as a value: equality, the order of its cases and its printed text. One
 * action of each case is compared with all the others, then payloads are changed one number at a
 * time. The simulator tests compare whole lists of these actions, so they depend on this equality.
 */
#include "ArdvexCore/policies/PCMReceivePlayoutAction.h"

#include <sstream>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using Action = PCMReceivePlayoutAction;

TEST(PCMReceivePlayoutActionTest, EqualOnlyInTheSameCaseWithEqualPayloads) {
  const Action all[] = {Action::waitForPrebuffer(2, 3), Action::waitForMissingSequence(11, 12),
                        Action::waitForAssemblyCoverage(12), Action::playFull(12),
                        Action::playPartialLate(12), Action::dropMissingCoverage(12)};
  for (size_t i = 0; i < std::size(all); ++i) {
    SCOPED_TRACE(i);
    // The position in this array must match the variant's index, so reordering the cases breaks
    // this check.
    EXPECT_EQ(all[i].value().index(), i);  // cases in their fixed order
    // Four of the actions carry the same 12, so the case itself has to take part in the
    // comparison.
    for (size_t k = 0; k < std::size(all); ++k) EXPECT_EQ(all[i] == all[k], i == k);
  }
  EXPECT_NE(Action::waitForMissingSequence(11, 12), Action::waitForMissingSequence(11, 13));
  EXPECT_NE(Action::waitForMissingSequence(11, 12), Action::waitForMissingSequence(10, 12));
  EXPECT_NE(Action::waitForPrebuffer(2, 3), Action::waitForPrebuffer(3, 3));
  EXPECT_NE(Action::waitForPrebuffer(2, 3), Action::waitForPrebuffer(2, 4));
  EXPECT_EQ(Action::playFull(0xFFFFFFFF), Action::playFull(0xFFFFFFFF));
  EXPECT_NE(Action::playFull(1), Action::playPartialLate(1));
}

TEST(PCMReceivePlayoutActionTest, Describes) {
  std::ostringstream out;
  out << Action::waitForMissingSequence(11, 12) << "; " << Action::waitForPrebuffer(1, 3) << "; "
      << Action::dropMissingCoverage(4294967295u);
  EXPECT_EQ(out.str(),
            "waitForMissingSequence(expectedSequence: 11, candidateSequence: 12); "
            "waitForPrebuffer(totalPendingBlocks: 1, targetDepth: 3); dropMissingCoverage(sequence: 4294967295)");
}

}  // namespace
}  // namespace ardvex
