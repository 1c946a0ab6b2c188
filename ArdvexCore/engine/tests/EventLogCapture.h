/*
 * Cuts out the text the shared log gained while a callable ran, and counts a phrase in it.
 */
#pragma once

#include <cstddef>
#include <string>

#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::engine {

// Lines the event log gained while `body` ran.
template <class Body>
std::string loggedDuring(Body&& body) {
  FileLogger::shared().flush();
  const std::string before = FileLogger::shared().contents();
  body();
  FileLogger::shared().flush();
  const std::string after = FileLogger::shared().contents();
  // A log that shrank meanwhile is returned whole, since substr throws when its start lies past
  // the end.
  return after.size() >= before.size() ? after.substr(before.size()) : after;
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace ardvex::engine
