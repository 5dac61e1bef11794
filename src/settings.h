// Run settings shared by the front end and the scanner, and the block buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes read from the image per block.
constexpr std::size_t BLOCK_BYTES = 524288;

// Sector number that means "no trailing run of zero sectors".
constexpr std::uint64_t NO_RUN = UINT64_MAX;

// Everything the command line decides for one run.
struct Settings {
    std::int32_t sector_size = 0;  // bytes per sector; 0 until given, positive when the scan runs
    std::int64_t cropstart = 0;    // first sector of the window; 0 is the image's start
    std::int64_t cropend = 0;      // sector at which the window ends (exclusive); 0 is the image's end
    bool noprogress = false;       // no live progress line, one summary line at the end instead
    bool fullscan = false;         // read every byte, never skip the holes of a sparse file
    unsigned char pad = 0;         // value of the bytes of empty space (erased flash: 0xFF)
    bool gpt = false;              // a GPT backup table at the end counts as empty space
    bool tailfirst = false;        // read files and devices from the end; stop at the last data
    bool cut = false;              // shorten the image file after its data and partitions (sets gpt)
    const char* out = nullptr;     // -out: the new file that gets the image, cut after its data (sets gpt)
    bool minimize = false;         // -minimize: shrink the copy's last ext2/3/4 or NTFS file system (with -out)
    bool zerofree = false;         // -zerofree: leave the free space of the copy's file systems out,
                                   //   as it reads as zeros (with -out; -minimize sets it)
    std::int64_t keepfree_mib = 32;  // -keepfree: MiB left free in it beyond its smallest size
    int level = -1;                // -level: the compressed copy's level; -1 the format's default
    bool level_given = false;      // -level was given
    std::FILE* resultfile = nullptr;  // where the result number goes, or none
};

// True when the run cuts after the data: the image itself (-cut) or its copy (-out).
inline bool cutting(const Settings& settings)
{
    return settings.cut || settings.out != nullptr;
}

// True when the window is not the whole image: a -begincrop other than 0 or an -endcrop.
inline bool windowed(const Settings& settings)
{
    return settings.cropstart != 0 || settings.cropend != 0;
}

// The one block buffer, for the whole run.
extern unsigned char buffer[BLOCK_BYTES];
