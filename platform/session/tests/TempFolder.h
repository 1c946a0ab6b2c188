#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ardvex::platform::test {

// A fresh folder under /tmp, removed with everything in it; empty `path`
// when it could not be made.
struct TempFolder {
  TempFolder() {
    std::string pattern = "/tmp/ardvex-session-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path path;
};

}  // namespace ardvex::platform::test
