#pragma once

#include <cstddef>
#include <string_view>

namespace ardvex::app {

// Texts compared as Unicode text: canonically equivalent spellings ("é" as one
// character or as e and a combining accent) are equal. Equal bytes answer
// without composing.
bool canonicallyEqual(std::string_view a, std::string_view b);
// A hash that agrees with canonicallyEqual.
size_t canonicalHash(std::string_view text);

}  // namespace ardvex::app
