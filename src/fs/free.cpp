// Free runs merged as they come, for the readers of each kind of file system.
#include "fs/free.h"

#include <cerrno>

int run_flush(RunMerge& merge)
{
    if (merge.begin == merge.end)
        return 0;
    const std::uint64_t begin = merge.begin, end = merge.end;
    // The pending run is emptied before the sink is called, so a run the sink refuses is not
    // offered again, and bytes leaves it out.
    merge.begin = merge.end = 0;
    if (int err = merge.sink(merge.context, begin, end); err != 0)
        return err;
    merge.bytes += end - begin;
    return 0;
}

int run_add(RunMerge& merge, std::uint64_t begin, std::uint64_t end)
{
    if (begin >= end)
        return 0;
    // Touching counts as overlapping: with [0, 4096) pending, [4096, 8192) only moves the end, and
    // the sink later gets [0, 8192).
    if (merge.begin != merge.end && begin <= merge.end) {
        if (end > merge.end)
            merge.end = end;
        return 0;
    }
    if (int err = run_flush(merge); err != 0)
        return err;
    merge.begin = begin;
    merge.end = end;
    return 0;
}

int read_boot_sector(const FsBytes& fs, unsigned char* s)
{
    return fs.size < 512 ? ENOENT : fs.read(fs.context, 0, s, 512);
}
