// NTFS: the free clusters of a volume from its $Bitmap (read with libntfs-3g, on Linux only, through
// read-only device operations over the file system's bytes), whether it is at rest, and the pieces
// of its shrink by ntfsresize. The parts that decide (the boot sector, the bitmap's runs, the
// hibernation mark, ntfsresize's words and sizes) are free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/free.h"
#include "fs/kind.h"
#include "fs/listing.h"
#include "platform.h"

// True when this build reads NTFS volumes (with libntfs-3g); false on Windows, where
// ntfs_free_runs lists nothing and fails with ENOSYS.
bool ntfs_reader_built();

// Lists the free clusters of the NTFS file system whose bytes fs reads, only reading, to sink:
// offsets from its first byte, ascending and merged, from the bitmap that $Bitmap holds (a clear
// bit: a free cluster). Nothing is given before the volume is known to be at rest and its whole
// bitmap has been read; else it says why (the first two from the boot sector alone):
// - not_kind: no NTFS boot sector at byte 0;
// - too_big: its sectors and the backup boot sector after them reach past fs.size;
// - hibernated: the root holds a hiberfil.sys whose first 4 bytes are "hibr" or "HIBR";
// - dirty: $Volume's flags say VOLUME_IS_DIRTY, or $LogFile holds changes not yet applied;
// - bad_map: its metadata does not read as valid, or $Bitmap holds fewer bits than clusters;
// - failed: a read of fs or the sink failed (error says why; the runs given before stand).
FreeListing ntfs_free_runs(const FsBytes& fs, FreeRunSink sink, void* context);

// As ntfs_free_runs, for the file system that ntfsresize has just shrunk: it marks the volume
// dirty so that Windows checks it at its next start, so the dirty flag is no reason to refuse.
FreeListing ntfs_resized_free_runs(const FsBytes& fs, FreeRunSink sink, void* context);

// The deciding parts, free of I/O.

// A volume's geometry, as its boot sector gives it.
struct NtfsGeometry {
    std::uint32_t sector = 0;    // bytes of a sector
    std::uint32_t cluster = 0;   // bytes of a cluster
    std::uint64_t sectors = 0;   // the sectors it counts, the backup boot sector after them left out
    std::uint64_t clusters = 0;  // its clusters: sectors / sectors of a cluster
    std::uint64_t bytes = 0;     // its bytes with the backup boot sector: (sectors + 1) × sector
};

// Reads the NTFS boot sector in the n bytes at boot into *out. False when it is none: no
// "NTFS    " at byte 3, a sector size that is no power of two from 256 to 4096, a cluster of
// other than a power of two of sectors up to 2 MiB, or no clusters.
bool ntfs_geometry(const unsigned char* boot, std::size_t n, NtfsGeometry* out);

// Adds the free clusters among the count clusters from cluster number first on to merge, as
// bytes (cluster bytes each): bit i of bits (bit i % 8 of byte i / 8) tells of cluster
// first + i, set when it is in use. Returns 0 or the sink's error code.
int ntfs_bitmap_runs(const unsigned char* bits, std::uint64_t first, std::uint64_t count, std::uint32_t cluster,
                     RunMerge& merge);

// True when the first n bytes of hiberfil.sys say that Windows hibernated the volume (or left it
// so by Fast Startup): "hibr" or "HIBR".
bool ntfs_hibernated(const unsigned char* head, std::size_t n);

// The shrink by ntfsresize, on a scratch file that holds the file system alone (never an image
// with an offset).

// Room for the arguments of an ntfsresize run, the null pointer after the last included.
constexpr int NTFS_ARGV = 8;

// The argv of `ntfsresize --info --force --no-progress-bar fs_path`, which tells the smallest
// size without writing (--force: also for a volume marked dirty, as ntfsresize leaves it).
void ntfs_info_argv(const char* fs_path, const char* argv[NTFS_ARGV]);

// The argv of `ntfsresize --force --no-progress-bar --size SIZE fs_path`, which shrinks the file
// system to size bytes with no question asked (--force: no confirmation; with the standard input
// from /dev/null, a question would be answered no); size_text (24 bytes) holds the number.
void ntfs_resize_argv(const char* fs_path, std::uint64_t size, char size_text[24], const char* argv[NTFS_ARGV]);

// What ntfsresize --info said of the smallest size.
enum class NtfsSmallest {
    found,  // "You might resize at N bytes": N
    full,   // "Volume is full": it can't be shrunk at all
    none,   // neither: the output says why
};

// Reads ntfsresize --info's output, the n bytes at text, for the smallest size that --size takes,
// into *bytes (found only).
NtfsSmallest ntfs_parse_smallest(const char* text, std::size_t n, std::uint64_t* bytes);

// Reads a resize's output for "New volume size    : N bytes" into *bytes. False when absent.
bool ntfs_parse_new_size(const char* text, std::size_t n, std::uint64_t* bytes);

// The bytes of the file system that ntfsresize --size size leaves: as many whole clusters as fit
// before the last sector of size, and that sector, which holds the backup boot sector.
std::uint64_t ntfs_resized_bytes(std::uint64_t size, const NtfsGeometry& geometry);

// The --size to shrink the file system of geometry to, which is also its bytes afterwards: the
// clusters that ntfsresize's smallest size leaves, keepfree_mib MiB more rounded up to whole
// clusters, and the backup boot sector after them. 0 when the file system would not get smaller.
std::uint64_t ntfs_shrink_size(std::uint64_t smallest, std::uint64_t keepfree_mib, const NtfsGeometry& geometry);

// True when ntfsresize is found (find_program); never on Windows.
bool ntfs_tools_found();

// How a shrink ended.
enum class NtfsShrinkEnd {
    shrunk,        // ntfsresize shrank it: bytes is its new size
    smallest,      // it is at its smallest already (with the room kept): left as it was
    no_program,    // ntfsresize is not found
    not_run,       // a run did not exit (run.end says how: a stop request, a signal, not started)
    info_failed,   // ntfsresize --info exited with a failure (run.status)
    no_size,       // ntfsresize --info gave no smallest size
    resize_failed, // the resize exited with a failure (run.status)
    other_size,    // the resize says that it left another size than bytes
};

// What a shrink did.
struct NtfsShrink {
    NtfsShrinkEnd end = NtfsShrinkEnd::not_run;
    ChildRun run;               // the last ntfsresize run: its end, status and last output
    std::uint64_t bytes = 0;    // the file system's bytes afterwards, its backup boot sector included
    std::uint64_t size = 0;     // the --size given (0: none)
};

// Shrinks the file system of geometry held alone by the file at fs_path (a scratch file) to its
// smallest size and keepfree_mib MiB more (ntfs_shrink_size): ntfsresize --info, then the resize,
// as child processes (run_program). The caller has made sure that it is at rest. fs_path must name
// the file: ntfsresize looks its path up among the mounts, and refuses the /proc/<pid>/fd/N of an
// unnamed file ("Failed to check ... mount state"; info_failed).
void ntfs_shrink(const char* fs_path, const NtfsGeometry& geometry, std::uint64_t keepfree_mib, NtfsShrink* out);

// The shrink as the table of kinds calls it, in the units of the file system's size (its
// sectors), on the file system of job read through job.bytes and named by job.path (a file's
// own name, see ntfs_shrink).

// Checks that the file system of job may be shrunk and gives its smallest size in sectors into
// *smallest: ntfsresize is found, the volume is at rest (neither hibernated nor marked dirty,
// as ntfs_free_runs tells), and ntfsresize --info gives its smallest size (the clusters that size
// leaves and the backup boot sector; its size when it says the volume is full). Returns Exit::ok,
// or Exit::failed (or Exit::stopped) after reporting why.
Exit ntfs_shrink_min(const FsShrink& job, std::uint64_t* smallest);

// ntfsresize --size to sectors of the file system of job; the bytes it leaves (ntfs_resized_bytes)
// into *bytes. Returns as ntfs_shrink_min, a resize that says it left another size a failure.
Exit ntfs_shrink_to(const FsShrink& job, std::uint64_t sectors, std::uint64_t* bytes);
