// format_commas and print_time: numbers and durations as the console shows them.
#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

void format_commas(char* out, std::size_t size, double value)
{
    if (size == 0)
        return;
    char plain[400];  // %.0f of any finite double fits
    if (!std::isfinite(value))
        value = 0.0;
    int len = std::snprintf(plain, sizeof plain, "%.0f", value);
    if (len < 0)
        len = 0;

    // Digits and separators are laid out in a second buffer, then copied as far as out allows.
    char grouped[sizeof plain + sizeof plain / 3];
    int sign = plain[0] == '-' ? 1 : 0;
    int digits = len - sign;
    int lead = digits % 3 == 0 ? 3 : digits % 3;
    int o = 0;
    for (int i = 0; i < len; ++i) {
        int d = i - sign;  // index among the digits
        if (d > 0 && d >= lead && (d - lead) % 3 == 0)
            grouped[o++] = ',';
        grouped[o++] = plain[i];
    }
    std::size_t n = static_cast<std::size_t>(o) < size ? static_cast<std::size_t>(o) : size - 1;
    std::memcpy(out, grouped, n);
    out[n] = '\0';
}

int print_time(double seconds, char* out, std::size_t size)
{
    // Keeps hours * 3600 within 32 bits; not a number reads as 0.
    constexpr double limit = 2147483647.0;
    if (!(seconds == seconds))
        seconds = 0.0;
    if (seconds > limit)
        seconds = limit;
    if (seconds < -limit)
        seconds = -limit;

    int hours = static_cast<int>(seconds / 3600.0);
    double rest = seconds - hours * 3600;
    int minutes = static_cast<int>(rest / 60.0);
    rest = rest - minutes * 60;
    int secs = static_cast<int>(rest);
    return std::snprintf(out, size, "%02d:%02d:%02d", hours, minutes, secs);
}
