// -out -minimize on real images: tables that sfdisk and sgdisk write, FAT that mkfs.fat makes,
// ext2/3/4 that mkfs makes from a folder of random files, some of them removed with debugfs so
// that their blocks are free but not zero. Each copy is judged by the real tools: e2fsck -fn on
// every ext partition, dumpe2fs for the shrunk size (against resize2fs -P's minimum, taken on a
// dd copy of the partition), sfdisk -V or sgdisk -v, debugfs rdump + diff -r of every file, cmp
// of every other partition's bytes; the image stays as it was, and the copy takes about the
// space of its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Shell functions for the image makers, which run with $IMG the image and $DIR a scratch folder:
//   tree: $DIR/tree, 5 MiB of random files in a/, b/ and c/d/;
//   ext NAME SIZE MKFS [OPTION...]: $DIR/NAME, a file system of SIZE (as truncate takes it) that
//     MKFS makes from the tree, then b's files removed, so that their blocks are free, not zero;
//   fat NAME SIZE [OPTION...]: $DIR/NAME, a FAT file system that mkfs.fat makes, holding a/;
//   put NAME SECTOR [BYTES]: $DIR/NAME written into $IMG at SECTOR (of 512 bytes unless told);
//   gpt4k OPTION...: sgdisk with OPTIONs on $IMG through a loop device of 4096-byte sectors
//     (status 77 when none can be set up); mbr4k SCRIPT: sfdisk with the script (printf's
//     format) the same way.
const std::string FUNCTIONS = R"(
tree() {
    mkdir -p "$DIR/tree/a" "$DIR/tree/b" "$DIR/tree/c/d" &&
    for f in a/1:300 a/2:700 b/1:900 b/2:600 b/3:500 c/1:400 c/d/1:1200 c/d/2:800; do
        head -c "${f#*:}K" /dev/urandom > "$DIR/tree/${f%:*}" || return 1
    done
}
ext() {
    n=$1 s=$2 m=$3; shift 3
    truncate -s "$s" "$DIR/$n" && "$m" -q -F -d "$DIR/tree" "$@" "$DIR/$n" >/dev/null &&
    for f in 1 2 3; do debugfs -w -R "rm /b/$f" "$DIR/$n" >/dev/null 2>&1 || return 1; done
}
fat() {
    n=$1 s=$2; shift 2
    truncate -s "$s" "$DIR/$n" && mkfs.fat "$@" "$DIR/$n" >/dev/null && mcopy -s -i "$DIR/$n" "$DIR/tree/a" ::
}
put() {
    dd if="$DIR/$1" of="$IMG" bs="${3:-512}" seek="$2" conv=notrunc,sparse status=none
}
gpt4k() {
    D=$(losetup -f --show -b 4096 "$IMG" 2>/dev/null) || exit 77
    sgdisk "$@" "$D" >/dev/null 2>&1; rc=$?; losetup -d "$D"; return $rc
}
mbr4k() {
    D=$(losetup -f --show -b 4096 "$IMG" 2>/dev/null) || exit 77
    printf "$1" | sfdisk -q "$D" >/dev/null 2>&1; rc=$?; losetup -d "$D"; return $rc
}
tree
)";

// Runs the maker's commands in dir: 0, 77 (it can't run here) or the failure's status.
int make_disk(const std::string& commands, const std::string& image, const std::string& dir)
{
    return shell("IMG='" + image + "' DIR='" + dir + "'; set -e; " + FUNCTIONS + commands);
}

// A partition as sfdisk -d lists it: number, first sector and length in sectors of the table's
// unit, and type.
struct Entry {
    int number;
    std::uint64_t start, size;
    std::string type;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << e.number << ": start=" << e.start << ", size=" << e.size << ", type=" << e.type;
}

bool extended(const Entry& e)
{
    return e.type == "5" || e.type == "f" || e.type == "85";
}

// The partitions of image (sectors of unit bytes) as sfdisk -d lists them; none when it has no
// table, or no loop device of that sector size can be set up (loop false then).
std::vector<Entry> partitions(const std::string& image, std::uint64_t unit, bool* loop = nullptr)
{
    std::string disk = image;
    std::optional<Undo> detach;
    if (unit != 512) {
        disk = attach_loop(image, "-r --sector-size " + std::to_string(unit));
        if (loop != nullptr)
            *loop = !disk.empty();
        if (disk.empty())
            return {};
        detach.emplace(detach_loop_command(disk));
    }
    std::vector<Entry> got;
    std::istringstream dump(capture("sfdisk -d '" + disk + "' 2>/dev/null"));
    static const std::regex line("^.*?([0-9]+) : start= *([0-9]+), size= *([0-9]+), type=([^, ]+).*");
    std::smatch m;
    for (std::string text; std::getline(dump, text);)
        if (std::regex_match(text, m, line))
            got.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4]});
    return got;
}

// The file system type that blkid finds at byte offset of image ("" none).
std::string fs_type(const std::string& image, std::uint64_t offset)
{
    std::string type = capture("blkid -p -O " + std::to_string(offset) + " -o value -s TYPE '" + image + "' 2>/dev/null");
    type.erase(type.find_last_not_of('\n') + 1);
    return type;
}

bool is_ext(const std::string& type)
{
    return type == "ext2" || type == "ext3" || type == "ext4";
}

// The image's bytes [offset, offset + bytes) copied into the file at path.
void extract_to(const std::string& image, std::uint64_t offset, std::uint64_t bytes, const std::string& path)
{
    ASSERT_EQ(shell("dd if='" + image + "' of='" + path + "' bs=65536 iflag=skip_bytes,count_bytes skip=" +
                    std::to_string(offset) + " count=" + std::to_string(bytes) + " conv=sparse status=none"),
              0);
}

// A number field of head, a listing that dumpe2fs_head gives (0 when absent).
std::uint64_t sb_field(const std::string& head, const std::string& name)
{
    const std::size_t at = head.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::stoull(head.substr(head.find_first_of("0123456789", at + 1)));
}

// dumpe2fs -h's listing of the file system in the file at path, after a line end, so that every
// field's name follows one.
std::string dumpe2fs_head(const std::string& path)
{
    std::string head = capture("dumpe2fs -h '" + path + "' 2>/dev/null");
    return head.insert(0, 1, '\n');
}

// dumpe2fs's whole listing of the file system at path without the lines that name a time or
// the superblock's checksum, which the time stamps change.
std::string dumpe2fs_timeless(const std::string& path)
{
    std::istringstream in(capture("dumpe2fs '" + path + "' 2>/dev/null"));
    static const std::regex timely("time|Last checked|Filesystem created|^Checksum:", std::regex::icase);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_search(line, timely))
            kept += line + "\n";
    return kept;
}

// Bytes other than zero in the free blocks of the ext2/3/4 file system in the file at path, as
// dumpe2fs lists them, BLOCK_UNINIT groups included (free but for their own metadata).
std::uint64_t nonzero_free_bytes(const std::string& path)
{
    const std::uint64_t block = sb_field(dumpe2fs_head(path), "Block size");
    std::istringstream listing(capture("dumpe2fs '" + path + "' 2>/dev/null"));
    std::ifstream fs(path, std::ios::binary);
    static const std::regex range("([0-9]+)(-([0-9]+))?");
    std::vector<char> piece(MiB);
    std::uint64_t count = 0;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind("  Free blocks: ", 0) != 0)
            continue;
        const std::string runs = line.substr(15);
        for (std::sregex_iterator m(runs.begin(), runs.end(), range), end; m != end; ++m) {
            const std::uint64_t first = std::stoull((*m)[1]);
            const std::uint64_t last = (*m)[3].matched ? std::stoull((*m)[3]) : first;
            fs.clear();
            fs.seekg(static_cast<std::streamoff>(first * block));
            for (std::uint64_t left = (last + 1 - first) * block; left > 0 && fs;) {
                const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
                fs.read(piece.data(), static_cast<std::streamsize>(n));
                count += static_cast<std::uint64_t>(std::count_if(piece.begin(), piece.begin() + fs.gcount(),
                                                                  [](char b) { return b != 0; }));
                left -= n;
            }
        }
    }
    return count;
}

// What the file system at path holds, as debugfs rdump writes it into the folder to.
void rdump(const std::string& path, const std::string& to)
{
    ASSERT_EQ(shell("mkdir -p '" + to + "' && debugfs -R 'rdump / " + to + "' '" + path + "' >/dev/null 2>&1"), 0);
}

std::string sha256(const std::string& path)
{
    return capture("sha256sum < '" + path + "'");
}

// The names in folder, one a line.
std::string names_in(const std::string& folder)
{
    return capture("ls -a '" + folder + "'");
}

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

// The report's lines before " - Written".
std::string before_written(const std::string& out)
{
    const std::string r = report(out);
    return r.substr(0, r.find(" - Written "));
}

// Bytes of the file at path in 4 KiB blocks, outside the ranges skip ([first, end) byte pairs),
// that hold a byte other than zero.
std::uint64_t data_outside(const std::string& path, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skip)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(4096);
    std::uint64_t count = 0;
    for (std::uint64_t at = 0; in.read(block.data(), 4096) || in.gcount() > 0; at += 4096) {
        const bool skipped = std::any_of(skip.begin(), skip.end(),
                                         [at](const auto& r) { return at >= r.first && at + 4096 <= r.second; });
        if (!skipped && std::any_of(block.begin(), block.begin() + in.gcount(), [](char b) { return b != 0; }))
            count += 4096;
    }
    return count;
}

std::uint64_t allocated(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_blocks) * 512 : 0;
}

// The MBR's entries and every EBR's in the image at path (sectors of 512 bytes) are the bytes
// that sfdisk writes for the same listing into an empty file of the same length in dir (the
// sizes, the CHS ends, the links of the EBR chain).
testing::AssertionResult entries_as_sfdisk_writes(const std::string& path, const std::string& dir)
{
    const std::string fresh = dir + "/fresh.img";
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        return testing::AssertionFailure() << "no " << path;
    make_image(fresh, static_cast<std::uint64_t>(sb.st_size));
    if (shell("sfdisk -d '" + path + "' | sfdisk -q '" + fresh + "' >/dev/null 2>&1") != 0)
        return testing::AssertionFailure() << "sfdisk can't write the listing of " << path;
    std::ifstream theirs(fresh, std::ios::binary), mine(path, std::ios::binary);
    std::vector<char> a(512), b(512);
    for (std::uint64_t sector = 0; theirs.read(a.data(), 512) && mine.read(b.data(), 512); ++sector)
        if (std::any_of(a.begin(), a.end(), [](char x) { return x != 0; }) &&
            !std::equal(a.begin() + 446, a.end(), b.begin() + 446))
            return testing::AssertionFailure() << "the entries in sector " << sector << " differ from sfdisk's";
    return testing::AssertionSuccess();
}

// The MBR's entries of the GPT image at path (sectors of 512 bytes), a hybrid one made by sgdisk
// with hybrid (its -h list), are those that sgdisk writes for the same GPT replicated into an
// empty file of the same length in dir, then made hybrid the same way.
testing::AssertionResult hybrid_as_sgdisk_writes(const std::string& path, const std::string& dir,
                                                 const std::string& hybrid)
{
    const std::string fresh = dir + "/fresh.img";
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        return testing::AssertionFailure() << "no " << path;
    make_image(fresh, static_cast<std::uint64_t>(sb.st_size));
    if (shell("sgdisk -R '" + fresh + "' '" + path + "' >/dev/null 2>&1 && sgdisk -h " + hybrid + " '" + fresh +
              "' >/dev/null 2>&1") != 0)
        return testing::AssertionFailure() << "sgdisk can't replicate the table of " << path;
    const std::string mine = read_file(path).substr(446, 66), theirs = read_file(fresh).substr(446, 66);
    if (mine != theirs)
        return testing::AssertionFailure() << "the MBR's entries differ from sgdisk's";
    return testing::AssertionSuccess();
}

std::string missing_tool()
{
    for (const char* program : {"sfdisk", "sgdisk", "mkfs.ext4", "mkfs.fat", "mcopy", "e2fsck", "resize2fs",
                                "dumpe2fs", "debugfs", "blkid"})
        if (!installed(program))
            return std::string(program) + " is not installed";
    return "";
}

struct MinCase {
    const char* name;
    std::string commands;           // makes $IMG (see FUNCTIONS)
    std::vector<std::string> args;  // after "IMG -out COPY -noprogress -minimize"
    std::uint64_t unit = 512;       // the table's sector size
    bool gpt = false;               // a GPT, else an MBR or no table
    bool damaged = false;           // the shrunk file system has faults that e2fsck -f -y mends
    std::string hybrid = "";        // a GPT's hybrid MBR: the partitions that sgdisk -h mirrors
};

std::ostream& operator<<(std::ostream& os, const MinCase& c)
{
    return os << c.name;
}

// What the shrink should give for the file system in the file at path, found by the same tools
// on a copy of it: e2fsck -f -y, then resize2fs -P's minimum plus keepfree MiB, never more than
// its size.
struct Expected {
    int e2fsck_status;
    std::uint64_t block_size, blocks, new_blocks;
    std::uint64_t minimum;  // resize2fs -P's smallest size, in blocks
};

Expected expected_shrink(const std::string& path, std::uint64_t keepfree_mib)
{
    Expected e{};
    e.e2fsck_status = shell("e2fsck -f -y '" + path + "' >/dev/null 2>&1");
    const std::string head = dumpe2fs_head(path);
    e.block_size = sb_field(head, "Block size");
    e.blocks = sb_field(head, "Block count");
    const std::string said = capture("resize2fs -P '" + path + "' 2>/dev/null");
    const std::size_t at = said.find("Estimated minimum size of the filesystem: ");
    const std::uint64_t minimum = at == std::string::npos ? 0 : std::stoull(said.substr(said.find_first_of("0123456789", at)));
    const std::uint64_t room = e.block_size == 0 ? 0 : (keepfree_mib * MiB + e.block_size - 1) / e.block_size;
    e.new_blocks = std::min(e.blocks, minimum + room);
    e.minimum = minimum;
    return e;
}

std::uint64_t keepfree_of(const std::vector<std::string>& args)
{
    const auto at = std::find(args.begin(), args.end(), "-keepfree");
    return at == args.end() ? 32 : std::stoull(*(at + 1));
}

class Minimize : public testing::TestWithParam<MinCase> {};

// The copy's last ext2/3/4 file system is shrunk to resize2fs -P's minimum plus -keepfree, its
// partition ends with it, the copy is cut there; every file reads back the same, every other
// partition is byte for byte the image's, the judges pass, the image is unchanged, and the free
// blocks of every ext file system read as zeros, the copy taking no more than the file systems'
// used blocks and the other data, plus 5 %.
TEST_P(Minimize, ShrinksTheLastFileSystemOfTheCopy)
{
    const MinCase& c = GetParam();
    if (std::string why = cannot_run("-minimize is refused there", false) + missing_tool(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img");
    const int made = make_disk(c.commands, image, dir.path(""));
    if (made == 77)
        GTEST_SKIP() << "no loop device of 4096-byte sectors can be set up here (it needs root)";
    ASSERT_EQ(made, 0) << c.commands;
    const std::string hash = sha256(image);
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    const std::uint64_t length = static_cast<std::uint64_t>(sb.st_size);

    // The partitions and what they hold; the one that ends last is shrunk.
    const std::vector<Entry> parts = partitions(image, c.unit);
    std::vector<std::string> types;
    const Entry* last = nullptr;
    for (const Entry& e : parts) {
        types.push_back(extended(e) ? "" : fs_type(image, e.start * c.unit));
        if (!extended(e) && (last == nullptr || e.start + e.size > last->start + last->size))
            last = &e;
    }
    const std::uint64_t begin = last != nullptr ? last->start * c.unit : 0;
    const std::uint64_t bytes = last != nullptr ? last->size * c.unit : length;
    const std::string kind = fs_type(image, begin);
    ASSERT_TRUE(is_ext(kind)) << "the last partition holds " << kind;
    const std::string oracle = dir.path("oracle.fs");
    extract_to(image, begin, bytes, oracle);
    const Expected want = expected_shrink(oracle, keepfree_of(c.args));
    ASSERT_EQ(want.e2fsck_status != 0, c.damaged) << "e2fsck -f -y on a copy of the file system: " << want.e2fsck_status;
    ASSERT_NE(want.new_blocks, 0u);
    const std::uint64_t new_bytes = want.new_blocks * want.block_size;
    const bool shrinks = want.new_blocks < want.blocks;

    // The table the copy should have: the last partition's end where its file system ends, and an
    // extended partition ending with its last logical partition.
    std::vector<Entry> new_parts = parts;
    std::uint64_t end = new_bytes / c.unit;
    for (Entry& e : new_parts)
        if (last != nullptr && e.number == last->number && shrinks)
            e.size = (new_bytes + c.unit - 1) / c.unit;
    for (Entry& e : new_parts)
        if (extended(e)) {
            std::uint64_t logical_end = 0;
            for (const Entry& l : new_parts)
                if (l.number >= 5)
                    logical_end = std::max(logical_end, l.start + l.size);
            e.size = logical_end - e.start;
        }
    for (const Entry& e : new_parts)
        end = std::max(end, e.start + e.size);
    const std::uint64_t backup_lbas = c.gpt ? (128 * 128 + c.unit - 1) / c.unit + 1 : 0;
    const std::uint64_t new_length = (end + backup_lbas) * c.unit;

    // The lines: those of a plain -out up to " - Written", then the check's and the shrink's.
    RunResult plain = run_tool({image, "-out", dir.path("plain.img"), "-noprogress"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string where = last != nullptr ? " in partition " + std::to_string(last->number) : "";
    std::string lines = before_written(plain.out);
    if (c.damaged)
        lines += " - e2fsck mended the " + kind + " file system" + where + " of the copy\n";
    lines += shrinks ? " - " + kind + " file system" + where + " shrunk from " + with_commas(want.blocks * want.block_size) +
                           " to " + with_commas(new_bytes) + " bytes\n"
           : want.minimum >= want.blocks
               ? " - " + kind + " file system" + where + " is at its smallest already\n"
               : " - " + kind + " file system" + where + " is within -keepfree " + std::to_string(keepfree_of(c.args)) +
                     " MiB of its smallest size; it is kept as it is\n";
    // The free space of every file system of the copy left out, as their judges count it.
    std::vector<Entry> by_number = new_parts;
    std::sort(by_number.begin(), by_number.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    if (parts.empty())
        lines += "@FREE0@";
    for (const Entry& e : by_number)
        if (!extended(e))
            lines += "@FREE" + std::to_string(e.number) + "@";
    lines += " - Written " + with_commas(new_length) + " bytes into " + copy + "; " + with_commas(length - new_length) +
             " bytes of empty space left out\n";
    if (c.gpt)  // in sectors of 512 bytes, as the tool counts them unless told
        lines += " - GPT backup table written at sector " + std::to_string(end * c.unit / 512) + "\n";

    std::vector<std::string> args{image, "-out", copy, "-noprogress", "-minimize"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(sha256(image), hash) << "the image changed";
    if (parts.empty())
        lines.replace(lines.find("@FREE0@"), 7, free_space_line(copy, 0, 0));
    for (const Entry& e : new_parts)
        if (!extended(e)) {
            const std::string mark = "@FREE" + std::to_string(e.number) + "@";
            lines.replace(lines.find(mark), mark.size(), free_space_line(copy, e.number, e.start * c.unit));
        }
    EXPECT_EQ(report(r.out), lines);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(stat(copy.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(sb.st_size), new_length);

    // The table.
    bool loop = true;
    const std::vector<Entry> got = partitions(copy, c.unit, &loop);
    ASSERT_TRUE(loop) << "no loop device of " << c.unit << "-byte sectors can be set up for sfdisk";
    EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(new_parts));
    if (c.gpt) {
        EXPECT_TRUE(sgdisk_verifies(copy, c.unit));
        if (!c.hybrid.empty()) {
            EXPECT_TRUE(hybrid_as_sgdisk_writes(copy, dir.path(""), c.hybrid));
        }
    } else if (!parts.empty()) {
        EXPECT_TRUE(sfdisk_verifies(copy, c.unit));
        if (c.unit == 512) {
            EXPECT_TRUE(entries_as_sfdisk_writes(copy, dir.path("")));
        }
    }

    // Every partition: an ext file system is whole, reads back the same, and its free blocks are
    // holes; any other is the image's, byte for byte.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ext_ranges;
    std::uint64_t used = 0;
    std::vector<Entry> judged = new_parts;
    if (judged.empty())
        judged.push_back({0, 0, new_bytes / c.unit, ""});
    for (std::size_t i = 0; i < judged.size(); ++i) {
        const Entry& e = judged[i];
        const std::string type = parts.empty() ? kind : types[i];
        const std::uint64_t at = e.start * c.unit, size = e.size * c.unit;
        SCOPED_TRACE("partition " + std::to_string(e.number) + " (" + type + ")");
        if (extended(e))
            continue;
        if (!is_ext(type)) {
            EXPECT_EQ(shell("cmp -s -n " + std::to_string(size) + " -i " + std::to_string(at) + ":" + std::to_string(at) +
                            " '" + image + "' '" + copy + "'"),
                      0)
                << "its bytes differ from the image's";
            continue;
        }
        EXPECT_TRUE(e2fsck_verifies(copy, at, size));
        const std::string number = std::to_string(e.number);
        const std::string mine = dir.path("copy" + number + ".fs"), theirs = dir.path("image" + number + ".fs");
        extract_to(copy, at, size, mine);
        const Entry& source = parts.empty() ? Entry{0, 0, length / c.unit, ""} : parts[i];
        extract_to(image, source.start * c.unit, source.size * c.unit, theirs);
        const std::string head = dumpe2fs_head(mine);
        if (last == nullptr || e.number == last->number) {
            EXPECT_EQ(sb_field(head, "Block count") * sb_field(head, "Block size"), new_bytes);
        }
        rdump(theirs, dir.path("image" + number));
        rdump(mine, dir.path("copy" + number));
        EXPECT_EQ(shell("diff -r '" + dir.path("image" + number) + "' '" + dir.path("copy" + number) + "'"), 0)
            << "its files differ from the image's";
        EXPECT_EQ(nonzero_free_bytes(mine), 0u) << "its free blocks hold data";
        ext_ranges.emplace_back(at, at + size);
        used += (sb_field(head, "Block count") - sb_field(head, "Free blocks")) * sb_field(head, "Block size");
    }
    const std::uint64_t rest = data_outside(copy, ext_ranges);
    EXPECT_LE(allocated(copy), (used + rest) * 105 / 100)
        << "the file systems use " << used << " bytes, and " << rest << " bytes of data lie outside them";
}

// The image of the card: 128 MiB, FAT32 at 2048 for 34 MiB, then ext4 (1 KiB blocks, without
// 64bit and metadata_csum, as older cards have it) to the end.
const std::string CARD = "truncate -s 128M \"$IMG\" && "
                         "printf 'label: dos\\nstart=2048, size=69632, type=c\\nstart=71680, type=83\\n' | sfdisk -q \"$IMG\" && "
                         "fat fat 34M -F 32 -s 1 && ext ext 93M mkfs.ext4 -O ^64bit,^metadata_csum && "
                         "put fat 2048 && put ext 71680\n";

// A GPT disk of 128 MiB that sgdisk makes with its options table: an EFI system partition
// (FAT32) at 2048 for 34 MiB, then ext4 (4 KiB blocks, 64bit, metadata_csum) to the end.
std::string gpt_efi(const std::string& table)
{
    return "truncate -s 128M \"$IMG\" && sgdisk " + table + " \"$IMG\" >/dev/null && fat fat 34M -F 32 -s 1 && "
           "ext ext 92M mkfs.ext4 -b 4096 && put fat 2048 && put ext 71680\n";
}

const std::string GPT_EFI = gpt_efi("-n 1:2048:+34M -t 1:ef00 -n 2:0:0 -t 2:8300");

// One partition from 2048 to the end of an MBR disk of size, holding $DIR/ext.
std::string mbr_one(const std::string& size)
{
    return "truncate -s " + size + " \"$IMG\" && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q \"$IMG\" && "
           "put ext 2048\n";
}

INSTANTIATE_TEST_SUITE_P(
    minimize, Minimize,
    testing::Values(
        MinCase{"card", CARD, {}},
        MinCase{"card_keepfree_0", CARD, {"-keepfree", "0"}},
        MinCase{"card_keepfree_5", CARD, {"-keepfree", "5"}},
        MinCase{"gpt_efi_and_ext4", GPT_EFI, {}, 512, true},
        // Entry 2 first on the disk, entry 1 after it: the one that ends last is shrunk.
        MinCase{"gpt_entry_1_ends_last", gpt_efi("-n 2:2048:+34M -t 2:ef00 -n 1:0:0 -t 1:8300"), {}, 512, true},
        // The same with a hybrid MBR whose entry mirrors partition 2: it follows the shrink.
        MinCase{"gpt_hybrid_mbr", gpt_efi("-n 1:2048:+34M -t 1:ef00 -n 2:0:0 -t 2:8300 -h 2"), {}, 512, true, false, "2"},
        // GPT of 4096-byte sectors: FAT16 (4096-byte sectors) at 256, then partition 2 to the end
        // holding an ext4 of 80 MiB in 1 KiB blocks, shrunk to no whole number of sectors here
        // (resize2fs -P: 15066 blocks): the partition ends at the sector that holds its end.
        MinCase{"gpt_4096_byte_sectors",
                "truncate -s 96M \"$IMG\" && gpt4k -n 1:256:+8M -t 1:0700 -n 2:2304:0 -t 2:8300 && "
                "fat fat 8M -S 4096 && ext ext 80M mkfs.ext4 -b 1024 && put fat 256 4096 && put ext 2304 4096\n",
                {}, 4096, true},
        // MBR of 4096-byte sectors: FAT16 at 256, ext4 (1 KiB blocks) from 2304 to the end.
        MinCase{"mbr_4096_byte_sectors",
                "truncate -s 96M \"$IMG\" && mbr4k 'label: dos\\nstart=256, size=2048, type=6\\nstart=2304, "
                "type=83\\n' && fat fat 8M -S 4096 && ext ext 80M mkfs.ext4 -b 1024 && put fat 256 4096 && "
                "put ext 2304 4096\n",
                {}, 4096},
        // ext2 in a primary, an extended partition to the disk's end with FAT16 in logical
        // partition 5 and ext4 in logical partition 6, the last: the ext2 keeps its size, and its
        // free blocks become holes too.
        MinCase{"ext4_in_a_logical_partition",
                "truncate -s 128M \"$IMG\" && printf 'label: dos\\nstart=2048, size=40960\\nstart=43008, type=5\\n"
                "start=45056, size=40960, type=6\\nstart=88064, type=83\\n' | sfdisk -q \"$IMG\" && "
                "ext prim 20M mkfs.ext2 && fat fat 20M -F 16 && ext ext 85M mkfs.ext4 && "
                "put prim 2048 && put fat 45056 && put ext 88064\n",
                {}},
        MinCase{"bare_ext4", "ext ext 64M mkfs.ext4 && cp --sparse=always \"$DIR/ext\" \"$IMG\"\n", {}},
        MinCase{"ext2_without_journal", "ext ext 63M mkfs.ext2 && " + mbr_one("64M"), {}},
        MinCase{"ext3_in_a_gpt",
                "truncate -s 64M \"$IMG\" && sgdisk -n 1:2048:0 \"$IMG\" >/dev/null && ext ext 62M mkfs.ext3 && "
                "put ext 2048\n",
                {}, 512, true},
        MinCase{"ext4_64bit_metadata_csum",
                "ext ext 79M mkfs.ext4 -b 4096 -O 64bit,metadata_csum && " + mbr_one("80M"), {}},
        // 16 MiB holding 3.5 MiB of files: with 32 MiB to keep free, it can't shrink.
        MinCase{"at_its_smallest_already",
                "truncate -s 25M \"$IMG\" && printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, "
                "size=32768\\n' | sfdisk -q \"$IMG\" && fat fat 8M && ext ext 16M mkfs.ext4 && put fat 2048 && "
                "put ext 18432\n",
                {}},
        // Shrunk to its smallest already by resize2fs -M, again until it stays (resize2fs -P then
        // gives its size): -keepfree 0 leaves it as it is.
        MinCase{"at_its_smallest_keepfree_0",
                "ext ext 63M mkfs.ext4 && for i in 1 2 3 4 5 6; do e2fsck -f -y \"$DIR/ext\" >/dev/null 2>&1; "
                "resize2fs -M \"$DIR/ext\" >/dev/null 2>&1; done; e2fsck -f -y \"$DIR/ext\" >/dev/null 2>&1; "
                "truncate -s 64M \"$IMG\" && printf 'label: dos\\nstart=2048, size=%s, type=83\\n' "
                "$(( $(stat -c %s \"$DIR/ext\") / 512 )) | sfdisk -q \"$IMG\" && put ext 2048\n",
                {"-keepfree", "0"}},
        // An inode in use marked free in its bitmap: e2fsck -f -y mends it, with status 1.
        MinCase{"mended_by_e2fsck",
                "ext ext 63M mkfs.ext4 && debugfs -w -R 'freei /a/1' \"$DIR/ext\" >/dev/null 2>&1 && " + mbr_one("64M"),
                {}, 512, false, true}),
    [](const testing::TestParamInfo<MinCase>& info) { return std::string(info.param.name); });

// ---- Refusals ----

// A card of 64 MiB (FAT16 at 2048, ext4 from 34816 to its end), cut to 40 MiB.
const std::string CUT_CARD = "truncate -s 64M \"$IMG\" && printf 'label: dos\\nstart=2048, size=32768, type=6\\n"
                             "start=34816, type=83\\n' | sfdisk -q \"$IMG\" && fat fat 16M && ext ext 47M mkfs.ext4 && "
                             "put fat 2048 && put ext 34816 && truncate -s 40M \"$IMG\"\n";

struct RefusedCase {
    const char* name;
    std::string commands;  // makes $IMG
    std::string error;     // the first line on the standard error
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c)
{
    return os << c.name;
}

class Refusals : public testing::TestWithParam<RefusedCase> {};

// The run fails with status 1 and its message; no file is left, and the image is unchanged.
TEST_P(Refusals, LeaveNoFile)
{
    const RefusedCase& c = GetParam();
    if (std::string why = cannot_run("-minimize is refused there", false) + missing_tool(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img");
    ASSERT_EQ(make_disk(c.commands, image, dir.path("")), 0) << c.commands;
    const std::string hash = sha256(image), names = names_in(dir.path(""));
    const RunResult r = run_tool({image, "-out", copy, "-noprogress", "-minimize"});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.error + "\n") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(" - Written "), std::string::npos) << r.out;
    EXPECT_EQ(names_in(dir.path("")), names) << "a file was left";
    EXPECT_EQ(sha256(image), hash) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(
    minimize, Refusals,
    testing::Values(
        // An incompatible feature that e2fsck doesn't know: it can't open the file system (status 8).
        RefusedCase{"e2fsck_cannot_mend",
                    "ext ext 63M mkfs.ext4 && debugfs -w -R 'feature FEATURE_I19' \"$DIR/ext\" >/dev/null 2>&1 && " +
                        mbr_one("64M"),
                    "Error shrinking the copy: e2fsck could not mend the file system (status 8)"},
        RefusedCase{"fat32_in_the_last_partition",
                    "truncate -s 96M \"$IMG\" && printf 'label: dos\\nstart=2048, size=40960\\nstart=43008, type=c\\n' | "
                    "sfdisk -q \"$IMG\" && ext ext 20M mkfs.ext4 && fat fat 34M -F 32 -s 1 && put ext 2048 && "
                    "put fat 43008\n",
                    "Error shrinking the copy: partition 2 holds no ext2, ext3, ext4 or NTFS file system"},
        // An ext4 of 30 MiB in a partition of 20 MiB: it doesn't fit.
        RefusedCase{"ext4_larger_than_its_partition",
                    "truncate -s 64M \"$IMG\" && printf 'label: dos\\nstart=2048, size=40960\\n' | sfdisk -q \"$IMG\" && "
                    "ext ext 30M mkfs.ext4 && put ext 2048\n",
                    "Error shrinking the copy: partition 1's ext4 file system is larger than its partition"},
        // A 64 MiB card whose ext4 partition runs to its end, cut to 40 MiB.
        RefusedCase{"card_cut_short", CUT_CARD,
                    "Error shrinking the copy: the image ends inside partition 2, at sector 81920 of the 131072 that "
                    "the table gives it; the image was cut short"},
        // The same without a table: an ext4 of 64 MiB cut to 40 MiB.
        RefusedCase{"bare_ext4_cut_short",
                    "ext ext 64M mkfs.ext4 && cp --sparse=always \"$DIR/ext\" \"$IMG\" && truncate -s 40M \"$IMG\"\n",
                    "Error shrinking the copy: the image ends inside its file system, at sector 81920 of the 131072 "
                    "that it gives itself; the image was cut short"},
        // Random bytes after a zeroed first sector: no table, no file system.
        RefusedCase{"no_table_and_no_ext",
                    "head -c 8M /dev/urandom > \"$IMG\" && dd if=/dev/zero of=\"$IMG\" bs=4096 count=1 conv=notrunc "
                    "status=none\n",
                    "Error shrinking the copy: the image holds no ext2, ext3, ext4 or NTFS file system"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---- Sources ----

// Copies the file at path into the pipe fd in pieces of 1 MiB, then closes it.
std::function<void(pid_t, int)> file_feeder(const std::string& path)
{
    return [path](pid_t, int fd) {
        signal(SIGPIPE, SIG_IGN);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> piece(MiB);
        bool open = true;
        while (open && (in.read(piece.data(), MiB) || in.gcount() > 0))
            for (std::streamsize done = 0, n = in.gcount(); open && done < n;) {
                const ssize_t w = write(fd, piece.data() + done, static_cast<std::size_t>(n - done));
                open = w > 0;
                done += w;
            }
        close(fd);
    };
}

struct SourceCase {
    const char* name;
    std::string commands;  // makes $IMG: its partition 2, the last, holds ext4
};

std::ostream& operator<<(std::ostream& os, const SourceCase& c)
{
    return os << c.name;
}

class Sources : public testing::TestWithParam<SourceCase> {};

// The image read through a pipe and from a read-only loop device gives the lines and the copy
// that its file gives, but for the time stamps that e2fsck and resize2fs write: the same length,
// the same bytes outside the ext4 partition, the same files, and dumpe2fs's listing the same but
// its times.
TEST_P(Sources, PipeAndLoopDeviceGiveTheSameCopy)
{
    if (std::string why = cannot_run("-minimize is refused there", false) + missing_tool(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), from_file = dir.path("file.img");
    ASSERT_EQ(make_disk(GetParam().commands, image, dir.path("")), 0);
    const RunResult r = run_tool({image, "-out", from_file, "-noprogress", "-minimize"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Entry> parts = partitions(from_file, 512);
    ASSERT_EQ(parts.size(), 2u);
    const std::uint64_t at = parts[1].start * 512, size = parts[1].size * 512;
    struct stat sb;
    ASSERT_EQ(stat(from_file.c_str(), &sb), 0);
    const std::uint64_t length = static_cast<std::uint64_t>(sb.st_size);
    extract_to(from_file, at, size, dir.path("file.fs"));
    rdump(dir.path("file.fs"), dir.path("file"));
    const std::string listing = dumpe2fs_timeless(dir.path("file.fs"));

    const std::string device = attach_loop(image);
    std::optional<Undo> detach;
    if (!device.empty())
        detach.emplace(detach_loop_command(device));
    for (const std::string source : {"pipe", "loop"}) {
        SCOPED_TRACE("from a " + source);
        if (source == "loop" && device.empty())
            continue;
        const std::string copy = dir.path(source + ".img");
        RunOptions options;
        if (source == "pipe")
            options.feeder = file_feeder(image);
        const RunResult s = run_tool({source == "pipe" ? "-" : device, "-out", copy, "-noprogress", "-minimize"}, options);
        ASSERT_EQ(s.status, 0) << s.err;
        std::string said = report(s.out);
        if (const std::size_t at = said.find(" into " + copy + ";"); at != std::string::npos)
            said.replace(at + 6, copy.size(), from_file);
        EXPECT_EQ(said, report(r.out));
        ASSERT_EQ(stat(copy.c_str(), &sb), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(sb.st_size), length);
        EXPECT_EQ(shell("cmp -s -n " + std::to_string(at) + " '" + from_file + "' '" + copy + "'"), 0)
            << "the bytes before the ext4 partition differ";
        EXPECT_EQ(shell("cmp -s -i " + std::to_string(at + size) + " '" + from_file + "' '" + copy + "'"), 0)
            << "the bytes after the ext4 partition differ";
        extract_to(copy, at, size, dir.path(source + ".fs"));
        EXPECT_EQ(dumpe2fs_timeless(dir.path(source + ".fs")), listing);
        rdump(dir.path(source + ".fs"), dir.path(source));
        EXPECT_EQ(shell("diff -r '" + dir.path("file") + "' '" + dir.path(source) + "'"), 0) << "the files differ";
    }
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup needs root): the pipe was judged alone";
}

// The card's MBR comes first, where the ext4's start is known at once; a GPT's array after it.
INSTANTIATE_TEST_SUITE_P(minimize, Sources,
                         testing::Values(SourceCase{"card", CARD}, SourceCase{"gpt_efi_and_ext4", GPT_EFI}),
                         [](const testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// ---- Cut short, and the result file ----

// The card cut short inside its last partition (sfdisk -V finds its partition 2 past the end): a
// pipe is refused as its file is, after the scan, leaving no file; a plain -out and -cut go on,
// with the table's warning.
TEST(CutShort, RefusedFromAPipeWhilePlainOutAndCutGoOn)
{
    if (std::string why = cannot_run("-minimize is refused there", false) + missing_tool(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img");
    ASSERT_EQ(make_disk(CUT_CARD, image, dir.path("")), 0);
    EXPECT_FALSE(sfdisk_verifies(image)) << "the card was not cut inside its partition";
    const std::string names = names_in(dir.path(""));
    RunOptions piped;
    piped.feeder = file_feeder(image);
    const RunResult r = run_tool({"-", "-out", copy, "-noprogress", "-minimize"}, piped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error shrinking the copy: the image ends inside partition 2, at sector 81920 of the 131072 that "
                     "the table gives it; the image was cut short\n");
    EXPECT_NE(r.out.find("Time taken"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(dir.path("")), names) << "a file was left";

    const std::string warning = " - Warning: the partition table reaches past the image's end; the image was cut "
                                "before, or the table is wrong\n";
    const RunResult plain = run_tool({image, "-out", copy, "-noprogress"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(warning), std::string::npos) << plain.out;
    EXPECT_EQ(read_file(copy), read_file(image));
    const RunResult cut = run_tool({copy, "-cut", "-noprogress"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find(warning), std::string::npos) << cut.out;
}

// The result file of -minimize holds the sector that the report printed, before the shrink's
// table edits (after them a GPT's backup table no longer matches its primary one).
TEST(ResultFile, HoldsTheSectorPrinted)
{
    if (std::string why = cannot_run("-minimize is refused there", false) + missing_tool(); !why.empty())
        GTEST_SKIP() << why;
    for (const std::string& commands : {GPT_EFI, CARD}) {
        SCOPED_TRACE(commands);
        TempDir dir(test_build_folder());
        const std::string image = dir.path("disk.img"), result = dir.path("r.txt");
        ASSERT_EQ(make_disk(commands, image, dir.path("")), 0);
        const RunResult r = run_tool({image, "-out", dir.path("copy.img"), "-noprogress", "-minimize", "-result", result});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string key = " - Empty space found at sector ";
        const std::size_t at = r.out.find(key);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::size_t from = at + key.size();
        EXPECT_EQ(read_file(result), r.out.substr(from, r.out.find('\n', from) - from));
    }
}

}  // namespace
