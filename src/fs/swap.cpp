// The contents of Linux swap areas: the signature at the end of the first page, for each page
// size a kernel may use, its header's fields, and the one run past the first page.
#include "fs/swap.h"

#include <cstring>

#include "bytes.h"

namespace {

// What the end of a first page says.
enum class Signature { none, swap, hibernated };

// The page sizes a swap area may be made with, the most common first.
constexpr std::uint64_t PAGE_SIZES[] = {4096, 8192, 16384, 32768, 65536};

// The 10 bytes that end a first page: a swap area's, or those a hibernation image puts there
// (the kernel's, uswsusp's, TuxOnIce's and an older one's).
Signature signature(const unsigned char* s)
{
    if (std::memcmp(s, "SWAPSPACE2", 10) == 0)
        return Signature::swap;
    static const char* const images[] = {"S1SUSPEND", "S2SUSPEND", "ULSUSPEND", "LINHIB0001",
                                         "\xed\xc3\x02\xe9\x98\x56\xe5\x0c"};
    for (const char* image : images)
        if (std::memcmp(s, image, std::strlen(image)) == 0)
            return Signature::hibernated;
    return Signature::none;
}

// The first page's signature, trying each page size that fits in fs, and that size in page.
// Returns 0 or an error code.
int find_signature(const FsBytes& fs, Signature& found, std::uint64_t& page)
{
    found = Signature::none;
    for (std::uint64_t size : PAGE_SIZES) {
        if (size > fs.size)
            break;
        unsigned char s[10];
        if (int err = fs.read(fs.context, size - 10, s, sizeof s); err != 0)
            return err;
        found = signature(s);
        page = size;
        if (found != Signature::none)
            return 0;
    }
    return 0;
}

}  // namespace

const char* swap_recognise(const FsBytes& fs)
{
    Signature found = Signature::none;
    std::uint64_t page = 0;
    return find_signature(fs, found, page) == 0 && found != Signature::none ? "swap" : nullptr;
}

FreeListing swap_free_runs(const FsBytes& fs, FreeRunSink sink, void* context)
{
    Signature found = Signature::none;
    std::uint64_t page = 0;
    if (int err = find_signature(fs, found, page); err != 0)
        return listing_of(FreeState::failed, err);
    if (found == Signature::none)
        return listing_of(FreeState::not_kind);
    if (found == Signature::hibernated)
        return listing_of(FreeState::hibernated);
    // The header after the boot block: version, last page, count of bad pages, in the byte order
    // of the machine that made it.
    unsigned char h[12];
    if (int err = fs.read(fs.context, 1024, h, sizeof h); err != 0)
        return listing_of(FreeState::failed, err);
    const bool swapped = le32(h) == 0x01000000;
    const auto field = [swapped](const unsigned char* p) {
        const std::uint32_t v = le32(p);
        return swapped ? __builtin_bswap32(v) : v;
    };
    const std::uint64_t last = field(h + 4), bad = field(h + 8);
    if (field(h) != 1 || last == 0 || bad > (page - 1546) / 4)
        return listing_of(FreeState::bad_map);
    if ((last + 1) * page > fs.size)
        return listing_of(FreeState::too_big);
    FreeListing listing = listing_of(FreeState::listed);
    if (int err = sink(context, page, (last + 1) * page); err != 0)
        return listing_of(FreeState::failed, err);
    listing.bytes = last * page;
    return listing;
}
