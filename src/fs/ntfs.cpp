// NTFS: the free clusters from $Bitmap, read with libntfs-3g through device operations over the
// file system's bytes that only read, whether the volume is at rest, and the shrink by ntfsresize.
// libntfs-3g is called here only; without it (Windows) the listing says that it is not built.
#include "fs/ntfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.h"
#include "format.h"
#include "fs/tool.h"

#ifdef SECTRAIL_NTFS3G
// The library's headers lean on these system headers without including them.
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
#endif

// The little-endian fields of the boot sector, read byte by byte (bytes.h's names are the
// library's type names).
static std::uint64_t field(const unsigned char* p, int bytes)
{
    // Goes from the last byte down, so the first ends up lowest: the bytes 00 02 give 0x0200, that
    // is 512.
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Checks the boot sector's fields before working anything out from them. *out is written only when
// all of them pass, so a caller must not use it after false.
bool ntfs_geometry(const unsigned char* boot, std::size_t n, NtfsGeometry* out)
{
    if (n < 512 || std::memcmp(boot + 3, "NTFS    ", 8) != 0)
        return false;
    const std::uint32_t sector = static_cast<std::uint32_t>(field(boot + 11, 2));
    // A power of two has a single bit set, so and-ing it with itself less one gives 0: 512 & 511
    // is 0, while 768 & 767 is 512 and is refused.
    if (sector < 256 || sector > 4096 || (sector & (sector - 1)) != 0)
        return false;
    // Sectors of a cluster: the byte itself up to 128, else 2 to the power of 256 less it.
    const unsigned code = boot[13];
    // Stays 0 for a code that fits neither form, such as 3; the cluster size is then 0 too and is
    // refused below, before anything is divided by per_cluster. With 512-byte sectors, code 8
    // gives 4096-byte clusters, and code 0xF8 (256 - 248 = 8) gives 256 sectors, or 128 KiB.
    std::uint64_t per_cluster = 0;
    if (code >= 1 && code <= 0x80 && (code & (code - 1)) == 0)
        per_cluster = code;
    else if (code > 0x80 && 256 - code <= 31)
        per_cluster = std::uint64_t{1} << (256 - code);
    const std::uint64_t cluster = per_cluster * sector;
    if (cluster == 0 || cluster > 2 * 1024 * 1024)
        return false;
    const std::uint64_t sectors = field(boot + 0x28, 8);
    // At least one whole cluster is needed. The upper bound keeps (sectors + 1) * sector below
    // from overflowing, as a sector is at most 4096 bytes.
    if (sectors / per_cluster == 0 || sectors >= UINT64_MAX / 4096 - 1)
        return false;
    out->sector = sector;
    out->cluster = static_cast<std::uint32_t>(cluster);
    out->sectors = sectors;
    out->clusters = sectors / per_cluster;
    // The volume takes one sector more than its boot sector counts, the one that holds the backup
    // boot sector: a count of 2047 with 512-byte sectors makes 1048576 bytes. Sectors after the
    // last whole cluster are in bytes but not in clusters.
    out->bytes = (sectors + 1) * sector;
    return true;
}

// Bit 0 of bits[0] stands for cluster first, and a clear bit is a free cluster. With first 0,
// count 8 and 4096-byte clusters, the byte 0x0F gives the run [16384, 32768). The last run stays
// pending in merge, so one that goes on in the next chunk is joined to it; the caller flushes
// after the last chunk.
int ntfs_bitmap_runs(const unsigned char* bits, std::uint64_t first, std::uint64_t count, std::uint32_t cluster,
                     RunMerge& merge)
{
    std::uint64_t i = 0;
    while (i < count) {
        // Past the clusters in use: whole bytes of them at once.
        while (i < count && (bits[i / 8] >> (i % 8) & 1) != 0) {
            ++i;
            // The jump by eight needs i on a byte boundary and the whole byte within count; the
            // bits of a last, partly used byte are taken one by one, so the padding after count is
            // not read as clusters.
            while (i % 8 == 0 && i + 8 <= count && bits[i / 8] == 0xff)
                i += 8;
        }
        std::uint64_t j = i;
        while (j < count && (bits[j / 8] >> (j % 8) & 1) == 0) {
            ++j;
            while (j % 8 == 0 && j + 8 <= count && bits[j / 8] == 0)
                j += 8;
        }
        // The first loop stops at a clear bit or at count, so an empty run here means that the
        // clusters have run out.
        if (i == j)
            break;
        if (int err = run_add(merge, (first + i) * cluster, (first + j) * cluster); err != 0)
            return err;
        i = j;
    }
    return 0;
}

// Goes by the first four bytes of hiberfil.sys, in either case. A file shorter than that, or one
// that begins otherwise, counts as not hibernated.
bool ntfs_hibernated(const unsigned char* head, std::size_t n)
{
    return n >= 4 && (std::memcmp(head, "hibr", 4) == 0 || std::memcmp(head, "HIBR", 4) == 0);
}

#ifdef SECTRAIL_NTFS3G

bool ntfs_reader_built()
{
    return true;
}

namespace {

// The file system's bytes as the library's device: where its reads go, and the first error.
struct Device {
    const FsBytes* fs = nullptr;
    std::uint64_t pos = 0;  // for read and seek
    // Kept apart from errno, which later library calls can overwrite, so that the listing can tell
    // an unreadable image from a damaged volume.
    int error = 0;          // the first read of fs that failed
};

// d_private is the Device that list_free_runs handed to ntfs_device_alloc; it lives on that
// function's stack, so it is valid until the volume is unmounted there.
Device& device_of(struct ntfs_device* dev)
{
    return *static_cast<Device*>(dev->d_private);
}

// Opens the device for reading only: a mount for writing is refused.
int dev_open(struct ntfs_device* dev, int flags)
{
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    if (NDevOpen(dev)) {
        errno = EBUSY;
        return -1;
    }
    // The open flag also tells list_free_runs, after a failed mount, whether the device still has
    // to be closed.
    NDevSetOpen(dev);
    NDevSetReadOnly(dev);
    return 0;
}

// There is no handle to release, as the bytes belong to the caller's FsBytes; clearing the flag is
// the whole of it.
int dev_close(struct ntfs_device* dev)
{
    NDevClearOpen(dev);
    return 0;
}

s64 dev_seek(struct ntfs_device* dev, s64 offset, int whence)
{
    Device& d = device_of(dev);
    s64 base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<s64>(d.pos);
    else if (whence == SEEK_END)
        base = static_cast<s64>(d.fs->size);
    else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    // Refuses a position before the first byte: from 100, an offset of -101 fails and -100 gives
    // 0. A position past the end is allowed, and reading there gives 0 bytes.
    if (offset < -base) {
        errno = EINVAL;
        return -1;
    }
    d.pos = static_cast<std::uint64_t>(base + offset);
    return static_cast<s64>(d.pos);
}

// Reads up to count bytes at offset: fewer past the end of the file system's bytes.
s64 dev_pread(struct ntfs_device* dev, void* buf, s64 count, s64 offset)
{
    Device& d = device_of(dev);
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    if (at >= d.fs->size)
        return 0;
    std::uint64_t n = static_cast<std::uint64_t>(count);
    // The read callback fails when fewer than n bytes are there, so a request that crosses the end
    // is cut here: 4096 bytes asked for 512 before the end become 512.
    if (n > d.fs->size - at)
        n = d.fs->size - at;
    if (int err = d.fs->read(d.fs->context, at, static_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
        err != 0) {
        // The first failure is the cause; errors that follow from it must not replace it.
        if (d.error == 0)
            d.error = err;
        errno = err;
        return -1;
    }
    return static_cast<s64>(n);
}

s64 dev_read(struct ntfs_device* dev, void* buf, s64 count)
{
    Device& d = device_of(dev);
    const s64 got = dev_pread(dev, buf, count, static_cast<s64>(d.pos));
    // The position moves by what was read, and stays where it was at the end or after an error.
    if (got > 0)
        d.pos += static_cast<std::uint64_t>(got);
    return got;
}

// Every write fails: the volume is only read.
s64 dev_write(struct ntfs_device*, const void*, s64)
{
    // Fails loudly instead of claiming success, so the library can't take a change for stored.
    errno = EROFS;
    return -1;
}

s64 dev_pwrite(struct ntfs_device*, const void*, s64, s64)
{
    errno = EROFS;
    return -1;
}

// With all writes refused there is nothing to bring to disk, so this succeeds.
int dev_sync(struct ntfs_device*)
{
    return 0;
}

// A regular, read-only file of the file system's size.
int dev_stat(struct ntfs_device* dev, struct stat* buf)
{
    std::memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFREG | S_IRUSR;
    buf->st_size = static_cast<off_t>(device_of(dev).fs->size);
    return 0;
}

// ENOTTY is the usual answer for a request that the device does not support; no request is
// supported here.
int dev_ioctl(struct ntfs_device*, unsigned long, void*)
{
    errno = ENOTTY;
    return -1;
}

// Filled by position, so the order must be that of the library's struct: open, close, seek, read,
// write, pread, pwrite, sync, stat, ioctl.
struct ntfs_device_operations read_only_ops = {
    dev_open, dev_close, dev_seek, dev_read, dev_write, dev_pread, dev_pwrite, dev_sync, dev_stat, dev_ioctl,
};

// What one of the checks below came to.
enum class Check { yes, no, damaged };

// Whether the root holds a hiberfil.sys that says Windows is hibernated.
Check check_hibernated(ntfs_volume* vol)
{
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    if (root == nullptr)
        return Check::damaged;
    // The name as the library itself looks it up.
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs("hiberfil.sys", &name);
    if (length < 0) {
        ntfs_inode_close(root);
        return Check::damaged;
    }
    // Cleared so that an ENOENT seen afterwards comes from the lookup, and saved right after it,
    // before free and the closing of the root can change it.
    errno = 0;
    const u64 ref = ntfs_inode_lookup_by_name(root, name, length);
    const int lookup_errno = errno;
    std::free(name);
    ntfs_inode_close(root);
    // Only ENOENT means that there is no such file. Any other failure leaves the question open,
    // and the volume is then not taken to be at rest.
    if (ref == static_cast<u64>(-1))
        return lookup_errno == ENOENT ? Check::no : Check::damaged;
    // The reference found also carries a sequence number in its upper 16 bits; MREF leaves the
    // record number that opening an inode takes.
    ntfs_inode* ni = ntfs_inode_open(vol, MREF(ref));
    if (ni == nullptr)
        return Check::damaged;
    // Stands unless the data attribute opens and reads, so a failure on the way is not mistaken
    // for a volume that is not hibernated.
    Check result = Check::damaged;
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0); na != nullptr) {
        unsigned char head[4] = {};
        const s64 got = ntfs_attr_pread(na, 0, sizeof head, head);
        if (got >= 0)
            result = ntfs_hibernated(head, static_cast<std::size_t>(got)) ? Check::yes : Check::no;
        ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
    return result;
}

// Whether $LogFile holds changes not yet applied to the volume.
Check check_log_unclean(ntfs_volume* vol)
{
    ntfs_inode* ni = ntfs_inode_open(vol, FILE_LogFile);
    if (ni == nullptr)
        return Check::damaged;
    Check result = Check::damaged;
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0); na != nullptr) {
        RESTART_PAGE_HEADER* rp = nullptr;
        // The restart page in rp is used only once ntfs_check_logfile has accepted the log. A log
        // that fails this check counts as unclean, so the volume is reported as dirty, not as
        // damaged. The page is the caller's to free; rp is still null when none was handed over,
        // which free accepts.
        result = ntfs_check_logfile(na, &rp) && ntfs_is_logfile_clean(na, rp) ? Check::no : Check::yes;
        std::free(rp);
        ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
    return result;
}

// Bytes of $Bitmap read at a time.
constexpr std::uint64_t BITMAP_CHUNK = 1 << 20;

// Reads the volume's bitmap twice, chunk by chunk: first all of it, checking that it reads, then
// again giving its free runs to merge. Returns the listing's end.
FreeListing list_bitmap(ntfs_volume* vol, const Device& device, RunMerge& merge)
{
    ntfs_attr* na = vol->lcnbmp_na;
    const std::uint64_t clusters = static_cast<std::uint64_t>(vol->nr_clusters);
    // One bit for each cluster, rounded up to whole bytes: 10 clusters need 2 bytes.
    const std::uint64_t need = (clusters + 7) / 8;
    // Past its initialised size an attribute reads as zeros, which would say free.
    if (na == nullptr || na->data_size < 0 || static_cast<std::uint64_t>(na->data_size) < need ||
        na->initialized_size < 0 || static_cast<std::uint64_t>(na->initialized_size) < need)
        return {FreeState::bad_map, 0, 0};
    std::vector<unsigned char> chunk(need < BITMAP_CHUNK ? need : BITMAP_CHUNK);
    // The first pass calls no sink, so a bitmap that can't be read all through ends as bad_map
    // with nothing given. It costs a second read of the bitmap, which is why a chunk is reused and
    // the whole is not held in memory.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint64_t at = 0; at < need; at += chunk.size()) {
            const std::uint64_t n = need - at < chunk.size() ? need - at : chunk.size();
            errno = 0;
            const s64 got = ntfs_attr_pread(na, static_cast<s64>(at), static_cast<s64>(n), chunk.data());
            if (got != static_cast<s64>(n)) {
                // Asked before errno: when the device failed, its own error is the cause of the
                // short read, whatever the library made of it.
                if (device.error != 0)
                    return {FreeState::failed, device.error, merge.bytes};
                if (errno == ENOMEM)
                    return {FreeState::failed, ENOMEM, merge.bytes};
                // In the second pass runs may already have gone to the sink, so bad_map, which
                // promises that nothing was given, no longer fits; the end is failed, with the
                // bytes given so far.
                return pass == 0 ? FreeListing{FreeState::bad_map, 0, 0}
                                 : FreeListing{FreeState::failed, EIO, merge.bytes};
            }
            if (pass == 1) {
                const std::uint64_t first = at * 8;
                // Bits past the last cluster are padding and are left out: for 10 clusters the
                // chunk has 2 bytes, or 16 bits, and count is 10.
                const std::uint64_t count = clusters - first < n * 8 ? clusters - first : n * 8;
                if (int err = ntfs_bitmap_runs(chunk.data(), first, count, vol->cluster_size, merge); err != 0)
                    return {FreeState::failed, err, merge.bytes};
            }
        }
    }
    // The last run is still pending after the loops and would be lost without this; its bytes are
    // counted only once the sink has taken it.
    if (int err = run_flush(merge); err != 0)
        return {FreeState::failed, err, merge.bytes};
    return {FreeState::listed, 0, merge.bytes};
}

// The state of the mounted volume, and its runs when it is at rest. A read of the device that
// failed on the way is the answer, whatever the check made of it.
FreeListing list_volume(ntfs_volume* vol, const Device& device, bool resized, RunMerge& merge)
{
    const Check hibernated = check_hibernated(vol);
    // The log is not looked at when the first check has already settled the answer, nor after
    // ntfsresize. Hibernation is checked in both cases, so resized does not excuse it.
    const Check unclean = hibernated != Check::no || resized ? Check::no : check_log_unclean(vol);
    // Comes before both results are judged, since a failed read makes a check say damaged, or
    // unclean, about a volume that may be sound.
    if (device.error != 0)
        return {FreeState::failed, device.error, 0};
    if (hibernated == Check::yes)
        return {FreeState::hibernated, 0, 0};
    if (hibernated == Check::damaged || unclean == Check::damaged)
        return {FreeState::bad_map, 0, 0};
    // ntfsresize leaves the dirty flag set on the volume it has worked on, so for a resized one
    // the flag says nothing about its state.
    if (unclean == Check::yes || (!resized && (vol->flags & VOLUME_IS_DIRTY) != 0))
        return {FreeState::dirty, 0, 0};
    return list_bitmap(vol, device, merge);
}

// Does the cheap checks on the boot sector first, so the library is started only for a volume that
// looks like NTFS and fits in fs.size. Then it mounts read-only, compares the library's view with
// its own, lists, and unmounts, whatever the listing came to.
FreeListing list_free_runs(const FsBytes& fs, bool resized, FreeRunSink sink, void* context)
{
    unsigned char boot[512];
    if (fs.size < sizeof boot)
        return {FreeState::not_kind, 0, 0};
    if (int err = fs.read(fs.context, 0, boot, sizeof boot); err != 0)
        return {FreeState::failed, err, 0};
    NtfsGeometry geometry;
    if (!ntfs_geometry(boot, sizeof boot, &geometry))
        return {FreeState::not_kind, 0, 0};
    // geometry.bytes includes the backup boot sector, so a partition that cuts off just that last
    // sector is too small as well.
    if (geometry.bytes > fs.size)
        return {FreeState::too_big, 0, 0};

    // The library prints nothing of its own.
    ntfs_log_set_handler(ntfs_log_handler_null);
    Device device{&fs, 0, 0};
    char name[] = "sectrail";
    struct ntfs_device* dev = ntfs_device_alloc(name, 0, &read_only_ops, &device);
    if (dev == nullptr)
        return {FreeState::failed, ENOMEM, 0};
    errno = 0;
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        // Saved before the clean-up below, which may change errno.
        const int err = errno;
        // A mount can fail before or after it opened the device. It has to be closed before
        // ntfs_device_free, which refuses an open one.
        if (NDevOpen(dev))
            dev_close(dev);
        ntfs_device_free(dev);
        if (device.error != 0)
            return {FreeState::failed, device.error, 0};
        if (err == ENOMEM)
            return {FreeState::failed, ENOMEM, 0};
        return {FreeState::bad_map, 0, 0};
    }
    FreeListing listing;
    // The runs' offsets are cluster numbers times the library's cluster size, and the size check
    // above used this file's geometry; if the two disagree, that check says nothing about the
    // runs.
    if (static_cast<std::uint64_t>(vol->nr_clusters) != geometry.clusters || vol->cluster_size != geometry.cluster) {
        listing = {FreeState::bad_map, 0, 0};
    } else {
        RunMerge merge{0, 0, 0, sink, context};
        listing = list_volume(vol, device, resized, merge);
    }
    // Also closes and frees dev, so it must not be freed again here as it is after a failed mount.
    ntfs_umount(vol, FALSE);
    return listing;
}

}  // namespace

FreeListing ntfs_free_runs(const FsBytes& fs, FreeRunSink sink, void* context)
{
    return list_free_runs(fs, false, sink, context);
}

FreeListing ntfs_resized_free_runs(const FsBytes& fs, FreeRunSink sink, void* context)
{
    return list_free_runs(fs, true, sink, context);
}

#else

bool ntfs_reader_built()
{
    return false;
}

// ENOSYS sets a build without the library apart from a read that failed; check_at_rest has a
// message of its own for it.
FreeListing ntfs_free_runs(const FsBytes&, FreeRunSink, void*)
{
    return {FreeState::failed, ENOSYS, 0};
}

FreeListing ntfs_resized_free_runs(const FsBytes&, FreeRunSink, void*)
{
    return {FreeState::failed, ENOSYS, 0};
}

#endif

// ---- The shrink by ntfsresize ----

void ntfs_info_argv(const char* fs_path, const char* argv[NTFS_ARGV])
{
    // The closing nullptr is copied too, as it ends the list. argv keeps the pointer fs_path, not
    // a copy, so the path must live until the program has been run.
    const char* const args[] = {"ntfsresize", "--info", "--force", "--no-progress-bar", fs_path, nullptr};
    for (std::size_t i = 0; i < sizeof args / sizeof args[0]; ++i)
        argv[i] = args[i];
}

// size_text is the caller's because argv points into it after the return. Its 24 characters hold
// the 20 digits of the largest 64-bit number and the closing zero.
void ntfs_resize_argv(const char* fs_path, std::uint64_t size, char size_text[24], const char* argv[NTFS_ARGV])
{
    std::snprintf(size_text, 24, "%llu", static_cast<unsigned long long>(size));
    const char* const args[] = {"ntfsresize", "--force", "--no-progress-bar", "--size", size_text, fs_path, nullptr};
    for (std::size_t i = 0; i < sizeof args / sizeof args[0]; ++i)
        argv[i] = args[i];
}

// Finds key in the n bytes at text; the place after it, or nullptr.
static const char* find_after(const char* text, std::size_t n, const char* key)
{
    // Compares by length alone, so text need not end in a zero byte; a key longer than n is not
    // found, and the last place tried is n - k.
    const std::size_t k = std::strlen(key);
    for (std::size_t i = 0; i + k <= n; ++i)
        if (std::memcmp(text + i, key, k) == 0)
            return text + i + k;
    return nullptr;
}

// Reads the decimal number at p, before end and followed by " bytes", into *value.
static bool number_of_bytes(const char* p, const char* end, std::uint64_t* value)
{
    std::uint64_t v = 0;
    const char* q = p;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        const unsigned digit = static_cast<unsigned>(*q - '0');
        // Tested before the multiplication, so v * 10 + digit can't wrap; a number too large for
        // 64 bits is refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    // Needs at least one digit, and checks that six characters are left before comparing them.
    // *value is untouched on every false.
    if (q == p || end - q < 6 || std::memcmp(q, " bytes", 6) != 0)
        return false;
    *value = v;
    return true;
}

// "You might resize at 1048576 bytes" gives found and 1048576. When that phrase is there but no
// number can be read after it, the answer is none, without a look for the full volume's message.
NtfsSmallest ntfs_parse_smallest(const char* text, std::size_t n, std::uint64_t* bytes)
{
    if (const char* p = find_after(text, n, "You might resize at "); p != nullptr)
        return number_of_bytes(p, text + n, bytes) ? NtfsSmallest::found : NtfsSmallest::none;
    if (find_after(text, n, "Volume is full") != nullptr)
        return NtfsSmallest::full;
    return NtfsSmallest::none;
}

bool ntfs_parse_new_size(const char* text, std::size_t n, std::uint64_t* bytes)
{
    const char* p = find_after(text, n, "New volume size");
    if (p == nullptr)
        return false;
    // Steps over the padding and the colon between the label and the number, as in "New volume
    // size    : 1044992 bytes".
    while (p < text + n && (*p == ' ' || *p == ':'))
        ++p;
    return number_of_bytes(p, text + n, bytes);
}

// The size a volume has after being resized to size: whole clusters plus the backup boot sector,
// rounded down. With 512-byte sectors and 4096-byte clusters, 1048576 bytes are 2048 sectors; one
// is set aside, the other 2047 hold 255 clusters, and (2040 + 1) * 512 gives 1044992. Less than
// one sector gives 0.
std::uint64_t ntfs_resized_bytes(std::uint64_t size, const NtfsGeometry& geometry)
{
    const std::uint64_t sectors = size / geometry.sector;
    if (sectors < 1)
        return 0;
    const std::uint64_t per_cluster = geometry.cluster / geometry.sector;
    return ((sectors - 1) / per_cluster * per_cluster + 1) * geometry.sector;
}

// Returns the size to ask for, or 0 when it would not be below the present one. For a smallest
// size of 1048576, 1 MiB to keep free and 4096-byte clusters, it is 1044992 + 1048576 = 2093568.
// As whole clusters are added, ntfs_resized_bytes gives the same number back for the result.
std::uint64_t ntfs_shrink_size(std::uint64_t smallest, std::uint64_t keepfree_mib, const NtfsGeometry& geometry)
{
    const std::uint64_t mib = 1024 * 1024, cluster = geometry.cluster;
    const std::uint64_t least = ntfs_resized_bytes(smallest, geometry);
    if (least == 0 || keepfree_mib > UINT64_MAX / mib)
        return 0;
    const std::uint64_t more = (keepfree_mib * mib + cluster - 1) / cluster * cluster;
    // more is compared first, so the subtraction can't go below zero, and the sum is not formed
    // until it is known to fit.
    if (more >= geometry.bytes || least >= geometry.bytes - more)
        return 0;
    return least + more;
}

bool ntfs_tools_found()
{
    static char path[PATH_BYTES];
    return find_program("ntfsresize", path, sizeof path);
}

// Runs ntfsresize at path with argv into out->run. False when it did not exit (out->end not_run).
static bool run_ntfsresize(const char* path, const char* const argv[], NtfsShrink* out)
{
    // Emptied for each run, so the output and status of the --info run can't be taken for those of
    // the resize. True means just that the program exited; its status is the caller's to check.
    out->run = ChildRun{};
    run_program(path, argv, &out->run);
    if (out->run.end == ChildEnd::exited)
        return true;
    out->end = NtfsShrinkEnd::not_run;
    return false;
}

void ntfs_shrink(const char* fs_path, const NtfsGeometry& geometry, std::uint64_t keepfree_mib, NtfsShrink* out)
{
    // bytes keeps the present size until the resize has succeeded. size stays 0 until a resize is
    // attempted, so a value other than 0 on a failure means that the file may have been changed.
    out->bytes = geometry.bytes;
    out->size = 0;
    static char path[PATH_BYTES];
    if (!find_program("ntfsresize", path, sizeof path)) {
        out->end = NtfsShrinkEnd::no_program;
        return;
    }
    const char* argv[NTFS_ARGV];
    ntfs_info_argv(fs_path, argv);
    if (!run_ntfsresize(path, argv, out))
        return;
    std::uint64_t smallest = 0;
    const NtfsSmallest said = ntfs_parse_smallest(out->run.output.text, out->run.output.size, &smallest);
    // Looked at before the exit status, so that a full volume is reported as already at its
    // smallest even if the program ended with an error.
    if (said == NtfsSmallest::full) {
        out->end = NtfsShrinkEnd::smallest;
        return;
    }
    if (out->run.status != 0) {
        out->end = NtfsShrinkEnd::info_failed;
        return;
    }
    if (said != NtfsSmallest::found) {
        out->end = NtfsShrinkEnd::no_size;
        return;
    }
    const std::uint64_t size = ntfs_shrink_size(smallest, keepfree_mib, geometry);
    if (size == 0) {
        out->end = NtfsShrinkEnd::smallest;
        return;
    }
    char size_text[24];
    ntfs_resize_argv(fs_path, size, size_text, argv);
    out->size = size;
    if (!run_ntfsresize(path, argv, out))
        return;
    if (out->run.status != 0) {
        out->end = NtfsShrinkEnd::resize_failed;
        return;
    }
    const std::uint64_t bytes = ntfs_resized_bytes(size, geometry);
    std::uint64_t said_bytes = 0;
    // A size reported by the program must match the one worked out here; output in which none can
    // be read is accepted, and the worked-out size stands.
    if (ntfs_parse_new_size(out->run.output.text, out->run.output.size, &said_bytes) && said_bytes != bytes) {
        out->end = NtfsShrinkEnd::other_size;
        return;
    }
    out->bytes = bytes;
    out->end = NtfsShrinkEnd::shrunk;
}

// ---- The shrink as the table of kinds calls it ----

// Counts nothing: the listing below is only asked whether the volume is at rest.
static int ignore_run(void*, std::uint64_t, std::uint64_t)
{
    // Returning 0 lets the listing run to its end, so the whole bitmap is read as part of the
    // check.
    return 0;
}

// Reads the geometry of the file system of job into *geometry. Returns Exit::ok, or Exit::failed
// after reporting why.
static Exit job_geometry(const FsShrink& job, NtfsGeometry* geometry)
{
    unsigned char boot[512];
    char reason[160];
    // A file too short for a boot sector is reported as EIO without calling the read.
    if (int err = job.bytes.size < sizeof boot ? EIO : job.bytes.read(job.bytes.context, 0, boot, sizeof boot); err != 0) {
        report_error(SHRINK_FAILED, err);
        return Exit::failed;
    }
    if (!ntfs_geometry(boot, sizeof boot, geometry)) {
        std::snprintf(reason, sizeof reason, "%s has no valid boot sector", job.owned);
        report_failure(SHRINK_FAILED, reason);
        return Exit::failed;
    }
    return Exit::ok;
}

// Refuses a volume of job that is not at rest, or whose maps don't read. Returns Exit::ok, or
// Exit::failed (or Exit::stopped) after reporting why.
static Exit check_at_rest(const FsShrink& job)
{
    // Uses the strict listing, where the log and the dirty flag count. It therefore has to run
    // before ntfsresize does, as that marks the volume dirty.
    const FreeListing listing = ntfs_free_runs(job.bytes, ignore_run, nullptr);
    char reason[256];
    switch (listing.state) {
    case FreeState::listed:
        return Exit::ok;
    case FreeState::hibernated:
        std::snprintf(reason, sizeof reason,
                      "%s is hibernated (Windows Fast Startup); start Windows and shut it down fully first", job.owned);
        break;
    case FreeState::dirty:
        std::snprintf(reason, sizeof reason,
                      "%s was not cleanly unmounted; start Windows and shut it down fully first", job.owned);
        break;
    case FreeState::bad_map:
    case FreeState::not_kind:
    case FreeState::too_big:
        std::snprintf(reason, sizeof reason, "%s does not read as a valid NTFS volume", job.owned);
        break;
    case FreeState::failed:
        // A stop request can show up as a failed read, so it is asked about first and reported as
        // a stop, not as a read error.
        if (stop_signal)
            return stopped();
        if (listing.error == ENOSYS)
            std::snprintf(reason, sizeof reason, "this build can't tell whether %s is at rest (it reads no NTFS)",
                          job.owned);
        else
            std::snprintf(reason, sizeof reason, "reading %s: %s", job.owned, error_text(listing.error));
        break;
    }
    report_failure(SHRINK_FAILED, reason);
    return Exit::failed;
}

// The order matters: the missing program is reported before any reading, and the volume must be
// found at rest before ntfsresize is run on it. The answer counts in sectors and includes the
// backup boot sector.
Exit ntfs_shrink_min(const FsShrink& job, std::uint64_t* smallest)
{
    if (!ntfs_tools_found()) {
        report_failure(SHRINK_FAILED, "the NTFS file system needs ntfsresize (ntfs-3g)");
        return Exit::failed;
    }
    NtfsGeometry geometry;
    if (Exit status = job_geometry(job, &geometry); status != Exit::ok)
        return status;
    if (Exit status = check_at_rest(job); status != Exit::ok)
        return status;
    const char* argv[NTFS_ARGV];
    ntfs_info_argv(job.path, argv);
    ChildRun run;
    if (Exit status = run_tool_child("ntfsresize", argv, "Checking the file system of the copy with ntfsresize", job, &run);
        status != Exit::ok)
        return status;
    std::uint64_t bytes = 0;
    const NtfsSmallest said = ntfs_parse_smallest(run.output.text, run.output.size, &bytes);
    // A full volume can't shrink, so its smallest size is its present one, and that is a success
    // whatever the exit status.
    if (said == NtfsSmallest::full) {
        *smallest = geometry.bytes / geometry.sector;
        return Exit::ok;
    }
    if (run.status != 0)
        return tool_failed("ntfsresize could not tell the file system's smallest size", run);
    // Both an unreadable size and one below a sector become 0, which the next test turns into a
    // failure.
    const std::uint64_t least = said == NtfsSmallest::found ? ntfs_resized_bytes(bytes, geometry) : 0;
    if (least == 0)
        return tool_failed("ntfsresize gave no smallest size", run);
    *smallest = least / geometry.sector;
    return Exit::ok;
}

// Does not ask whether the volume is at rest; ntfs_shrink_min does that and has to come first.
Exit ntfs_shrink_to(const FsShrink& job, std::uint64_t sectors, std::uint64_t* bytes)
{
    NtfsGeometry geometry;
    if (Exit status = job_geometry(job, &geometry); status != Exit::ok)
        return status;
    // size is what ntfsresize is asked for, left what it should leave after rounding down to whole
    // clusters: 2048 sectors of 512 bytes ask for 1048576 and leave 1044992 with 4096-byte
    // clusters.
    const std::uint64_t size = sectors * geometry.sector, left = ntfs_resized_bytes(size, geometry);
    char size_text[24];
    const char* argv[NTFS_ARGV];
    ntfs_resize_argv(job.path, size, size_text, argv);
    ChildRun run;
    if (Exit status = run_tool_child("ntfsresize", argv, "Shrinking the file system of the copy with ntfsresize", job, &run);
        status != Exit::ok)
        return status;
    if (run.status != 0)
        return tool_failed("ntfsresize could not shrink the file system", run);
    std::uint64_t said = 0;
    // A size that differs from left is an error, because the caller relies on *bytes for where the
    // file system ends; without a readable size the worked-out one is given.
    if (ntfs_parse_new_size(run.output.text, run.output.size, &said) && said != left) {
        char what[96], want[32], got[32];
        format_commas(want, sizeof want, static_cast<double>(left));
        format_commas(got, sizeof got, static_cast<double>(said));
        std::snprintf(what, sizeof what, "ntfsresize left %s bytes, not %s", got, want);
        return tool_failed(what, run);
    }
    *bytes = left;
    return Exit::ok;
}
