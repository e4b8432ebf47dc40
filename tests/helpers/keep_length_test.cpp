// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the keep-length mode: signals built in the test go through Rubber Band in memory, and
// masters written with libsndfile go through the converter to real files; the result is held to
// its length, its pitch, its level, the place of its clicks and its format.

#include "convert/sound_formats.h"
#include "engine/pitch_converter.h"
#include "engine/sound_preview_stream.h"
#include "engine/tape_rule.h"
#include "helpers/keep_length.h"
#include "tests/common/keep_length_checks.h"
#include "tests/common/test_tones.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace keepLengthChecks;

// Runs `signal` (interleaved, `channels` per frame, in -1..1) through shiftKeepingLength at
// `cents`, with blocks of `blockFrames`, and gives the frames written.
std::vector<double> shifted(const std::vector<double> &signal, int channels, int sampleRate,
    double cents, bool formants = false, std::int64_t blockFrames = 4096)
{
    helpers::KeepLengthSettings settings;
    settings.pitchRatio = std::exp2(cents / 1200.0);
    settings.channels = channels;
    settings.sampleRate = sampleRate;
    settings.formants = formants;
    settings.blockFrames = blockFrames;
    const std::int64_t n = static_cast<std::int64_t>(signal.size()) / channels;
    std::size_t read = 0;
    std::vector<double> out;
    const auto result = helpers::shiftKeepingLength(
        settings, n,
        [&](double *frames, std::int64_t count) -> engine::Result<std::int64_t> {
            const std::size_t taken =
                std::min(signal.size() - read, static_cast<std::size_t>(count * channels));
            std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(read), taken, frames);
            read += taken;
            return static_cast<std::int64_t>(taken) / channels;
        },
        [&](const double *frames, std::int64_t count) -> engine::Result<void> {
            if (count > blockFrames)
                ADD_FAILURE() << "a block of " << count << " frames";
            out.insert(out.end(), frames, frames + count * channels);
            return {};
        });
    EXPECT_TRUE(result) << result.error().message;
    return out;
}

std::vector<double> channel(const std::vector<double> &frames, int channels, int c)
{
    std::vector<double> one;
    for (std::size_t i = static_cast<std::size_t>(c); i < frames.size();
         i += static_cast<std::size_t>(channels))
        one.push_back(frames[i]);
    return one;
}

TEST(KeepLength, MovesThePitchAndKeepsTheLengthAndTheLevel)
{
    // Half a second of sine at each of three frequencies, shifted by each amount: the result
    // has the master's frames, its steady part (from 0.15 s to the last 0.1 s) the frequency
    // 2^(cents / 1200) times the master's within 2 cents and its level within 3 dB.
    const int rate = 44100;
    const std::size_t frames = rate / 2;
    for (const double hertz : { 110.0, 440.0, 1760.0 }) {
        const std::vector<double> master = testTones::sine(hertz, 0.5, rate, 0.5);
        for (const double cents : { -1200.0, -700.0, -37.0, 37.0, 700.0, 1200.0 }) {
            SCOPED_TRACE(std::to_string(hertz) + " Hz by " + std::to_string(cents) + " cents");
            const std::vector<double> out = shifted(master, 1, rate, cents);
            ASSERT_EQ(out.size(), frames);
            const std::size_t first = rate * 15 / 100;
            const std::size_t last = frames - rate / 10;
            const double got = crossingHertz(out, first, last, rate);
            ASSERT_GT(got, 0);
            EXPECT_NEAR(1200 * std::log2(got / hertz), cents, 2.0) << got << " Hz";
            EXPECT_NEAR(
                spectrum::decibels(rms(out, first, last) / rms(master, first, last)), 0, 3.0);
        }
    }
}

TEST(KeepLength, TakesNanAsSilenceAndHugeSamplesWithoutOverflow)
{
    // A float master may hold NaN, infinities and values far beyond full scale: none of them may
    // turn the result into NaN, and NaN is silence exactly: the result is the one of the master
    // with zeros in its place.
    const int rate = 44100;
    const std::vector<double> sine = testTones::sine(440.0, 0.5, rate, 0.5);
    std::vector<double> withNan = sine;
    std::vector<double> withZeros = sine;
    for (std::size_t i = 0; i < withNan.size(); i += 97) {
        withNan[i] = std::nan("");
        withZeros[i] = 0.0;
    }
    std::vector<double> withHuge = sine;
    withHuge[1000] = std::numeric_limits<double>::infinity();
    withHuge[2000] = -3e38;
    withHuge[3000] = 3e38;
    for (const double cents : { -700.0, 700.0 }) {
        SCOPED_TRACE(std::to_string(cents) + " cents");
        for (const std::vector<double> *master : { &withNan, &withHuge }) {
            const std::vector<double> out = shifted(*master, 1, rate, cents);
            ASSERT_EQ(out.size(), master->size());
            EXPECT_TRUE(
                std::all_of(out.begin(), out.end(), [](double x) { return std::isfinite(x); }));
        }
        EXPECT_EQ(shifted(withNan, 1, rate, cents), shifted(withZeros, 1, rate, cents));
    }
}

TEST(KeepLength, KeepsEveryClickInPlace)
{
    // A click every half second (120 beats a minute): shifted a fifth either way, every click is
    // still there, within 10 ms of its place.
    const int rate = 44100;
    const std::size_t spacing = rate / 2;
    const std::vector<double> master =
        clickTrack(3 * static_cast<std::size_t>(rate), spacing, rate);
    const std::vector<std::size_t> expected = onsets(master, 0.1, rate / 20);
    ASSERT_EQ(expected.size(), 6u);
    for (const double cents : { -700.0, 700.0 }) {
        SCOPED_TRACE(cents);
        const std::vector<double> out = shifted(master, 1, rate, cents);
        ASSERT_EQ(out.size(), master.size());
        const std::vector<std::size_t> found = onsets(out, 0.1, rate / 20);
        ASSERT_EQ(found.size(), expected.size());
        for (std::size_t k = 0; k < found.size(); ++k)
            EXPECT_LE(std::fabs(double(found[k]) - double(expected[k])), rate / 100.0)
                << "click " << k;
    }
}

TEST(KeepLength, KeepsTheChannelsInStepWithEachOther)
{
    // The right channel is the left at -0.6 times its level: so is the result, frame by frame,
    // but for a residue 37 dB down, in small blocks as in large ones.
    const int rate = 32000;
    const std::vector<double> left = testTones::harmonics(300, { 0.5, 0.2, 0.1 }, 1.0, rate);
    std::vector<double> stereo;
    for (const double value : left) {
        stereo.push_back(value);
        stereo.push_back(-0.6 * value);
    }
    for (const std::int64_t block : { 100, 4096 }) {
        SCOPED_TRACE(block);
        const std::vector<double> out = shifted(stereo, 2, rate, 500, false, block);
        ASSERT_EQ(out.size(), stereo.size());
        const std::vector<double> outLeft = channel(out, 2, 0);
        const std::vector<double> outRight = channel(out, 2, 1);
        std::vector<double> difference;
        for (std::size_t i = 0; i < outLeft.size(); ++i)
            difference.push_back(outRight[i] + 0.6 * outLeft[i]);
        const double level = rms(outRight, 0, outRight.size());
        EXPECT_GT(level, 0.05);
        // What is left of the relation lies 37 dB under the right channel (about 40 dB with the
        // channels together, 33 dB with the channels shifted apart).
        EXPECT_LE(spectrum::decibels(rms(difference, 0, difference.size()) / level), -37.0);
    }
}

TEST(KeepLength, KeepsTheFormantsOnlyWhenAsked)
{
    // A vowel at 120 Hz shifted by 500 cents: with formants kept, the centroid of its spectrum
    // between 200 and 3000 Hz moves by at most a quarter of what the ratio would move it;
    // without, by the ratio within 7 %.
    const int rate = 48000;
    const std::vector<double> master = vowel(120, static_cast<std::size_t>(rate), rate);
    const std::size_t first = 12000;
    const std::size_t length = 32768;
    const double before = centroid(master, first, length, rate);
    const double ratio = std::exp2(500.0 / 1200.0);
    const double kept = centroid(shifted(master, 1, rate, 500, true), first, length, rate);
    const double moved = centroid(shifted(master, 1, rate, 500, false), first, length, rate);
    EXPECT_LE(std::fabs(kept - before), 0.25 * (ratio - 1) * before)
        << before << " Hz to " << kept << " Hz";
    EXPECT_NEAR(moved / before, ratio, 0.07 * ratio) << before << " Hz to " << moved << " Hz";
}

TEST(KeepLength, ShiftsEightBitCodesToTheirOwnLength)
{
    // 8-bit codes of a 441 Hz sine at 22050 Hz, an octave up: as many codes, at 882 Hz.
    const int rate = 22050;
    std::vector<std::uint8_t> codes;
    for (int i = 0; i < rate; ++i)
        codes.push_back(static_cast<std::uint8_t>(
            std::lround(128 + 90 * std::sin(2 * std::numbers::pi * 441.0 * i / rate))));
    std::vector<std::uint8_t> out(codes.size());
    const auto result = helpers::shiftCodesKeepingLength(codes, 2.0, rate, false, out);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<double> values;
    for (const std::uint8_t code : out)
        values.push_back((code - 128) / 128.0);
    const double got = crossingHertz(values, rate / 4, rate * 3 / 4, rate);
    EXPECT_NEAR(1200 * std::log2(got / 441.0), 1200, 3) << got << " Hz";
}

// One master written for the converter: a sine per channel at the given frequencies and level,
// and, where the container holds them, one loop.
void writeMaster(const fs::path &path, int format, int rate, std::int64_t frames,
    const std::vector<double> &hertz, const engine::SoundLoop *loop)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = static_cast<int>(hertz.size());
    info.samplerate = rate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (loop) {
        SF_INSTRUMENT instrument = {};
        instrument.basenote = 60;
        instrument.velocity_hi = 127;
        instrument.key_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        instrument.loops[0].start = static_cast<unsigned>(loop->start);
        instrument.loops[0].end = static_cast<unsigned>(loop->end);
        instrument.loops[0].count = 0;
        ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    }
    std::vector<double> samples;
    for (std::int64_t i = 0; i < frames; ++i)
        for (const double h : hertz)
            samples.push_back(0.5 * std::sin(2 * std::numbers::pi * h * double(i) / rate));
    sf_writef_double(file, samples.data(), frames);
    sf_close(file);
}

TEST(KeepLength, ConvertsEveryFormatToTheMastersFramesFormatAndLoops)
{
    struct Case
    {
        const char *name;
        int format;
        std::vector<double> hertz;
        bool loop = false;
        bool toEightBitMono = false;
        helpers::Quality quality = helpers::Quality::KeepLength;
    };
    const Case cases[] = {
        { "8-bit mono WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, { 500 } },
        { "16-bit stereo WAV with a loop", SF_FORMAT_WAV | SF_FORMAT_PCM_16, { 500, 700 }, true },
        { "24-bit mono AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, { 500 } },
        { "float stereo WAV with formants", SF_FORMAT_WAV | SF_FORMAT_FLOAT, { 500, 700 }, false,
            false, helpers::Quality::KeepFormants },
        { "16-bit stereo into 8-bit mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, { 500, 500 }, false,
            true },
    };
    const wavBuilder::TempDir folder;
    const int rate = 32000;
    const std::int64_t frames = 20001;
    const engine::SoundLoop loop { 4000, 12345 };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder.path() / (c.format & SF_FORMAT_AIFF ? "a.aiff" : "a.wav");
        writeMaster(master, c.format, rate, frames, c.hertz, c.loop ? &loop : nullptr);
        const fs::path output =
            fs::path(master).replace_filename("o").replace_extension(master.extension());
        convert::TapeSettings settings;
        settings.f = engine::doublePrecisionPitchFactor(70);
        settings.quality = c.quality;
        settings.toEightBitMono = c.toEightBitMono;
        const auto converted =
            convert::convertSoundFile(master.string(), output.string(), settings);
        ASSERT_TRUE(converted) << converted.error().message;

        SF_INFO info = {};
        SNDFILE *file = sf_open(output.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, frames);
        EXPECT_EQ(info.samplerate, rate);
        EXPECT_EQ(info.format, c.toEightBitMono ? SF_FORMAT_WAV | SF_FORMAT_PCM_U8 : c.format);
        EXPECT_EQ(info.channels, c.toEightBitMono ? 1 : static_cast<int>(c.hertz.size()));
        SF_INSTRUMENT instrument = {};
        const bool hasLoops =
            sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE;
        EXPECT_EQ(hasLoops, c.loop);
        if (hasLoops) {
            ASSERT_EQ(instrument.loop_count, 1);
            EXPECT_EQ(instrument.loops[0].start, static_cast<unsigned>(loop.start));
            EXPECT_EQ(instrument.loops[0].end, static_cast<unsigned>(loop.end));
        }
        std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_double(file, samples.data(), info.frames);
        sf_close(file);
        // 70 hundredths of an octave up: 500 Hz becomes 500 * 2^0.7 Hz.
        const double got = crossingHertz(
            channel(samples, info.channels, 0), rate / 4, std::size_t(frames) - rate / 8, rate);
        EXPECT_NEAR(1200 * std::log2(got / 500.0), 840, 3) << got << " Hz";
        fs::remove(master);
        fs::remove(output);
    }
}

TEST(KeepLengthPreview, PlaysOnAtTheMastersSpeedAtEveryPitch)
{
    // A 16-bit stereo master of a 441 Hz sine, 1 s at 44100 Hz, read in the transport's blocks of
    // 64 frames: with loop on every read is whole, for three seconds at each pitch, and the last
    // second sounds 441 * 2^(v / 100) Hz; with loop off the sound ends within a second after the
    // master's end.
    const int rate = 44100;
    engine::SoundSamples sound;
    sound.channels = 2;
    sound.sampleRate = rate;
    sound.frames = rate;
    for (int i = 0; i < rate; ++i)
        for (int c = 0; c < 2; ++c)
            sound.shorts.push_back(static_cast<std::int16_t>(
                std::lround(16000 * std::sin(2 * std::numbers::pi * 441.0 * i / rate))));
    for (const int v : { engine::minimumPitch, 0, 37, engine::maximumPitch }) {
        SCOPED_TRACE(v);
        const auto preview = helpers::KeepLengthPreviewResampler::create(sound, rate, false);
        ASSERT_NE(preview, nullptr);
        preview->setFactor(engine::doublePrecisionPitchFactor(v), false);
        std::vector<std::int16_t> block(64 * 2);
        std::vector<double> left;
        for (int k = 0; k < 3 * rate / 64; ++k) {
            ASSERT_EQ(preview->read(block.data(), 64, true), 64u) << "block " << k;
            for (std::size_t i = 0; i < 64; ++i)
                left.push_back(block[2 * i] / 32768.0);
        }
        const double got = crossingHertz(left, left.size() - rate, left.size(), rate);
        EXPECT_NEAR(1200 * std::log2(got / 441.0), 12.0 * v, 5.0) << got << " Hz";

        // The slider thrown from end to end, as its End and Home keys do, every 0.3 s.
        for (int k = 0; k < 20; ++k) {
            preview->setFactor(engine::doublePrecisionPitchFactor(
                                   k % 2 ? engine::minimumPitch : engine::maximumPitch),
                true);
            for (int b = 0; b < rate * 3 / 10 / 64; ++b)
                ASSERT_EQ(preview->read(block.data(), 64, true), 64u) << "swing " << k;
        }
        preview->restart(0);
        std::size_t played = 0;
        while (preview->read(block.data(), 64, false) == 64 && played < 10u * rate)
            played += 64;
        EXPECT_GE(played, std::size_t(rate));
        EXPECT_LE(played, 2u * rate);
    }
}

TEST(KeepLengthPreview, StreamPlaysOnThroughThrownPitches)
{
    // The same through the preview's stream, read as the sound service reads it (40 ms at a
    // time), the slider thrown from end to end every 0.3 s: every read is whole.
    const int rate = 44100;
    engine::SoundSamples sound;
    sound.channels = 2;
    sound.sampleRate = rate;
    sound.frames = 10 * rate;
    for (std::int64_t i = 0; i < sound.frames; ++i)
        for (int c = 0; c < 2; ++c)
            sound.shorts.push_back(static_cast<std::int16_t>(
                std::lround(16000 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate))));
    engine::SoundPreviewStream stream(
        sound, rate, helpers::KeepLengthPreviewResampler::create(sound, rate, false));
    stream.setLoop(true);
    stream.restart();
    std::vector<std::int16_t> block(1764 * 2);
    for (int k = 0; k < 30; ++k) {
        stream.setPitch(k % 2 ? engine::minimumPitch : engine::maximumPitch);
        for (int b = 0; b < 8; ++b)
            ASSERT_EQ(stream.read(block.data(), 1764), 1764u) << "swing " << k << " read " << b;
    }
}

} // namespace
