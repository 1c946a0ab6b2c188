/*
 * Finds the machine's identifier by trying a list of files in order and returning the first usable
 * first line. The text is only trimmed, not checked for being hex digits or of a given length.
 */
#include "platform/host/HardwareIdentity.h"

#include <fstream>
#include <utility>

namespace ardvex::platform {
namespace {

// A machine ID is 32 hex digits; anything far longer is not one.
constexpr std::streamsize kMaxLineBytes = 256;

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::optional<std::string> firstLine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line(static_cast<size_t>(kMaxLineBytes), '\0');
  in.read(line.data(), kMaxLineBytes);
  // A file shorter than the buffer puts the stream in a failed state although its bytes were read,
  // so gcount decides how much is valid.
  line.resize(static_cast<size_t>(in.gcount()));
  if (size_t newline = line.find('\n'); newline != std::string::npos) line.resize(newline);
  size_t begin = 0;
  while (begin < line.size() && isAsciiSpace(line[begin])) ++begin;
  size_t end = line.size();
  while (end > begin && isAsciiSpace(line[end - 1])) --end;
  // A blank first line counts as no identifier, even if text follows on later lines, and
  // hardwareUUID then moves on to the next candidate.
  if (begin == end) return std::nullopt;
  return line.substr(begin, end - begin);
}

}  // namespace

MachineIdFile::MachineIdFile() : MachineIdFile({"/etc/machine-id", "/var/lib/dbus/machine-id"}) {}

MachineIdFile::MachineIdFile(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

std::optional<std::string> MachineIdFile::hardwareUUID() const {
  for (const std::filesystem::path& path : candidates_) {
    if (std::optional<std::string> id = firstLine(path)) return id;
  }
  return std::nullopt;
}

}  // namespace ardvex::platform
