// Randomized comparison of the scan with the plain statement of the answer in model.h.
//
// Every case is made from its own seed: an image of random size with nonzero bytes at block and
// sector edges, a sector size, perhaps a window and a pad value, and a way to read it (written
// out, sparse with or without -fullscan, or a pipe that delivers random short chunks). The scan
// runs through check(), as the command line runs it, forwards and with -tailfirst, and each
// result file is compared with the model. A third of the files without a window are then cut
// with -cut: the new length must be the model's result × sector size, and every byte before it
// unchanged.
//
//   SECTRAIL_SEED=N    first seed (default 20261221)
//   SECTRAIL_CASES=N   how many cases (default 3000; 50 under wine)
//   SECTRAIL_REPLAY=N  run only the case with seed N, as a failure names it
//
// With SECTRAIL_WINE_EXE set, each case runs the Windows build as a process instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "options.h"
#include "run.h"
#include "platform.h"
#include "../src/run.h"  // check: the tool's run; "run.h" is the test helpers' tests/run.h
#include "zerorun.h"

namespace {

constexpr std::uint64_t B = BLOCK_BYTES;

enum class Mode { dense, sparse, sparse_full, pipe };

const char* mode_name(Mode m)
{
    switch (m) {
    case Mode::dense:
        return "dense";
    case Mode::sparse:
        return "sparse";
    case Mode::sparse_full:
        return "sparse -fullscan";
    case Mode::pipe:
        return "pipe";
    }
    return "?";
}

struct Case {
    std::uint64_t seed = 0;
    std::int32_t sector_size = 512;
    unsigned char pad = 0;  // -pad: the value of empty bytes
    std::vector<unsigned char> image;
    std::int64_t cropstart = 0;
    std::int64_t cropend = 0;
    Mode mode = Mode::dense;
    std::vector<std::size_t> chunks;  // pipe write sizes, in turn
};

std::string describe(const Case& c)
{
    std::ostringstream s;
    s << "seed " << c.seed << ": size " << c.image.size() << ", sector " << c.sector_size << ", window "
      << c.cropstart << ".." << c.cropend << ", pad " << int(c.pad) << ", " << mode_name(c.mode) << ", data at";
    int shown = 0;
    for (std::size_t i = 0; i < c.image.size() && shown < 8; ++i)
        if (c.image[i] != c.pad) {
            s << " " << i;
            ++shown;
        }
    return s.str();
}

std::uint64_t pick(std::mt19937_64& random, std::uint64_t below)
{
    return below == 0 ? 0 : random() % below;
}

Case make_case(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    static const std::int32_t sizes[] = {1, 512, 1000, 4096, 524288, 524289, 1048576};
    Case c;
    c.seed = seed;
    c.sector_size = sizes[pick(random, std::size(sizes))];
    const std::uint64_t s = static_cast<std::uint64_t>(c.sector_size);

    // Size: empty, small, at or next to a sector or block edge, or anything up to 4 MiB.
    std::uint64_t size = 0;
    switch (pick(random, 5)) {
    case 0:
        size = pick(random, 3) == 0 ? 0 : pick(random, 5000);
        break;
    case 1:
        size = std::min<std::uint64_t>((1 + pick(random, 4 * B / s + 1)) * s, 4 * B) + pick(random, 5) - 2;
        break;
    case 2:
        size = (1 + pick(random, 8)) * B + pick(random, 5) - 2;
        break;
    default:
        size = pick(random, 4 * 1024 * 1024);
        break;
    }
    // Now and then empty space of another value (erased flash), written out: a case of that
    // kind has no holes but those of a sparse mode's zero pages, which are data then.
    if (pick(random, 4) == 0)
        c.pad = pick(random, 2) ? 0xff : static_cast<unsigned char>(1 + pick(random, 255));
    c.image.assign(size, c.pad);

    // Nonzero bytes where a fault would hide, and now and then a run of random data.
    const std::uint64_t count = pick(random, 6);
    for (std::uint64_t i = 0; i < count && size > 0; ++i) {
        std::uint64_t at = 0;
        switch (pick(random, 6)) {
        case 0:
            at = (1 + pick(random, size / B + 1)) * B - pick(random, 2);
            break;
        case 1:
            at = pick(random, size / s + 2) * s - pick(random, 2);
            break;
        case 2:
            at = size - 1 - pick(random, std::min<std::uint64_t>(size, s + 2));
            break;
        default:
            at = pick(random, size);
            break;
        }
        if (at < size)
            c.image[at] = static_cast<unsigned char>(c.pad + 1 + pick(random, 255));
    }
    if (size > 0 && pick(random, 4) == 0) {
        std::uint64_t from = pick(random, size), len = std::min<std::uint64_t>(pick(random, 70000), size - from);
        for (std::uint64_t i = 0; i < len; ++i)
            c.image[from + i] = static_cast<unsigned char>(random());
    }

    // A window now and then: a start, an end, or both, sometimes past the image's end.
    const std::int64_t sectors = static_cast<std::int64_t>((size + s - 1) / s);
    if (pick(random, 2) == 0) {
        if (pick(random, 3) != 0)
            c.cropstart = static_cast<std::int64_t>(pick(random, static_cast<std::uint64_t>(sectors) + 3));
        if (pick(random, 3) != 0)
            c.cropend = c.cropstart + 1 + static_cast<std::int64_t>(pick(random, static_cast<std::uint64_t>(sectors) + 3));
    }

    // Pipe writes: a few sizes at and around the edges, taken in turn, and one large one so that
    // a case stays quick.
    c.mode = static_cast<Mode>(pick(random, 4));
    for (std::uint64_t i = 0, n = pick(random, 5); i < n; ++i) {
        static const std::size_t edges[] = {1, 2, 511, 512, 513, 4095, 4099, 65536, 524287, 524288};
        c.chunks.push_back(pick(random, 2) ? edges[pick(random, std::size(edges))] : 1 + pick(random, 100000));
    }
    c.chunks.push_back(65536 + pick(random, 1 << 20));

    // A sparse image with another pad value: zeros (holes, and so data) up to a random point,
    // then empty pad bytes.
    if (c.pad != 0 && (c.mode == Mode::sparse || c.mode == Mode::sparse_full)) {
        const std::uint64_t cut = pick(random, size + 1);
        std::replace(c.image.begin(), c.image.begin() + static_cast<std::ptrdiff_t>(cut), c.pad, static_cast<unsigned char>(0));
    }
    return c;
}

// What the scan must give: the model's result for the window, or a failure status.
struct Expected {
    int status;
    std::uint64_t result;
};

Expected expected_for(const Case& c)
{
    const std::uint64_t s = static_cast<std::uint64_t>(c.sector_size);
    const std::uint64_t size = c.image.size();
    const std::uint64_t begin = static_cast<std::uint64_t>(c.cropstart) * s;
    // A window that starts at or past the end fails, unless a window end is given: then a file
    // has an empty window, and a stream fails only when it ends before the start.
    if (c.cropstart != 0 && begin >= size) {
        bool fails = c.cropend == 0 || (c.mode == Mode::pipe && begin > size);
        return {fails ? exit_code(Exit::failed) : exit_code(Exit::ok), NO_RUN};
    }
    std::uint64_t end = c.cropend != 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(c.cropend) * s, size) : size;
    return {exit_code(Exit::ok), model_result(c.image.data() + begin, static_cast<std::size_t>(end - begin), s, c.pad)};
}

// Writes the image to path: every byte, or only the 4 KiB pages that hold data.
void write_image(const Case& c, const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.image.size())), 0);
    const std::size_t page = 4096;
    for (std::size_t at = 0; at < c.image.size(); at += page) {
        std::size_t n = std::min(page, c.image.size() - at);
        bool data = c.mode == Mode::dense || c.mode == Mode::pipe ||
                    std::any_of(c.image.begin() + static_cast<std::ptrdiff_t>(at),
                                c.image.begin() + static_cast<std::ptrdiff_t>(at + n), [](unsigned char b) { return b; });
        if (data) {
            ASSERT_EQ(pwrite(fd, c.image.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        }
    }
    close(fd);
}

// Runs the case through check() with the standard output silenced; returns the status and the
// result file's content.
std::pair<int, std::string> run_case(const Case& c, const TempDir& dir, bool tailfirst, bool cut)
{
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    Settings settings;
    settings.sector_size = c.sector_size;
    settings.cropstart = c.cropstart;
    settings.cropend = c.cropend;
    settings.noprogress = true;
    settings.fullscan = c.mode == Mode::sparse_full;
    settings.pad = c.pad;
    settings.tailfirst = tailfirst;
    settings.cut = settings.gpt = cut;
    settings.resultfile = std::fopen(res.c_str(), "w");

    int saved_in = -1;
    std::thread writer;
    const std::string path = c.mode == Mode::pipe ? std::string("-") : image;
    if (c.mode == Mode::pipe) {
        int fds[2];
        if (pipe(fds) != 0)
            return {-1, "pipe"};
        saved_in = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        writer = std::thread([&c, fd = fds[1]] {
            std::size_t pos = 0;
            for (std::size_t turn = 0; pos < c.image.size(); ++turn) {
                std::size_t n = std::min(c.chunks[turn % c.chunks.size()], c.image.size() - pos);
                ssize_t w = write(fd, c.image.data() + pos, n);
                if (w <= 0)
                    break;
                pos += static_cast<std::size_t>(w);
            }
            close(fd);
        });
    }
    std::fflush(stdout);
    int saved_out = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    int status = exit_code(check(path.c_str(), settings));
    std::fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);

    if (saved_in >= 0) {
        // Let the writer finish if the scan stopped early, then give the standard input back.
        std::vector<char> sink(65536);
        while (read(STDIN_FILENO, sink.data(), sink.size()) > 0) {
        }
        writer.join();
        dup2(saved_in, STDIN_FILENO);
        close(saved_in);
    }
    if (status != exit_code(Exit::ok))
        std::fclose(settings.resultfile);
    return {status, read_file(res)};
}

// Runs the case as a whole process (the Windows build under wine); returns the status and the
// result file's content.
std::pair<int, std::string> run_case_as_process(const Case& c, const TempDir& dir, bool tailfirst, bool cut)
{
    const std::string res = dir.path("res.txt");
    std::vector<std::string> args{c.mode == Mode::pipe ? std::string("-") : dir.path("disk.img"), "-noprogress",
                                  "-sectorsize", std::to_string(c.sector_size)};
    if (c.cropstart != 0)
        args.insert(args.end(), {"-begincrop", std::to_string(c.cropstart)});
    if (c.cropend != 0)
        args.insert(args.end(), {"-endcrop", std::to_string(c.cropend)});
    if (c.mode == Mode::sparse_full)
        args.push_back("-fullscan");
    if (c.pad != 0)
        args.insert(args.end(), {"-pad", std::to_string(c.pad)});
    if (tailfirst)
        args.push_back("-tailfirst");
    if (cut)
        args.push_back("-cut");
    args.insert(args.end(), {"-result", res});
    shell("rm -f '" + res + "'");
    RunOptions options;
    if (c.mode == Mode::pipe)
        options.feeder = chunked_feeder(std::string(c.image.begin(), c.image.end()), c.chunks);
    RunResult r = run_tool(args, options);
    return {r.status, read_file(res)};
}

std::uint64_t env_number(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(RandomComparison, ScanAgreesWithModel)
{
    signal(SIGPIPE, SIG_IGN);
    const bool replay = std::getenv("SECTRAIL_REPLAY") != nullptr;
    const std::uint64_t first = replay ? env_number("SECTRAIL_REPLAY", 0) : env_number("SECTRAIL_SEED", 20261221);
    const std::uint64_t cases = replay ? 1 : env_number("SECTRAIL_CASES", under_wine() ? 50 : 3000);
    TempDir dir;
    std::uint64_t failures = 0, by_mode[4] = {};
    for (std::uint64_t seed = first; seed < first + cases && failures < 10; ++seed) {
        Case c = make_case(seed);
        if (c.mode == Mode::sparse || c.mode == Mode::sparse_full || c.mode == Mode::dense)
            write_image(c, dir.path("disk.img"));
        Expected want = expected_for(c);
        std::string want_result = want.status != exit_code(Exit::ok) ? ""
                                  : want.result == NO_RUN ? "-1"
                                                          : std::to_string(want.result);
        // Forwards, then reading from the end, then perhaps cut (either way).
        const bool cut = c.cropstart == 0 && c.cropend == 0 && c.mode != Mode::pipe && seed % 3 == 0;
        for (int run = 0; run < (cut ? 3 : 2); ++run) {
            const bool tailfirst = run == 1 || (run == 2 && seed % 2 == 0);
            auto [status, result] = under_wine() ? run_case_as_process(c, dir, tailfirst, run == 2)
                                                 : run_case(c, dir, tailfirst, run == 2);
            std::string fault;
            if (status != want.status || result != want_result) {
                fault = "expected status " + std::to_string(want.status) + " result '" + want_result + "', got status " +
                        std::to_string(status) + " result '" + result + "'";
            } else if (run == 2) {
                const std::string bytes = read_file(dir.path("disk.img"));
                const std::uint64_t length =
                    want.result == NO_RUN ? c.image.size() : want.result * static_cast<std::uint64_t>(c.sector_size);
                if (bytes.size() != length || !std::equal(bytes.begin(), bytes.end(), c.image.begin(),
                                                           [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
                    fault = "cut to " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(length) +
                            (bytes.size() == length ? " (the bytes kept differ)" : "");
            }
            if (!fault.empty()) {
                ++failures;
                ADD_FAILURE() << describe(c) << (tailfirst ? ", -tailfirst" : ", forwards") << (run == 2 ? ", -cut" : "")
                              << "\n  " << fault << "\n  replay: SECTRAIL_REPLAY=" << seed << " "
                              << testing::internal::GetArgvs()[0];
            }
        }
        ++by_mode[static_cast<int>(c.mode)];
    }
    std::printf("%llu cases from seed %llu: %llu dense, %llu sparse, %llu sparse -fullscan, %llu pipe\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(by_mode[0]), static_cast<unsigned long long>(by_mode[1]),
                static_cast<unsigned long long>(by_mode[2]), static_cast<unsigned long long>(by_mode[3]));
}

// The rule as the README states it, on its own examples.
struct Documented {
    const char* what;
    std::uint64_t size;
    std::vector<std::uint64_t> data;
    std::uint64_t sector_size;
    std::uint64_t result;
};

TEST(Model, AgreesWithTheReadme)
{
    const std::vector<Documented> examples = {
        {"4 bytes of data, then zeros to 8 MiB (the Quick start)", 8 << 20, {0, 1, 2, 3}, 512, 1},
        {"100 zero bytes", 100, {}, 512, 0},
        {"data in the partial last sector", 768, {600}, 512, NO_RUN},
        {"1000-byte sectors, data at 524,100", 2 * B, {524100}, 1000, 525},
        {"data in the last whole sector", 4096, {4095}, 512, NO_RUN},
        {"empty image", 0, {}, 512, NO_RUN},
    };
    for (const Documented& e : examples) {
        std::vector<unsigned char> w(e.size, 0);
        for (std::uint64_t at : e.data)
            w[at] = 1;
        EXPECT_EQ(model_result(w.data(), w.size(), e.sector_size), e.result) << e.what;
    }
}

}  // namespace
