// SPDX-License-Identifier: GPL-3.0-or-later
// Times the pitch detection of one master file: the whole of detectFilePitch (reading, mixing to
// mono, analysing) and the analysis alone on the samples in memory. Prints the median of RUNS runs
// of each in milliseconds, as wall time and as the thread's processor time (which a machine busy
// with other work does not stretch), and the frequency found. Run by bench/pitch_bench.sh.
//
// usage: pitch_detect_bench FILE [RUNS]

#include "analysis/pitch_detector.h"
#include "convert/sound_formats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Timing
{
    double wallMs = 0;
    double processorMs = 0;
};

double threadMilliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

template <typename Work> Timing medianTiming(int runs, Work work)
{
    std::vector<double> walls;
    std::vector<double> processors;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = threadMilliseconds();
        work();
        processors.push_back(threadMilliseconds() - processorStart);
        const auto end = std::chrono::steady_clock::now();
        walls.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(walls.begin(), walls.end());
    std::sort(processors.begin(), processors.end());
    return Timing { walls[walls.size() / 2], processors[processors.size() / 2] };
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: pitch_detect_bench FILE [RUNS]\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const auto first = analysis::detectFilePitch(path);
    if (!first) {
        std::fprintf(stderr, "pitch_detect_bench: %s\n", first.error().message.c_str());
        return 1;
    }
    const auto mono = convert::readMonoMix(path, analysis::analysedSeconds);
    if (!mono) {
        std::fprintf(stderr, "pitch_detect_bench: %s\n", mono.error().message.c_str());
        return 1;
    }
    const Timing whole = medianTiming(runs, [&] {
        if (!analysis::detectFilePitch(path))
            std::abort();
    });
    const auto &sound = mono.value();
    const Timing analysis = medianTiming(runs, [&] {
        analysis::detectPitch(sound.samples.data(), sound.samples.size(), sound.sampleRate);
    });
    std::printf("file_ms %.2f\nfile_cpu_ms %.2f\nanalysis_ms %.2f\nanalysis_cpu_ms %.2f\nhz %.2f\n",
        whole.wallMs, whole.processorMs, analysis.wallMs, analysis.processorMs, first.value().hz);
    return 0;
}
