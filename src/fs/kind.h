// What the file systems' seam speaks in: a kind of file system, one found (its size, whether it is
// at rest), where its bytes are read from, a shrink asked of its tools, and the entry of a kind in
// the table of kinds (fs.h). What a listing of free runs came to is listing.h's.
#pragma once

#include <cstdint>

#include "errors.h"
#include "fs/free.h"
#include "fs/listing.h"

// File systems known by their boot sector or superblock.
// swap: a Linux swap area (or a hibernation image in one), known only to the free-space step.
enum class FsKind { none, fat12, fat16, fat32, exfat, ntfs, ext2, ext3, ext4, iso9660, swap };

// A file system's kind and its own size in bytes (kind none: not one known).
struct FileSystem {
    FsKind kind = FsKind::none;
    std::uint64_t bytes = 0;
    std::uint64_t unit = 0;  // bytes of the units its size counts in (ext: its block size)
    bool clean = true;       // its first bytes say it was put to rest (unmounted cleanly, no
                             //   journal to recover); true where they can't tell
};

// Where the bytes of one file system are read from, by the kind that lists its free runs.
struct FsSource {
    const char* path = nullptr;  // a file or device that holds it, for the kinds read through a
    std::uint64_t offset = 0;    //   library, and its first byte there (path nullptr: none, and
                                 //   those kinds list nothing: failed with ENOSYS)
    FsBytes bytes;               // its bytes through a read callback; bytes.size: what it may take
    bool checked = false;        // its own checker has just checked it: clean whatever it says
};

// A shrink asked of a kind's tools: the file system alone in a file.
struct FsShrink {
    const char* path = nullptr;   // the file, by a name its tools open (a child's path)
    const char* words = nullptr;  // how the lines name it: "ext4 file system in partition 2"
    const char* owned = nullptr;  // how the refusals name it: "partition 2's NTFS file system",
                                  //   "the NTFS file system" without a table
    std::uint64_t unit = 0;       // bytes of the units its sizes count in (FileSystem's unit)
    FsBytes bytes;                // its bytes in the file, for a kind that reads them itself
    bool step_lines = false;      // print a line naming each long step as it starts
};

// A kind of file system in the table of kinds: the calls it offers, nullptr for those it lacks.
struct FsType {
    FsKind kinds[4];  // the kinds it recognises, ended by none
    // The file system of this type whose first len bytes are at p; kind none when not one.
    FileSystem (*recognise)(const unsigned char* p, std::uint64_t len);
    // Gives the free runs of the file system at source to sink, offsets from its first byte,
    // ascending and merged; the listing says how it ended (failed with ENOSYS: this build does
    // not read the kind).
    FreeListing (*free_runs)(const FsSource& source, FreeRunSink sink, void* context);
    // Checks the file system of job (mending what it can) and gives its smallest size, in its
    // units, into *smallest. Returns Exit::ok, or Exit::failed (or Exit::stopped) after
    // reporting why.
    Exit (*shrink_min)(const FsShrink& job, std::uint64_t* smallest);
    // Shrinks the file system of job to units of its units, or to as much of that as its tools
    // take; the bytes it takes afterwards into *bytes. Returns as shrink_min.
    Exit (*shrink_to)(const FsShrink& job, std::uint64_t units, std::uint64_t* bytes);
};
