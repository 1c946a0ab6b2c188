#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace ardvex::platform {

// The application's own folder for persistent data: "Ardvex" inside the
// user's data directory ($XDG_DATA_HOME, else ~/.local/share, per the XDG
// Base Directory convention). Any thread.
namespace ArdvexAppSupport {

// Reads an environment variable; nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The user's data directory, created (with missing parents, mode 0700) when
// it does not exist. XDG_DATA_HOME counts only when it is an absolute path;
// HOME falls back to the password database. Nothing when no directory can be
// found or created.
std::optional<std::filesystem::path> userDataDirectory(const EnvironmentReader& environment);

// userDataDirectory()/"Ardvex". The folder is created with mode 0700 when
// nothing exists there; an existing one keeps its mode. A failure to create
// it is not reported here: reads and writes in it then fail on their own.
std::optional<std::filesystem::path> directoryURL(const EnvironmentReader& environment);
// The same, reading the process environment.
std::optional<std::filesystem::path> directoryURL();

// The folder of the user's settings: "Ardvex" inside $XDG_CONFIG_HOME when
// that is an absolute path, else inside ~/.config. Not created here (the
// settings store makes it, 0700). Nothing without a home directory.
std::optional<std::filesystem::path> settingsDirectory(const EnvironmentReader& environment);

// The site's configuration folders: "Ardvex" inside each absolute entry of
// $XDG_CONFIG_DIRS (colon-separated, most important first), or inside
// /etc/xdg when it names none. Nothing is created or checked here.
std::vector<std::filesystem::path> siteSettingsDirectories(const EnvironmentReader& environment);

// Reads the process environment.
EnvironmentReader processEnvironmentReader();

// Creates `path` and its missing parents, each with exactly `mode` whatever
// the umask; existing folders are left as they are. False when a created
// folder's mode cannot be set or the folder does not exist afterwards.
bool createDirectories(const std::filesystem::path& path, unsigned mode);

}  // namespace ArdvexAppSupport
}  // namespace ardvex::platform
