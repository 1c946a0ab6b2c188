#pragma once

#include <string>

namespace ardvex::platform {

// The file this process runs, for starting it again: /proc/self/exe
// resolved. A package upgrade that replaced the file leaves the link reading
// "<path> (deleted)"; when <path> exists again that is the new version, and
// it is the one to start. Empty when the link cannot be read.
std::string currentProgramPath();

// The rule above applied to a link's text.
std::string programPathFromLink(const std::string& linkText);

}  // namespace ardvex::platform
