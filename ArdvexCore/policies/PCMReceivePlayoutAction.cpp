/*
 * Writes an action as its case name and payload by visiting the variant with one overload per
 * case.
 */
#include "ArdvexCore/policies/PCMReceivePlayoutAction.h"

#include <ostream>

namespace ardvex {

std::ostream& operator<<(std::ostream& out, const PCMReceivePlayoutAction& action) {
  using A = PCMReceivePlayoutAction;
  // There is no catch-all overload, so a case added to the variant fails to compile here until it
  // has its own text.
  struct Printer {
    // Held by reference because streams cannot be copied; the printer lives only for the visit.
    std::ostream& out;
    void operator()(const A::WaitForPrebuffer& a) const {
      out << "waitForPrebuffer(totalPendingBlocks: " << a.totalPendingBlocks << ", targetDepth: " << a.targetDepth
          << ")";
    }
    void operator()(const A::WaitForMissingSequence& a) const {
      out << "waitForMissingSequence(expectedSequence: " << a.expectedSequence
          << ", candidateSequence: " << a.candidateSequence << ")";
    }
    void operator()(const A::WaitForAssemblyCoverage& a) const {
      out << "waitForAssemblyCoverage(candidateSequence: " << a.candidateSequence << ")";
    }
    void operator()(const A::PlayFull& a) const { out << "playFull(sequence: " << a.sequence << ")"; }
    void operator()(const A::PlayPartialLate& a) const { out << "playPartialLate(sequence: " << a.sequence << ")"; }
    void operator()(const A::DropMissingCoverage& a) const {
      out << "dropMissingCoverage(sequence: " << a.sequence << ")";
    }
  };
  std::visit(Printer{out}, action.value());
  // Handing the stream back lets further output chain on.
  return out;
}

}  // namespace ardvex
