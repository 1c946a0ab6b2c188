/*
 * Switches start at login on and off by writing or deleting one desktop entry, and reads that
 * entry back to report its state. No state is cached: status() goes to the disk on each call, so
 * edits made by other programs show up. Writing passes the program path through execValue();
 * reading runs the file through desktopEntryKeys(), then execProgram(), then programExists().
 * execValue() and execProgram() are inverses and must change together. Registering and
 * unregistering return an error text on failure and nothing on success.
 */
#include "platform/session/LoginItem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/host/PrivateFile.h"

namespace ardvex::platform {
namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

// '\r' counts as blank so that a file with CRLF line ends still matches "[Desktop Entry]" exactly.
std::string trimmed(std::string text) {
  const char* blanks = " \t\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The keys of the [Desktop Entry] group, values as written.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header turns collecting off, so an Exec under a later group is not taken
      // for the entry's own.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    auto equals = line.find('=');
    if (!inEntry || equals == std::string::npos) continue;
    // The split is at the first '=', so "Exec=a=b" gives "a=b". emplace keeps the first value when
    // a key is repeated.
    keys.emplace(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
  }
  return keys;
}

// The key file's string escapes undone (\s \n \t \r \\).
std::optional<std::string> unescapeString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // Steps onto the character after the backslash; a value that ends in a lone backslash is
    // malformed.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool isExecutableFile(const std::string& path) {
  // Folders commonly carry the execute bit too, so access() alone would accept them. stat()
  // follows links, so a link to a program counts.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on PATH, as the desktop does.
bool programExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutableFile(program);
  const char* path = ::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && isExecutableFile(folder + "/" + program)) return true;
  }
  return false;
}

// Makes the missing folders of `folder`, each 0700; the existing ones are
// left as they are.
std::optional<std::string> makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // mkdir makes one level at a time, hence the walk from the root down. EEXIST is the normal
    // answer for levels already there.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path configHome, std::string program)
    : file_(std::move(configHome) / "autostart" / "ardvex.desktop"), program_(std::move(program)) {}

std::optional<std::filesystem::path> LoginItem::configHome(const std::optional<std::string>& xdgConfigHome,
                                                           const std::optional<std::string>& home) {
  if (xdgConfigHome && !xdgConfigHome->empty() && (*xdgConfigHome)[0] == '/') return *xdgConfigHome;
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

// Two passes, and their order matters: quoting for the Exec line first, the key file's escape
// last, because a reader undoes the key file's escape first. The path /opt/a$b% becomes
// "/opt/a\$b%%" and then "/opt/a\\$b%%"; a single backslash in a path ends up as four.
std::string LoginItem::execValue(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::optional<std::string> LoginItem::execProgram(const std::string& value) {
  auto text = unescapeString(value);
  if (!text || text->empty()) return std::nullopt;
  std::string program;
  size_t i = 0;
  if ((*text)[0] == '"') {
    // The loop has no end condition of its own: it stops at the closing quote or returns when the
    // text runs out. Arguments after that quote are ignored.
    for (i = 1;; ++i) {
      if (i == text->size()) return std::nullopt;  // no closing quote
      char c = (*text)[i];
      if (c == '"') break;
      if (c == '\\') {
        if (++i == text->size()) return std::nullopt;
        c = (*text)[i];
        if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
      }
      program += c;
    }
  } else {
    // Without a space, end is npos and substr takes the whole text.
    auto end = text->find(' ');
    program = text->substr(0, end);
  }
  // Field codes: a doubled '%' is one; a single one names a field, which a
  // program path never holds.
  std::string unpercent;
  for (size_t k = 0; k < program.size(); ++k) {
    if (program[k] == '%') {
      if (k + 1 == program.size() || program[k + 1] != '%') return std::nullopt;
      ++k;
    }
    unpercent += program[k];
  }
  if (unpercent.empty()) return std::nullopt;
  return unpercent;
}

ServiceStatus LoginItem::status() const {
  auto bytes = PrivateFile::read(file_, kMaxEntryBytes);
  // A file that is there but cannot be read says nothing either way.
  if (!bytes) return ::access(file_.c_str(), F_OK) == 0 ? ServiceStatus::other : ServiceStatus::notRegistered;
  auto keys = desktopEntryKeys(std::string(bytes->begin(), bytes->end()));
  // operator[] yields an empty string for an absent key, which matches neither value. This test
  // precedes the Exec check, so a switched-off entry whose program is gone is still notRegistered.
  if (keys["Hidden"] == "true" || keys["X-GNOME-Autostart-enabled"] == "false") return ServiceStatus::notRegistered;
  auto program = keys.contains("Exec") ? execProgram(keys["Exec"]) : std::nullopt;
  if (!program || !programExists(*program)) return ServiceStatus::notFound;
  return ServiceStatus::enabled;
}

std::optional<std::string> LoginItem::registerService() {
  if (auto failure = makeFolders(file_.parent_path())) return failure;
  // execValue() turns a line break in the path into a visible escape, so the path cannot add a
  // line to the entry.
  std::string text = "[Desktop Entry]\nType=Application\nName=Ardvex\nExec=" + execValue(program_) + "\n";
  return PrivateFile::writeAtomically(file_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> LoginItem::unregisterService() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace ardvex::platform
