// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the clean mode on real files: tones written with libsndfile in the test, converted
// band-limited, read back with libsndfile and compared with the tone the formula gives, or looked
// at through a plain FFT.

#include "convert/sound_formats.h"
#include "engine/tape_rule.h"
#include "helpers/clean_resampler.h"
#include "tests/common/spectrum.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The full scale of a sample format as the test reads it: 2^(bits - 1) for integers at their own
// width, 1 for floating point.
double fullScale(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
        return 128;
    case SF_FORMAT_PCM_16:
        return 32768;
    case SF_FORMAT_PCM_24:
        return 8388608;
    default:
        return 1;
    }
}

struct Tone
{
    SF_INFO info = {};
    // Interleaved samples in units of the format's full scale: integers at their own width
    // (8-bit as signed values), floating point as it is.
    std::vector<double> samples;
};

Tone readTone(const fs::path &path)
{
    Tone tone;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &tone.info);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return tone;
    }
    const double scale = fullScale(tone.info.format);
    tone.samples.resize(static_cast<std::size_t>(tone.info.frames * tone.info.channels));
    if (scale > 1) {
        std::vector<std::int32_t> integers(tone.samples.size());
        EXPECT_EQ(sf_readf_int(file, integers.data(), tone.info.frames), tone.info.frames);
        // libsndfile's integers are left-justified in 32 bits.
        std::transform(integers.begin(), integers.end(), tone.samples.begin(),
            [&](std::int32_t value) { return std::ldexp(value, -31) * scale; });
    } else {
        EXPECT_EQ(sf_readf_double(file, tone.samples.data(), tone.info.frames), tone.info.frames);
    }
    sf_close(file);
    return tone;
}

// A sine per channel, of frequency hertz[c] and `amplitude` (of full scale), from phase 0.
void writeTone(const fs::path &path, int format, int sampleRate, std::int64_t frames,
    const std::vector<double> &hertz, double amplitude)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = static_cast<int>(hertz.size());
    info.samplerate = sampleRate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples;
    for (std::int64_t i = 0; i < frames; ++i) {
        for (const double f : hertz) {
            samples.push_back(
                amplitude * std::sin(2 * std::numbers::pi * f * double(i) / sampleRate));
        }
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

convert::TapeSettings cleanSettings(int v)
{
    convert::TapeSettings settings;
    settings.f = engine::doublePrecisionPitchFactor(v);
    settings.quality = helpers::Quality::Clean;
    return settings;
}

class CleanResampler : public ::testing::Test
{
protected:
    const fs::path &folder() const { return m_folder.path(); }

private:
    wavBuilder::TempDir m_folder;
};

TEST_F(CleanResampler, KeepsTheTapeLengthAndTheMastersFormat)
{
    struct Case
    {
        const char *name;
        int format;
        std::vector<double> hertz;
        bool toEightBitMono = false;
    };
    const Case cases[] = {
        { "8-bit mono WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, { 500 } },
        { "16-bit stereo WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, { 500, 700 } },
        { "24-bit mono AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, { 500 } },
        { "float stereo WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, { 500, 700 } },
        // Both channels the same tone: their mean is that tone.
        { "16-bit stereo into 8-bit mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, { 500, 500 }, true },
    };
    const int rate = 32000;
    const std::int64_t frames = 6001;
    const double amplitude = 0.5;
    for (const Case &c : cases) {
        const fs::path master = folder() / (c.format & SF_FORMAT_AIFF ? "a.aiff" : "a.wav");
        writeTone(master, c.format, rate, frames, c.hertz, amplitude);
        for (const int v : { 50, 100, -150, 0, 1 }) {
            SCOPED_TRACE(std::string(c.name) + " at v = " + std::to_string(v));
            convert::TapeSettings settings = cleanSettings(v);
            settings.toEightBitMono = c.toEightBitMono;
            // Small blocks, so that the resampler is fed and drained many times.
            settings.blockFrames = 1000;
            const fs::path output =
                fs::path(master).replace_filename("o").replace_extension(master.extension());
            const auto converted =
                convert::convertSoundFile(master.string(), output.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;

            const Tone out = readTone(output);
            const int format = c.toEightBitMono ? SF_FORMAT_WAV | SF_FORMAT_PCM_U8 : c.format;
            const int channels = c.toEightBitMono ? 1 : static_cast<int>(c.hertz.size());
            EXPECT_EQ(out.info.frames, static_cast<sf_count_t>(std::floor(frames * settings.f)));
            EXPECT_EQ(out.info.format, format);
            EXPECT_EQ(out.info.channels, channels);
            EXPECT_EQ(out.info.samplerate, rate);
            // Away from the ends, where the filter meets the master's abrupt start and end, output
            // frame i is the tone at master position i / f, within the passband's ripple and, in
            // integers, three steps: the master's rounding, the output's, and the dither.
            const double scale = fullScale(format);
            const double tolerance = 0.002 * scale * amplitude + (scale > 1 ? 3 : 1e-6);
            const std::int64_t margin = 300;
            double worst = 0;
            for (std::int64_t i = margin; i + margin < out.info.frames; ++i) {
                for (int ch = 0; ch < channels; ++ch) {
                    const double expected = amplitude * scale
                        * std::sin(2 * std::numbers::pi * c.hertz[static_cast<std::size_t>(ch)]
                            * (double(i) / settings.f) / rate);
                    worst = std::max(worst,
                        std::fabs(
                            out.samples[static_cast<std::size_t>(i * channels + ch)] - expected));
                }
            }
            EXPECT_LE(worst, tolerance);
        }
        fs::remove(master);
    }
}

TEST_F(CleanResampler, DithersIntegersBelowTwentyFourBitsOnly)
{
    // A silent master: whatever comes out is the dither.
    struct Case
    {
        const char *name;
        int format;
        bool dithered;
    };
    const Case cases[] = {
        { "8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, true },
        { "16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true },
        { "24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false },
        { "32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, false },
        { "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / "silence.wav";
        writeTone(master, c.format, 44100, 4000, { 0.0 }, 0.0);
        const fs::path output = folder() / "o.wav";
        ASSERT_TRUE(convert::convertSoundFile(master.string(), output.string(), cleanSettings(50)));
        const Tone out = readTone(output);
        const auto [low, high] = std::minmax_element(out.samples.begin(), out.samples.end());
        if (c.dithered) {
            // TPDF dither of one step each way, rounded: -1, 0 or 1, and all three appear.
            EXPECT_EQ(*low, -1.0);
            EXPECT_EQ(*high, 1.0);
        } else {
            EXPECT_EQ(*low, 0.0);
            EXPECT_EQ(*high, 0.0);
        }
    }
}

TEST_F(CleanResampler, LeavesNoAliasAnOctaveUp)
{
    // A 15 kHz tone at 44.1 kHz an octave up lies above the new Nyquist frequency. The tape rule
    // folds it back to 44.1 - 2 * 15 = 14.1 kHz at about its own level; the clean mode removes it.
    const fs::path master = folder() / "tone.wav";
    const double amplitude = 0.5;
    writeTone(master, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 44100, { 15000 }, amplitude);
    struct Case
    {
        const char *name;
        helpers::Quality quality;
        // The largest component of the output, in dB against the tone: at least / at most.
        double atLeastDb;
        double atMostDb;
    };
    const Case cases[] = {
        { "tape", helpers::Quality::Tape, -3, 0.5 },
        { "clean", helpers::Quality::Clean, -400, -80 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        convert::TapeSettings settings = cleanSettings(100);
        settings.quality = c.quality;
        const fs::path output = folder() / "o.wav";
        ASSERT_TRUE(convert::convertSoundFile(master.string(), output.string(), settings));
        const Tone out = readTone(output);
        ASSERT_EQ(out.info.frames, 22050);
        // 8192 frames from the middle, clear of the ends.
        const std::vector<double> middle(out.samples.begin() + 7000, out.samples.begin() + 15192);
        const std::vector<double> bins = spectrum::amplitudes(middle);
        const double level =
            spectrum::decibels(spectrum::largest(bins, 1, bins.size()) / (amplitude * 32768));
        EXPECT_GE(level, c.atLeastDb);
        EXPECT_LE(level, c.atMostDb);
    }
}

TEST_F(CleanResampler, FileCutShortConvertsTheFramesItHolds)
{
    // Cut to half, as a download that stopped part way: the FLAC header keeps the whole length.
    struct Case
    {
        const char *name;
        const char *masterName;
        int format;
    };
    const Case cases[] = {
        { "16-bit FLAC", "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "24-bit FLAC", "cut24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / c.masterName;
        writeTone(master, c.format, 32000, 96000, { 500 }, 0.5);
        fs::resize_file(master, fs::file_size(master) / 2);
        // The frames the cut file holds, decoded to its end.
        SF_INFO info = {};
        SNDFILE *file = sf_open(master.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<double> block(1024);
        sf_count_t held = 0;
        for (sf_count_t got = 0; (got = sf_readf_double(file, block.data(), 1024)) > 0;) {
            held += got;
        }
        sf_close(file);
        ASSERT_GT(held, 0);
        ASSERT_LT(held, 96000);
        const fs::path output = folder() / "o.wav";
        const convert::TapeSettings settings = cleanSettings(50);
        const auto converted =
            convert::convertSoundFile(master.string(), output.string(), settings);
        ASSERT_TRUE(converted) << converted.error().message;
        EXPECT_EQ(
            readTone(output).info.frames, static_cast<sf_count_t>(std::floor(held * settings.f)));
    }
}

// The filter would spread one NaN over the whole result: before the resampler NaN is silence, an
// infinity full scale, and a sample past largestResamplerInput that value. So a master spoiled
// every hundredth sample converts exactly as the same master holding those stand-ins does, and no
// NaN comes out. Into FLAC, the huge samples are clipped to full scale like any other.
TEST_F(CleanResampler, TakesNaNAsSilenceAndClipsHugeSamples)
{
    constexpr double largest = helpers::largestResamplerInput;
    struct Case
    {
        const char *name;
        int format;
        double spoiled;
        double standIn;
        bool intoFlac = false;
    };
    const Case cases[] = {
        { "NaN in float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::nan(""), 0.0 },
        { "NaN in double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, std::nan(""), 0.0 },
        { "infinity in float", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
            std::numeric_limits<double>::infinity(), 1.0 },
        { "minus infinity in double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
            -std::numeric_limits<double>::infinity(), -1.0 },
        { "1e308 in double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1e308, largest },
        { "-3e38 in float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -3e38, -largest },
        { "3e38 in float into FLAC", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3e38, largest, true },
    };
    const int frames = 8000;
    const auto write = [&](const fs::path &path, int format, double every100th) {
        SF_INFO info = {};
        info.format = format;
        info.channels = 1;
        info.samplerate = 32000;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        std::vector<double> samples(frames);
        for (int i = 0; i < frames; ++i)
            samples[std::size_t(i)] =
                i % 100 == 37 ? every100th : 0.5 * std::sin(2 * std::numbers::pi * 500 * i / 32000);
        ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
        sf_close(file);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path spoiled = folder() / "spoiled.wav";
        const fs::path standIn = folder() / "stand-in.wav";
        write(spoiled, c.format, c.spoiled);
        write(standIn, c.format, c.standIn);
        for (const int v : { 50, -100 }) {
            SCOPED_TRACE(v);
            const convert::TapeSettings settings = cleanSettings(v);
            const char *extension = c.intoFlac ? ".flac" : ".wav";
            const fs::path fromSpoiled = folder() / (std::string("o-spoiled") + extension);
            const fs::path fromStandIn = folder() / (std::string("o-stand-in") + extension);
            const auto converted =
                convert::convertSoundFile(spoiled.string(), fromSpoiled.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;
            ASSERT_TRUE(
                convert::convertSoundFile(standIn.string(), fromStandIn.string(), settings));
            const Tone out = readTone(fromSpoiled);
            EXPECT_EQ(out.info.frames, static_cast<sf_count_t>(std::floor(frames * settings.f)));
            EXPECT_EQ(std::count_if(out.samples.begin(), out.samples.end(),
                          [](double x) { return std::isnan(x); }),
                0);
            const Tone expected = readTone(fromStandIn);
            EXPECT_TRUE(out.samples == expected.samples);
            if (c.intoFlac) {
                // 16-bit FLAC, its samples read as values at that width: both ends are reached.
                const auto [low, high] =
                    std::minmax_element(out.samples.begin(), out.samples.end());
                EXPECT_EQ(*low, -32768.0);
                EXPECT_EQ(*high, 32767.0);
            }
        }
    }
}

TEST(CleanResamplerCodes, GivesExactlyTheLengthAskedForInCodes)
{
    // A 1 kHz tone at 8 kHz in unsigned codes, an octave up: a 2 kHz tone of the same level.
    std::vector<std::uint8_t> codes(8000);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<std::uint8_t>(
            std::lround(128 + 100 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 8000)));
    }
    for (const std::size_t n : { std::size_t(4000), std::size_t(3999), std::size_t(4003) }) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> out(n, 0);
        ASSERT_TRUE(helpers::resampleCleanCodes(codes, 0.5, out));
        double worst = 0;
        for (std::size_t i = 200; i < 3800; ++i) {
            const double expected =
                128 + 100 * std::sin(2 * std::numbers::pi * 2000 * double(i) / 8000);
            worst = std::max(worst, std::fabs(out[i] - expected));
        }
        EXPECT_LE(worst, 2.5);
        // Past the master's end: silence, with its dither.
        if (n > 4000) {
            EXPECT_NEAR(out[n - 1], 128, 1);
        }
    }
}

} // namespace
