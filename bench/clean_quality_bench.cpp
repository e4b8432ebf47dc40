// SPDX-License-Identifier: GPL-3.0-or-later
// The clean mode's quality, measured with a plain FFT (tests/common/spectrum.h) on files that the
// converter writes, beside the tape rule's on the same masters:
//  - alias: a 15 kHz sine at 44.1 kHz (amplitude 0.5) an octave up; the largest component of the
//    result against the tone's level. Target for clean: at least 90 dB down.
//  - passband: at v = -150, twenty sines at once whose results fall on FFT bins from 100 Hz up to
//    0.9 of the new Nyquist frequency (the master's, 22050 Hz, divided by f = 2^1.5); each one's
//    level against the master's. Target for clean: within +-0.1 dB.
// Float masters and results measure the resampler itself; the alias is also measured on 16-bit
// ones, with their dither.
//
// usage: clean_quality_bench [FOLDER]   (scratch files go to FOLDER, default ${TMPDIR:-/tmp})
// Prints the figures and one line per target; exits 1 when a target is missed.

#include "convert/sound_formats.h"
#include "engine/tape_rule.h"
#include "tests/common/spectrum.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int rate = 44100;
constexpr std::size_t fftLength = 65536;

bool writeSound(const fs::path &path, int format, const std::vector<double> &samples)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = 1;
    info.samplerate = rate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const auto frames = static_cast<sf_count_t>(samples.size());
    const bool written = sf_writef_double(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && written;
}

std::vector<double> readSound(const fs::path &path)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<double> samples(static_cast<std::size_t>(info.frames));
    sf_readf_double(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Converts `master` at v in `quality` and gives the spectrum of fftLength samples of the result
// from `from` on; empty when anything fails.
std::vector<double> resultSpectrum(const fs::path &folder, const std::vector<double> &master,
    int format, int v, helpers::Quality quality, std::size_t from)
{
    const fs::path in = folder / "clean_quality_master.wav";
    const fs::path out = folder / "clean_quality_result.wav";
    if (!writeSound(in, format, master))
        return {};
    convert::TapeSettings settings;
    settings.f = engine::doublePrecisionPitchFactor(v);
    settings.quality = quality;
    const auto converted = convert::convertSoundFile(in.string(), out.string(), settings);
    std::vector<double> result = converted ? readSound(out) : std::vector<double> {};
    fs::remove(in);
    fs::remove(out);
    if (!converted) {
        std::fprintf(stderr, "clean_quality_bench: %s\n", converted.error().message.c_str());
        return {};
    }
    if (result.size() < from + fftLength)
        return {};
    return spectrum::amplitudes(std::vector<double>(
        result.begin() + std::ptrdiff_t(from), result.begin() + std::ptrdiff_t(from + fftLength)));
}

int failed = 0;

void check(bool met, const std::string &text)
{
    std::printf("  %s %s\n", met ? "met:   " : "MISSED:", text.c_str());
    failed |= met ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = std::getenv("TMPDIR");
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");

    // Alias: an octave up halves the length; 4 s of master leave room for fftLength samples in the
    // middle of the result.
    const double toneAmplitude = 0.5;
    std::vector<double> tone(4 * rate);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = toneAmplitude * std::sin(2 * std::numbers::pi * 15000 * double(i) / rate);
    std::printf("alias: 15 kHz sine at 44.1 kHz, amplitude 0.5, an octave up (v = 100); largest "
                "component of the result against the tone\n");
    struct AliasRow
    {
        const char *name;
        int format;
        helpers::Quality quality;
    };
    const AliasRow aliasRows[] = {
        { "tape, float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, helpers::Quality::Tape },
        { "clean, float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, helpers::Quality::Clean },
        { "tape, 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, helpers::Quality::Tape },
        { "clean, 16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, helpers::Quality::Clean },
    };
    for (const AliasRow &row : aliasRows) {
        const std::vector<double> bins =
            resultSpectrum(folder, tone, row.format, 100, row.quality, 11000);
        if (bins.empty()) {
            check(false, std::string(row.name) + ": no result");
            continue;
        }
        const std::size_t loudest = std::max_element(bins.begin() + 1, bins.end()) - bins.begin();
        const double db = spectrum::decibels(bins[loudest] / toneAmplitude);
        std::printf("  %-14s %8.1f dB at %7.1f Hz\n", row.name, db,
            double(loudest) * rate / double(fftLength));
        if (row.quality == helpers::Quality::Clean)
            check(db <= -90, std::string(row.name) + ": alias at least 90 dB down");
    }

    // Passband at v = -150: twenty tones whose results fall on bins, the highest at 0.9 of the new
    // Nyquist frequency.
    const int v = -150;
    const double f = engine::doublePrecisionPitchFactor(v);
    const double edge = 0.9 * (rate / 2.0) / f;
    const auto edgeBin = static_cast<std::size_t>(edge * double(fftLength) / rate);
    const std::size_t firstBin = 150; // About 100 Hz.
    const int toneCount = 20;
    const double eachAmplitude = 0.04;
    std::vector<std::size_t> toneBins;
    for (int k = 0; k < toneCount; ++k)
        toneBins.push_back(firstBin + (edgeBin - firstBin) * std::size_t(k) / (toneCount - 1));
    // The master: fftLength / f frames for the middle of the result, and room either side.
    std::vector<double> tones(static_cast<std::size_t>(double(fftLength) / f) + 2 * 8000, 0.0);
    for (const std::size_t bin : toneBins) {
        // The result's frequency is the master's divided by f.
        const double hz = double(bin) * rate / double(fftLength) * f;
        for (std::size_t i = 0; i < tones.size(); ++i)
            tones[i] += eachAmplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
    }
    std::printf("\npassband at v = %d: %d tones from %.0f Hz to %.0f Hz in the result (0.9 of the "
                "new Nyquist, %.0f Hz); level against the master's\n",
        v, toneCount, double(firstBin) * rate / double(fftLength),
        double(edgeBin) * rate / double(fftLength), rate / 2.0 / f);
    for (const helpers::Quality quality : { helpers::Quality::Tape, helpers::Quality::Clean }) {
        const std::vector<double> bins = resultSpectrum(folder, tones,
            SF_FORMAT_WAV | SF_FORMAT_FLOAT, v, quality, static_cast<std::size_t>(8000 * f));
        if (bins.empty()) {
            check(false, std::string(helpers::qualityName(quality)) + ": no result");
            continue;
        }
        double lowest = 1e9;
        double highest = -1e9;
        for (const std::size_t bin : toneBins) {
            const double db = spectrum::decibels(bins[bin] / eachAmplitude);
            lowest = std::min(lowest, db);
            highest = std::max(highest, db);
        }
        std::printf(
            "  %-6s from %+.3f dB to %+.3f dB\n", helpers::qualityName(quality), lowest, highest);
        if (quality == helpers::Quality::Clean)
            check(lowest >= -0.1 && highest <= 0.1, "clean: passband within +-0.1 dB");
    }
    return failed;
}
