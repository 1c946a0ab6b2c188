#pragma once

#include <string>

namespace ardvex {

// The shortest decimal text that reads back as the same double, always in
// plain notation, with ".0" appended to whole numbers: 7.0 -> "7.0", 2.5 ->
// "2.5", 100000.0 -> "100000.0", 19.995 -> "19.995", 1e-05 -> "0.00001",
// 1e20 -> "100000000000000000000.0". Never exponent form: the texts are read
// by people, in messages and log lines, where "1e-05 ms" is no way to write a
// latency. Infinities and NaN give "inf", "-inf" and "nan". Used wherever a
// message or log line shows a double.
std::string shortestDecimalText(double value);

}  // namespace ardvex
