#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ardvex::platform {

// Files that hold secrets: created private from the first byte, replaced
// whole or not at all.
namespace PrivateFile {

// Writes `bytes` to a new temporary file beside `path`, created with
// O_EXCL and mode 0600 (set explicitly too, whatever the umask), flushes it
// to disk, and renames it over `path`. The file is never readable by others
// at any moment, and `path` holds either the old or the new contents. A
// failed step removes the temporary file. Nothing on success, else the
// system's description of the error.
std::optional<std::string> writeAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Reads a whole file of at most `maxBytes`. Nothing when it is missing,
// unreadable or longer. (Callers check the exact size they expect.)
std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, size_t maxBytes);

// Where a damaged file went: its new path, or why it could not be moved.
struct SetAside {
  std::optional<std::filesystem::path> path;
  std::string error;
};
// Moves a file that could not be used out of the way, beside itself, as
// <stem>-unreadable-<local time yyyyMMdd-HHmmss><extension> ("-2", "-3" …
// added when that name is taken), so that nothing written after it
// replaces it and its owner can look at it or restore it. It keeps its
// mode. Never replaces another file.
SetAside setAside(const std::filesystem::path& path);

}  // namespace PrivateFile
}  // namespace ardvex::platform
