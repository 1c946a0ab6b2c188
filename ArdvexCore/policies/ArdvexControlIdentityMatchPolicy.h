#pragma once

#include <optional>

// Whether a stored peer identifier matches the one a peer presents. Pure;
// any thread.
namespace ardvex::ArdvexControlIdentityMatchPolicy {

// True only when an identifier is stored and equals `received`: nothing
// stored never matches, so an unpinned peer is never taken as a known one.
template <class Identifier>
bool matchesIdentifier(const std::optional<Identifier>& stored, const Identifier& received) {
  return stored.has_value() && *stored == received;
}

}  // namespace ardvex::ArdvexControlIdentityMatchPolicy
