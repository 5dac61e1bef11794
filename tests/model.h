// The answer stated as plainly as possible, to check the scan against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

// First sector of the trailing empty run of the window w (n bytes) in sectors of size bytes,
// a partial last sector included, or NO_RUN: the sector just past the last byte that differs
// from pad, unless that is past the last sector.
inline std::uint64_t model_result(const unsigned char* w, std::size_t n, std::uint64_t size, unsigned char pad = 0)
{
    std::uint64_t sectors = (n + size - 1) / size;
    std::uint64_t data_end = n;
    while (data_end > 0 && w[data_end - 1] == pad)
        --data_end;
    std::uint64_t k = (data_end + size - 1) / size;
    return k < sectors ? k : NO_RUN;
}
