#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ardvex::app {

// Texts that come from an internet service ("error" members, error
// bodies) as this side shows them: one line without controls, bidirectional
// controls or separators (peerTextWithoutUnsafeCharacters: line breaks and
// tabs become spaces) and bounded. Pure; any thread.
struct ServiceText {
  static constexpr size_t kMaxReasonCharacters = 200;
  static constexpr size_t kMaxBodyBytes = 512;

  // A row's status reason: at most 200 characters.
  static std::string reason(std::string_view text);
  // A body inside an error description: at most 512 bytes (never cutting
  // a character), then "…" when it was cut.
  static std::string body(std::string_view text);
  static std::string oneLine(std::string_view text);
};

}  // namespace ardvex::app
