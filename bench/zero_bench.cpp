// The zero test and the zero-run tracker alone, on blocks in memory.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zerorun.h"

namespace {

// The byte test over an empty buffer of state.range(0) bytes, for the pad value state.range(1)
// (0, or 0xFF as in erased flash): the test's full cost, which is the same for any pad value.
void BM_LastData(benchmark::State& state)
{
    const auto pad = static_cast<unsigned char>(state.range(1));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), pad);
    for (auto _ : state)
        benchmark::DoNotOptimize(last_data(bytes.data(), bytes.size(), pad));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LastData)->ArgsProduct({{512, 4096, BLOCK_BYTES}, {0, 0xff}});

// One block fed to the tracker with 512-byte sectors: zeros (every byte tested) or random data.
void BM_FeedBlock(benchmark::State& state)
{
    std::vector<unsigned char> block(BLOCK_BYTES, 0);
    if (state.range(0) != 0) {
        std::mt19937 random(1);
        for (auto& b : block)
            b = static_cast<unsigned char>(random());
    }
    ZeroRun run{512};
    for (auto _ : state) {
        zerorun_feed(run, block.data(), block.size());
        benchmark::DoNotOptimize(run.data_end);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BLOCK_BYTES);
    state.SetLabel(state.range(0) != 0 ? "random" : "zeros");
}
BENCHMARK(BM_FeedBlock)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
