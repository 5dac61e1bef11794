// Number and duration formatting for the console.
#pragma once

#include <cstddef>

// Writes value, rounded to a whole number, with comma thousands separators into out
// (size bytes, terminated). Text that does not fit is cut at size - 1.
void format_commas(char* out, std::size_t size, double value);

// Writes seconds as "%02d:%02d:%02d" (hours not limited to two digits), fractions dropped,
// into out (size bytes, terminated); returns the length of the full text.
int print_time(double seconds, char* out, std::size_t size);
