// SPDX-License-Identifier: GPL-3.0-or-later
// The keep-length mode's quality figures, for both of Rubber Band's engines side by side (R3, the
// finer one, is the converter's; R2 the faster one), through helpers::shiftKeepingLength as the
// converter runs it:
//  - pitch: harmonic tones (fundamental, second and third harmonic at 0.5, 0.25, 0.12) at 110, 440
//    and 1760 Hz, 44.1 kHz, 2 s, shifted by -1200, -700, -37, +37, +700 and +1200 cents: the pitch
//    the program's own detector (analysis::detectPitch) finds in the result against the target
//    (target: within 2 cents), the length against the master's (equal), and the RMS level of the
//    steady part against the master's (within 3 dB);
//  - formants: a synthetic vowel (a 120 Hz pulse train through resonances at 700 and 1200 Hz),
//    shifted +500 cents: the move of the centroid of its spectrum between 200 and 3000 Hz, with
//    formants kept (target: at most a quarter of what the ratio would move it) and without (by the
//    ratio, within 7 %);
//  - transients: a click track at 120 beats a minute shifted -700 and +700 cents: the largest
//    distance of an onset from its place (target: within 10 ms).
// Usage: build/bench-bin/keep_length_quality_bench (run by bench/keep_length_bench.sh). Exit status
// 1 when a target of the converter's engine is missed.

#include "analysis/pitch_detector.h"
#include "helpers/keep_length.h"
#include "tests/common/keep_length_checks.h"
#include "tests/common/test_tones.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace keepLengthChecks;

int failures = 0;

void check(bool met, const std::string &what)
{
    std::printf("  %s %s\n", met ? "met:   " : "MISSED:", what.c_str());
    if (!met)
        ++failures;
}

std::vector<double> shifted(const std::vector<double> &signal, int sampleRate, double cents,
    bool formants, helpers::KeepLengthEngine engine)
{
    helpers::KeepLengthSettings settings;
    settings.pitchRatio = std::exp2(cents / 1200.0);
    settings.sampleRate = sampleRate;
    settings.formants = formants;
    settings.engine = engine;
    std::size_t read = 0;
    std::vector<double> out;
    const auto n = static_cast<std::int64_t>(signal.size());
    const auto result = helpers::shiftKeepingLength(
        settings, n,
        [&](double *frames, std::int64_t count) -> engine::Result<std::int64_t> {
            const std::size_t taken = std::min(signal.size() - read, std::size_t(count));
            std::copy_n(signal.begin() + std::ptrdiff_t(read), taken, frames);
            read += taken;
            return std::int64_t(taken);
        },
        [&](const double *frames, std::int64_t count) -> engine::Result<void> {
            out.insert(out.end(), frames, frames + count);
            return {};
        });
    if (!result)
        std::fprintf(stderr, "keep_length_quality_bench: %s\n", result.error().message.c_str());
    return out;
}

void measure(helpers::KeepLengthEngine engine, bool targets)
{
    const char *name = engine == helpers::KeepLengthEngine::Finer ? "R3 (finer)" : "R2 (faster)";
    std::printf("\n%s%s\n", name, targets ? ", the converter's engine: targets apply" : "");

    const int rate = 44100;
    double worstCents = 0;
    double worstLevel = 0;
    bool lengthsEqual = true;
    std::printf(
        "  %-8s %8s %10s %10s %8s\n", "master", "cents", "found Hz", "error ct", "level dB");
    for (const double hertz : { 110.0, 440.0, 1760.0 }) {
        const std::vector<double> master =
            testTones::harmonics(hertz, { 0.5, 0.25, 0.12 }, 2, rate);
        for (const double cents : { -1200.0, -700.0, -37.0, 37.0, 700.0, 1200.0 }) {
            const std::vector<double> out = shifted(master, rate, cents, false, engine);
            lengthsEqual = lengthsEqual && out.size() == master.size();
            const std::size_t first = rate / 4;
            const std::size_t last = out.size() - rate / 8;
            const std::vector<float> steady(
                out.begin() + std::ptrdiff_t(first), out.begin() + std::ptrdiff_t(last));
            const analysis::PitchEstimate found =
                analysis::detectPitch(steady.data(), steady.size(), rate);
            const double error = found.pitched ? 1200 * std::log2(found.hz / hertz) - cents : 1e9;
            const double level =
                spectrum::decibels(rms(out, first, last) / rms(master, first, last));
            worstCents = std::max(worstCents, std::fabs(error));
            worstLevel = std::max(worstLevel, std::fabs(level));
            std::printf(
                "  %6.0f Hz %+8.0f %10.2f %+10.2f %+8.2f\n", hertz, cents, found.hz, error, level);
        }
    }

    const int vowelRate = 48000;
    const std::vector<double> voice = vowel(120, std::size_t(vowelRate) * 2, vowelRate);
    const std::size_t from = std::size_t(vowelRate) / 2;
    const std::size_t length = 32768;
    const double before = centroid(voice, from, length, vowelRate);
    const double ratio = std::exp2(500.0 / 1200.0);
    const double kept =
        centroid(shifted(voice, vowelRate, 500, true, engine), from, length, vowelRate);
    const double moved =
        centroid(shifted(voice, vowelRate, 500, false, engine), from, length, vowelRate);
    const double keptShare = (kept - before) / ((ratio - 1) * before);
    std::printf("  vowel +500 ct: centroid %.0f Hz; formants kept %.0f Hz (%.2f of the ratio's "
                "move); not kept %.0f Hz (x%.3f, the ratio x%.3f)\n",
        before, kept, keptShare, moved, moved / before, ratio);

    const std::size_t spacing = rate / 2;
    const std::vector<double> clicks = clickTrack(std::size_t(rate) * 6, spacing, rate);
    const std::vector<std::size_t> places = onsets(clicks, 0.1, rate / 20);
    double worstOnsetMs = 0;
    bool everyClick = true;
    for (const double cents : { -700.0, 700.0 }) {
        const std::vector<std::size_t> found =
            onsets(shifted(clicks, rate, cents, false, engine), 0.1, rate / 20);
        everyClick = everyClick && found.size() == places.size();
        for (std::size_t k = 0; k < std::min(found.size(), places.size()); ++k)
            worstOnsetMs = std::max(
                worstOnsetMs, std::fabs(double(found[k]) - double(places[k])) * 1000.0 / rate);
    }
    std::printf("  clicks at 120 bpm, -700 and +700 ct: %zu clicks, worst onset %.2f ms off\n",
        places.size(), worstOnsetMs);

    if (!targets)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "pitch within 2 cents (worst %.2f)", worstCents);
    check(worstCents <= 2, text);
    check(lengthsEqual, "length equal to the master's");
    std::snprintf(text, sizeof text, "level within 3 dB (worst %.2f dB)", worstLevel);
    check(worstLevel <= 3, text);
    std::snprintf(
        text, sizeof text, "formants kept: centroid moves %.2f of the ratio's move", keptShare);
    check(std::fabs(keptShare) <= 0.25, text);
    std::snprintf(text, sizeof text, "formants not kept: centroid x%.3f for the ratio x%.3f",
        moved / before, ratio);
    check(std::fabs(moved / before - ratio) <= 0.07 * ratio, text);
    std::snprintf(text, sizeof text, "every onset within 10 ms (worst %.2f ms)", worstOnsetMs);
    check(everyClick && worstOnsetMs <= 10, text);
}

} // namespace

int main()
{
    measure(helpers::KeepLengthEngine::Finer, true);
    measure(helpers::KeepLengthEngine::Faster, false);
    return failures > 0 ? 1 : 0;
}
