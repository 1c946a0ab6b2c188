#pragma once

#include <string>

namespace ardvex {

// The shortest decimal text that reads back as the same double, with ".0"
// appended to whole numbers: 7.0 -> "7.0", 2.5 -> "2.5", 100000.0 ->
// "100000.0", 19.995 -> "19.995". Magnitudes from 1e-4 up to 2^53 are written
// in plain notation; smaller and larger ones, whose plain form would run to
// many zeros, in exponent form ("1e-05", "1e+16"). Used wherever a message or
// log line shows a double.
std::string shortestDecimalText(double value);

}  // namespace ardvex
