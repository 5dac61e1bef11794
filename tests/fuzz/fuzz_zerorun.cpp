// Feeds the zero-run tracker a window built from the input, in pieces and with holes, and
// checks its answer against the model; a second tracker gets the same pieces in the reverse
// order, as a scan from the end feeds them.
//
// Input: two bytes choose the sector size (the top bit of the second also the pad byte: 0 or
// 0xFF), then two bytes per step:
//   kind 0: that many pad bytes;  kind 1: one byte that differs from the pad byte;
//   kind 2: a hole of 8 times that many bytes;  kind 3: the piece size for later bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../model.h"
#include "zerorun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const std::uint64_t large[] = {512, 4096, 524288, 524289, 1048576};
    const unsigned pick = data[0] | data[1] << 8;
    const std::uint64_t sector = data[0] < 200 ? 1 + pick % 5000 : large[pick % 5];
    const unsigned char pad = data[1] & 0x80 ? 0xFF : 0x00;

    ZeroRun run{sector};
    run.pad = pad;
    std::vector<unsigned char> window, bytes;
    // The pieces fed, as (offset, length, hole), for the second tracker.
    struct Piece {
        std::size_t off, len;
        bool hole;
    };
    std::vector<Piece> pieces;
    std::size_t piece = 1 << 20;
    auto feed_bytes = [&] {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            pieces.push_back({window.size() + at, n, false});
            zerorun_feed(run, bytes.data() + at, n);
        }
        window.insert(window.end(), bytes.begin(), bytes.end());
        bytes.clear();
    };
    for (std::size_t i = 2; i + 1 < size && window.size() < (1u << 18); i += 2) {
        const unsigned kind = data[i] >> 6;
        const std::size_t n = ((data[i] & 63u) << 8 | data[i + 1]) + 1;
        if (kind == 0) {
            bytes.insert(bytes.end(), n, pad);
        } else if (kind == 1) {
            bytes.push_back(static_cast<unsigned char>(pad ^ (data[i + 1] | 1)));
        } else if (kind == 2) {
            feed_bytes();
            pieces.push_back({window.size(), 8 * n, true});
            zerorun_feed_zeros_at(run, window.size(), 8 * n);
            window.insert(window.end(), 8 * n, 0);
        } else {
            feed_bytes();
            piece = n;
        }
    }
    feed_bytes();
    const std::uint64_t want = model_result(window.data(), window.size(), sector, pad);
    if (zerorun_finish(run) != want)
        std::abort();

    ZeroRun back{sector};
    back.pad = pad;
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
        if (p->hole)
            zerorun_feed_zeros_at(back, p->off, p->len);
        else
            zerorun_feed_at(back, p->off, window.data() + p->off, p->len);
    }
    if (zerorun_finish(back) != want)
        std::abort();
    return 0;
}
