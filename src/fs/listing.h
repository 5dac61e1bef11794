// What listing the free space of one file system came to, for the readers of each kind.
#pragma once

#include <cstdint>

enum class FreeState { listed, dirty, hibernated, bad_map, not_kind, too_big, failed };
struct FreeListing { FreeState state = FreeState::failed; int error = 0; std::uint64_t bytes = 0; };
