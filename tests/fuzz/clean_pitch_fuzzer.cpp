// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for pitch detection and the clean mode, on files and on raw floats. Each input
// is taken both ways:
//
// - as raw floats: bytes 0-3 a sample rate (any int32, little-endian), byte 4 the channels (1..8),
//   and from byte 8 on, floats as stored (so NaN, infinities and huge values come as they may).
//   analysis::detectPitch must give a confidence within 0..1 (and a finite, positive frequency
//   when pitched); helpers::resampleClean at a pitch chosen from the bytes must write exactly
//   floor(frames * f) frames, and no NaN unless an input sample was infinite;
// - as a master file: analysis::detectFilePitch must give a confidence within 0..1, and
//   convert::convertSoundFile in the clean mode must write floor(frames * f) frames (frames being
//   those libsndfile decodes from the master), and no NaN unless the master held an infinity.
//
// Run: clean_pitch_fuzzer [libFuzzer options] CORPUS_DIR [SEED_DIR...]

#include "analysis/pitch_detector.h"
#include "convert/sound_formats.h"
#include "engine/pitch_engine.h"
#include "engine/tape_rule.h"
#include "helpers/clean_resampler.h"
#include "tests/common/decoded_frames.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The most frames a master may have for the file checks: a few KB of FLAC can hold millions of
// frames of silence, and analysing or converting them would spend the fuzzer's time on one input.
constexpr std::int64_t largestFrames = std::int64_t(1) << 18;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "tonvare fuzz: %s\n", what.c_str());
    std::abort();
}

void checkEstimate(const analysis::PitchEstimate &estimate, const std::string &of)
{
    if (!(estimate.confidence >= 0.0 && estimate.confidence <= 1.0))
        fail("the confidence of " + of + " is " + std::to_string(estimate.confidence));
    if (estimate.pitched && !(std::isfinite(estimate.hz) && estimate.hz > 0))
        fail("the pitch of " + of + " is " + std::to_string(estimate.hz) + " Hz");
}

// Whether any of the values is an infinity.
template <typename T> bool holdsInfinity(const std::vector<T> &values)
{
    for (const T value : values) {
        if (std::isinf(value))
            return true;
    }
    return false;
}

void checkRawFloats(const std::uint8_t *data, std::size_t size, unsigned digest)
{
    if (size < 8)
        return;
    std::int32_t rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    const int channels = 1 + data[4] % 8;
    std::vector<float> samples((size - 8) / sizeof(float));
    // An input of fewer than 12 bytes holds no float; an empty vector may have no storage at all.
    if (!samples.empty())
        std::memcpy(samples.data(), data + 8, samples.size() * sizeof(float));

    checkEstimate(analysis::detectPitch(samples.data(), samples.size(), rate),
        "raw floats at " + std::to_string(rate) + " Hz");

    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    const double f = engine::doublePrecisionPitchFactor(static_cast<int>(digest % 301) - 150);
    const std::int64_t n = engine::tapeLength(frames, f).value();
    std::int64_t read = 0;
    std::int64_t written = 0;
    bool nan = false;
    const auto resampled = helpers::resampleClean(
        f, channels, n, 61 + (digest >> 12) % 500,
        [&](double *out, std::int64_t count) -> engine::Result<std::int64_t> {
            const std::int64_t given = std::min(count, frames - read);
            for (std::int64_t k = 0; k < given * channels; ++k)
                out[k] = samples[static_cast<std::size_t>(read * channels + k)];
            read += given;
            return given;
        },
        [&](const double *out, std::int64_t count) -> engine::Result<void> {
            for (std::int64_t k = 0; k < count * channels; ++k)
                nan = nan || std::isnan(out[k]);
            written += count;
            return {};
        });
    if (!resampled)
        fail("the clean mode failed on raw floats: " + resampled.error().message);
    if (written != n)
        fail("the clean mode wrote " + std::to_string(written) + " frames of "
            + std::to_string(frames) + " at f = " + std::to_string(f) + ", not "
            + std::to_string(n));
    if (nan && !holdsInfinity(samples))
        fail("the clean mode made NaN of finite or NaN raw floats");
}

struct Scratch
{
    Scratch()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tonvare-clean-pitch-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("tonvare fuzz: cannot create a scratch folder");
            std::abort();
        }
        folder = pattern;
        master = (folder / "master").string();
        output = (folder / "out.wav").string();
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::string master;
    std::string output;
};

// Every sample libsndfile decodes from the file at `path`, as doubles; empty when it opens none.
std::vector<double> decodedDoubles(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<double> samples;
    std::vector<double> block(static_cast<std::size_t>(1024 * info.channels));
    for (sf_count_t got = 0; (got = sf_readf_double(file, block.data(), 1024)) > 0;)
        samples.insert(samples.end(), block.begin(), block.begin() + got * info.channels);
    sf_close(file);
    return samples;
}

bool isMpeg(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return false;
    sf_close(file);
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
}

void checkFile(const Scratch &scratch, unsigned digest)
{
    const auto probed = convert::probeMaster(scratch.master);
    if (probed && probed.value().frames > largestFrames)
        return;
    if (const auto estimate = analysis::detectFilePitch(scratch.master))
        checkEstimate(estimate.value(), "the master file");
    if (!probed)
        return;

    convert::TapeSettings settings;
    settings.f = engine::doublePrecisionPitchFactor(static_cast<int>(digest % 301) - 150);
    settings.quality = helpers::Quality::Clean;
    settings.blockFrames = 61 + (digest >> 12) % 500;
    const auto converted = convert::convertSoundFile(scratch.master, scratch.output, settings);
    if (!converted)
        return;
    // libsndfile's MPEG decoder gives a damaged stream different lengths for different read sizes
    // (see the sound fuzzer), so an MP3 has no one length to compare with.
    const std::vector<double> master = decodedDoubles(scratch.master);
    const std::vector<double> out = decodedDoubles(scratch.output);
    int channels = 0;
    const std::int64_t frames = decodedFrames::count(scratch.master, &channels);
    if (!isMpeg(scratch.master)) {
        const std::int64_t n = engine::tapeLength(frames, settings.f).value();
        const std::int64_t written = decodedFrames::count(scratch.output, &channels);
        if (written != n)
            fail("the clean mode wrote " + std::to_string(written) + " frames of a master of "
                + std::to_string(frames) + ", not " + std::to_string(n));
    }
    for (const double value : out) {
        if (std::isnan(value) && !holdsInfinity(master))
            fail("the clean mode made NaN of a master with no infinity");
    }
    std::filesystem::remove(scratch.output);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Scratch scratch;
    // The pitch and block size, from the input's bytes, so that the corpus covers them all.
    const unsigned digest = std::accumulate(data, data + size, 2166136261u,
        [](unsigned hash, std::uint8_t byte) { return (hash ^ byte) * 16777619u; });
    checkRawFloats(data, size, digest);
    {
        std::ofstream out(scratch.master, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out)
            fail("cannot write the scratch master");
    }
    checkFile(scratch, digest);
    return 0;
}
