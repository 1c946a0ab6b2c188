#pragma once

#include <string>

namespace ardvex::devices {

// Keeps the machine from idling into sleep while audio runs: a logind
// "idle" inhibitor lock taken on the system bus. The lock lasts as long as
// its descriptor is open, so the descriptor is the activity's token. Without
// a system bus or logind the token is empty (-1) and nothing is held.
//
// Not for realtime threads: taking the lock is a bus round trip.
class ProcessActivity {
 public:
  // Asks logind for Inhibit("idle", who, why, "block"); -1 when refused or
  // unreachable.
  static int inhibitIdle(const std::string& who, const std::string& why);
  // Gives the lock back (closes the descriptor); -1 does nothing.
  static void endInhibit(int descriptor);
};

}  // namespace ardvex::devices
