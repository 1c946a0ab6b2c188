/*
 * Resolves the running program's path from the kernel's link and handles the mark the link gets
 * once the file is unlinked.
 */
#include "platform/session/ProgramPath.h"

#include <unistd.h>

#include <array>
#include <string_view>

namespace ardvex::platform {

std::string programPathFromLink(const std::string& linkText) {
  constexpr std::string_view deleted = " (deleted)";
  if (linkText.size() > deleted.size() && linkText.ends_with(deleted)) {
    std::string replaced = linkText.substr(0, linkText.size() - deleted.size());
    if (::access(replaced.c_str(), F_OK) == 0) return replaced;
  }
  return linkText;
}

std::string currentProgramPath() {
  std::array<char, 4096> buffer{};
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts long text without an error, so a full 4096-byte result
  // counts as unreadable.
  if (length <= 0 || size_t(length) >= buffer.size()) return {};
  return programPathFromLink(std::string(buffer.data(), size_t(length)));
}

}  // namespace ardvex::platform
