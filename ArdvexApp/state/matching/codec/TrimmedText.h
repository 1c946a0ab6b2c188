#pragma once

#include <string>
#include <string_view>

namespace ardvex::app {

// `text` without the white space and newlines (ASCII) at both ends: names,
// addresses and URLs as the matching and port-check texts use them. Pure.
std::string trimmedText(std::string_view text);

}  // namespace ardvex::app
