#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace ardvex::platform {
class TimeZone;
}

namespace ardvex::app {

// Names and reads of the files the application writes for the user:
// configuration exports and backups, diagnostics. Pure apart from the read.
namespace LifecycleFiles {

inline constexpr std::string_view kConfigurationExtension = "ardvex";
inline constexpr size_t kImportSizeLimit = size_t(16) << 20;

// "yyyyMMdd-HHmmss" of `when` in `zone`, ASCII digits whatever the locale.
std::string fileNameTimestamp(std::time_t when, const platform::TimeZone& zone);
// "Ardvex-Config-<timestamp>.ardvex".
std::string configurationFileName(std::time_t when, const platform::TimeZone& zone);
// "Ardvex-Diagnostics-<timestamp>.txt".
std::string diagnosticsFileName(std::time_t when, const platform::TimeZone& zone);

// A path ending in .ardvex or .json (any letter case) as it is; any other
// with ".ardvex" appended (backup -> backup.ardvex, backup.txt ->
// backup.txt.ardvex).
std::filesystem::path withConfigurationExtension(const std::filesystem::path& path);

// "2024-01-02T03:04:05Z".
std::string iso8601(std::time_t when);

// A whole file to import. Opened without blocking (a FIFO or a device
// must not hang the interface) and checked on the open descriptor: only a
// regular file of at most kImportSizeLimit bytes. The error text otherwise.
std::variant<std::vector<uint8_t>, std::string> readImportFile(const std::filesystem::path& path);

}  // namespace LifecycleFiles
}  // namespace ardvex::app
