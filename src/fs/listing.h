// What listing one file system's free runs came to, shared by the readers of each kind.
#pragma once

#include <cstdint>

// How a listing ended.
enum class FreeState {
    listed,      // every free run was given to the sink
    dirty,       // the file system was not cleanly unmounted: nothing was given
    hibernated,  // a swap area that holds a hibernation image, or an NTFS left
                 //   hibernated by Windows: nothing was given
    bad_map,     // its map of free space fails its own checks: nothing was given
    not_kind,    // no file system of the reader's kind is there
    too_big,     // it reaches past the bytes it may take: nothing was given
    failed,      // a read failed or the sink stopped it: error says why
};

struct FreeListing {
    FreeState state = FreeState::failed;
    int error = 0;            // failed: an error code (an errno value, or the sink's)
    std::uint64_t bytes = 0;  // the bytes in the runs given to the sink
};

// A listing that ended in state, with error (failed), before any run was given.
inline FreeListing listing_of(FreeState state, int error = 0)
{
    FreeListing listing;
    listing.state = state;
    listing.error = error;
    return listing;
}
