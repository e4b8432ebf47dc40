// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion kernel alone, in output samples per second on one thread: the plain loop and each
// vectorised kernel this processor can run, at v = 50, -150 and 0. convertBlock dispatches to the
// last one listed (marked *). Then the window's whole conversion, fconv, into a fresh output buffer
// (its first conversion) and into the buffer of the previous conversion (every later one).
//
//   build/bin/kernel_bench --benchmark_min_time=2

#include "engine/pitch_converter.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// 16 Mi samples: larger than the caches, as a real master is.
constexpr std::int64_t masterLength = std::int64_t { 16 } << 20;

const std::vector<std::uint8_t> &master()
{
    static const std::vector<std::uint8_t> samples = [] {
        std::mt19937 generator(7);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> bytes(masterLength);
        for (auto &b : bytes)
            b = static_cast<std::uint8_t>(byte(generator));
        return bytes;
    }();
    return samples;
}

void convert(benchmark::State &state, engine::ConvertKernel kernel)
{
    const int v = static_cast<int>(state.range(0));
    const float f = engine::singlePrecisionPitchFactor(v);
    const std::int32_t n = engine::outputLength(masterLength - 1, f).value();
    // Touched once before timing, so page faults of fresh memory are not counted.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 1);
    for (auto _ : state) {
        kernel(f, 0, n, master().data(), 0, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

engine::Master benchMaster()
{
    engine::Master m;
    m.hbuf.assign(44, 0);
    m.dbuf = master();
    return m;
}

void fconvFresh(benchmark::State &state)
{
    engine::Master m = benchMaster();
    std::int64_t samples = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> obuf;
        if (!engine::fconv(m, static_cast<int>(state.range(0)), obuf)) {
            state.SkipWithError("fconv failed");
            break;
        }
        samples += static_cast<std::int64_t>(obuf.size()) - 1;
        benchmark::DoNotOptimize(obuf.data());
    }
    state.SetItemsProcessed(samples);
}

void fconvReused(benchmark::State &state)
{
    engine::Master m = benchMaster();
    std::vector<std::uint8_t> obuf;
    const int v = static_cast<int>(state.range(0));
    if (!engine::fconv(m, v, obuf)) {
        state.SkipWithError("fconv failed");
        return;
    }
    for (auto _ : state) {
        if (!engine::fconv(m, v, obuf)) {
            state.SkipWithError("fconv failed");
            break;
        }
        benchmark::DoNotOptimize(obuf.data());
    }
    state.SetItemsProcessed(state.iterations() * (static_cast<std::int64_t>(obuf.size()) - 1));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (const auto &kernel : engine::availableKernels()) {
        const bool dispatched = kernel.kernel == engine::availableKernels().back().kernel;
        const std::string name = std::string("convert/") + kernel.name + (dispatched ? "*" : "");
        benchmark::RegisterBenchmark(name.c_str(), convert, kernel.kernel)
            ->ArgName("v")
            ->Arg(50)
            ->Arg(-150)
            ->Arg(0)
            ->Unit(benchmark::kMillisecond);
    }
    using Run = void (*)(benchmark::State &);
    const std::pair<const char *, Run> wholeConversions[] = { { "fconv/fresh-obuf", fconvFresh },
        { "fconv/reused-obuf", fconvReused } };
    for (const auto &[name, run] : wholeConversions)
        benchmark::RegisterBenchmark(name, run)
            ->ArgName("v")
            ->Arg(50)
            ->Arg(-150)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
