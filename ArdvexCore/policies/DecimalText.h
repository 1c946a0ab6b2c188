#pragma once

#include <string>

namespace ardvex {

// The shortest decimal text that reads back as the same double (std::to_chars
// shortest round-trip form), with ".0" appended when that text is a whole
// number: 7.0 -> "7.0", 2.5 -> "2.5", 19.995 -> "19.995". Used wherever a
// message or log line shows a double.
std::string shortestDecimalText(double value);

}  // namespace ardvex
