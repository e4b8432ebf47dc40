// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the live preview's clean mode: engine::PreviewStream reading through
// helpers::CleanPreviewResampler, as the audio thread reads it, with the allocations made during
// the reads counted by a malloc of the test's own; and the same count for the tape rule's stream
// of masters of every format.

#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "helpers/clean_resampler.h"
#include "tests/common/spectrum.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numbers>
#include <numeric>
#include <vector>

// AddressSanitizer brings its own malloc (GCC says so with __SANITIZE_ADDRESS__, clang with
// __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define TONVARE_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONVARE_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef TONVARE_COUNTS_ALLOCATIONS
#define TONVARE_COUNTS_ALLOCATIONS 1
#endif

#if TONVARE_COUNTS_ALLOCATIONS
// glibc's own allocator behind the counting entry points below, which every library of the
// process (libsoxr among them) calls instead of the C library's.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
thread_local bool countAllocations = false;
std::atomic<int> allocations = 0;

void noteAllocation()
{
    if (countAllocations)
        ++allocations;
}
} // namespace

extern "C" void *malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}

extern "C" void *memalign(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **pointer, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}
#endif

namespace {

constexpr int rate = 22050;
// 200 periods of 1000 Hz at 22050 Hz exactly, so that a loop has no seam.
constexpr std::size_t masterLength = 4410;
constexpr double amplitude = 90;

// An 8-bit master's dbuf: a 1000 Hz tone in unsigned codes, then the byte after the samples.
std::vector<std::uint8_t> toneDbuf()
{
    std::vector<std::uint8_t> dbuf;
    for (std::size_t i = 0; i < masterLength; ++i) {
        dbuf.push_back(static_cast<std::uint8_t>(std::lround(
            128 + amplitude * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate))));
    }
    dbuf.push_back(0);
    return dbuf;
}

std::unique_ptr<engine::PreviewStream> cleanStream(const std::vector<std::uint8_t> &dbuf)
{
    auto clean =
        helpers::CleanPreviewResampler::create(std::span(dbuf.data(), dbuf.size() - 1), rate);
    EXPECT_NE(clean, nullptr);
    return std::make_unique<engine::PreviewStream>(dbuf, rate, std::move(clean));
}

// Reads count samples in the audio thread's pieces.
std::vector<double> readSamples(engine::PreviewStream &stream, std::size_t count)
{
    std::vector<std::uint8_t> codes(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got =
            stream.read(codes.data() + done, std::min<std::size_t>(441, count - done));
        if (got == 0)
            break;
        done += got;
    }
    codes.resize(done);
    return { codes.begin(), codes.end() };
}

// The frequency of the largest component of 8192 samples from `from` on, in Hz.
double loudestFrequency(const std::vector<double> &samples, std::size_t from)
{
    std::vector<double> stretch(
        samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(from + 8192));
    const double mean = std::accumulate(stretch.begin(), stretch.end(), 0.0) / 8192;
    for (double &value : stretch)
        value -= mean;
    const std::vector<double> bins = spectrum::amplitudes(stretch);
    const auto loudest = std::max_element(bins.begin() + 1, bins.end()) - bins.begin();
    return double(loudest) * rate / 8192;
}

double largestStep(const std::vector<double> &samples, std::size_t from, std::size_t to)
{
    double largest = 0;
    for (std::size_t k = from + 1; k < to; ++k)
        largest = std::max(largest, std::fabs(samples[k] - samples[k - 1]));
    return largest;
}

TEST(CleanPreview, PlaysAtThePitchAndGlidesWithoutAStep)
{
    const std::vector<std::uint8_t> dbuf = toneDbuf();
    auto stream = cleanStream(dbuf);
    const std::vector<double> atZero = readSamples(*stream, 11025);
    stream->setPitch(100);
    const std::vector<double> atOctave = readSamples(*stream, 11025);
    ASSERT_EQ(atZero.size(), 11025u);
    ASSERT_EQ(atOctave.size(), 11025u);
    // One FFT bin is 2.7 Hz.
    EXPECT_NEAR(loudestFrequency(atZero, 2000), 1000, 6);
    EXPECT_NEAR(loudestFrequency(atOctave, 2000), 2000, 6);

    // The tone's own largest step at 2000 Hz, in its steady part, bounds every step across the
    // change, give or take the dither and the rounding.
    std::vector<double> heard = atZero;
    heard.insert(heard.end(), atOctave.begin(), atOctave.end());
    const double ownStep = largestStep(atOctave, 2000, atOctave.size());
    EXPECT_GT(ownStep, amplitude * 2 * std::sin(std::numbers::pi * 2000 / rate) - 3);
    EXPECT_LE(largestStep(heard, 1000, 11025 + 2000), ownStep + 2);
}

TEST(CleanPreview, EndsInSilenceWithLoopOff)
{
    const std::vector<std::uint8_t> dbuf = toneDbuf();
    auto stream = cleanStream(dbuf);
    stream->setLoop(false);
    stream->setPitch(100);
    const std::vector<double> heard = readSamples(*stream, 20000);
    // The master at f = 0.5, its ramp down and the resampler's delay and buffered input.
    EXPECT_GT(heard.size(), masterLength / 2);
    EXPECT_LT(heard.size(), masterLength / 2 + 2000);
    EXPECT_TRUE(stream->hasEnded());
    for (std::size_t k = heard.size() - 50; k < heard.size(); ++k)
        EXPECT_NEAR(heard[k], 128, 1) << k;
    // From the start through the ramp at the end, no step beyond the tone's own in its steady
    // middle, give or take the dither and the rounding.
    const double ownStep = largestStep(heard, 500, 1500);
    EXPECT_LE(largestStep(heard, 0, heard.size()), ownStep + 3);
    // A restart plays again.
    stream->restart();
    EXPECT_EQ(readSamples(*stream, 1000).size(), 1000u);
}

TEST(CleanPreview, ReadsAllocateNothing)
{
#if TONVARE_COUNTS_ALLOCATIONS
    const std::vector<std::uint8_t> dbuf = toneDbuf();
    // The count sees libsoxr's allocations: making a resampler makes some.
    countAllocations = true;
    auto stream = cleanStream(dbuf);
    countAllocations = false;
    ASSERT_GT(allocations.load(), 0);
    allocations = 0;
    std::vector<std::uint8_t> codes(441);
    countAllocations = true;
    // Every pitch up and down the range, with loop on and off, and a restart.
    for (int v = -150; v <= 150; v += 3) {
        stream->setPitch(v);
        stream->setLoop(v % 2 == 0);
        stream->read(codes.data(), codes.size());
    }
    stream->restart();
    stream->setPitch(-150);
    for (int k = 0; k < 200; ++k)
        stream->read(codes.data(), codes.size());
    // A slider dragged at random, read in pieces of every size, held and let go.
    std::uint32_t state = 7;
    for (int k = 0; k < 3000; ++k) {
        state = state * 1664525u + 1013904223u;
        stream->setPitch(static_cast<int>(state >> 8) % 301 - 150);
        stream->setHeld((state >> 3) % 7 == 0);
        stream->read(codes.data(), 1 + (state >> 12) % codes.size());
    }
    countAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
#else
    GTEST_SKIP() << "the sanitizers own malloc";
#endif
}

// The stream of a master of any format reads without allocating, in every layout (float ones
// through its window of doubles), by the tape rule and in clean mode, through changes of pitch,
// holds, loops, restarts and jumps.
TEST(SoundPreview, ReadsAllocateNothing)
{
#if TONVARE_COUNTS_ALLOCATIONS
    for (const engine::SampleLayout layout :
        { engine::SampleLayout::Short, engine::SampleLayout::Int, engine::SampleLayout::Float,
            engine::SampleLayout::Double }) {
        SCOPED_TRACE(int(layout));
        engine::SoundSamples sound;
        sound.layout = layout;
        sound.bits = layout == engine::SampleLayout::Int ? 24 : 16;
        sound.channels = 2;
        sound.frames = 6000;
        for (std::int64_t k = 0; k < sound.frames * 2; ++k) {
            const double value = std::sin(0.01 * double(k));
            sound.shorts.push_back(std::int16_t(std::lround(value * 30000)));
            sound.ints.push_back(std::int32_t(std::lround(value * 8000000)));
            sound.floats.push_back(float(value));
            sound.doubles.push_back(value);
        }
        for (const bool clean : { false, true }) {
            engine::SoundPreviewStream stream(
                sound, rate, clean ? helpers::CleanPreviewResampler::create(sound, rate) : nullptr);
            std::vector<double> frames(2 * 441);
            allocations = 0;
            countAllocations = true;
            std::uint32_t state = 11;
            for (int k = 0; k < 3000; ++k) {
                state = state * 1664525u + 1013904223u;
                stream.setPitch(static_cast<int>(state >> 8) % 301 - 150);
                stream.setHeld((state >> 3) % 7 == 0);
                stream.setLoop((state >> 5) % 3 != 0);
                if ((state >> 7) % 50 == 0)
                    stream.playFrom((state >> 9) % 7000);
                stream.read(frames.data(), 1 + (state >> 12) % 441);
                stream.positionBefore((state >> 4) % 2000);
            }
            countAllocations = false;
            EXPECT_EQ(allocations.load(), 0) << (clean ? "clean" : "tape");
        }
    }
#else
    GTEST_SKIP() << "the sanitizers own malloc";
#endif
}

// A master of any format in clean mode plays each channel at the pitch, in its own layout, and
// glides to a new pitch with no step in any channel beyond the channel's own at the new pitch.
TEST(CleanSoundPreview, PlaysEveryChannelAtThePitchAndGlides)
{
    // Tones of 1000 and 1500 Hz, whole periods in the master, in 16-bit words and in floats.
    for (const engine::SampleLayout layout :
        { engine::SampleLayout::Short, engine::SampleLayout::Float }) {
        SCOPED_TRACE(int(layout));
        const double full = layout == engine::SampleLayout::Short ? 20000 : 0.6;
        engine::SoundSamples sound;
        sound.layout = layout;
        sound.channels = 2;
        sound.frames = std::int64_t(masterLength);
        for (std::size_t i = 0; i < masterLength; ++i) {
            for (const double hz : { 1000.0, 1500.0 }) {
                const double value = full * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
                sound.shorts.push_back(std::int16_t(std::lround(value)));
                sound.floats.push_back(float(value));
            }
        }
        auto clean = helpers::CleanPreviewResampler::create(sound, rate);
        ASSERT_NE(clean, nullptr);
        engine::SoundPreviewStream stream(sound, rate, std::move(clean));
        const auto readChannels = [&](std::size_t count) {
            std::vector<double> samples(2 * count);
            std::vector<std::int16_t> words(2 * count);
            std::vector<float> floats(2 * count);
            const std::size_t got = layout == engine::SampleLayout::Short
                ? stream.read(words.data(), count)
                : stream.read(floats.data(), count);
            EXPECT_EQ(got, count);
            std::vector<std::vector<double>> channels(2);
            for (std::size_t k = 0; k < 2 * got; ++k)
                channels[k % 2].push_back(
                    layout == engine::SampleLayout::Short ? words[k] : floats[k]);
            return channels;
        };
        const auto atZero = readChannels(11025);
        stream.setPitch(100);
        const auto atOctave = readChannels(11025);
        const double hz[] = { 1000, 1500 };
        // Dither moves a 16-bit word by a unit or two; floats are not dithered.
        const double slack = layout == engine::SampleLayout::Short ? 3 : 1e-4;
        for (std::size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE("channel " + std::to_string(c));
            EXPECT_NEAR(loudestFrequency(atZero[c], 2000), hz[c], 6);
            EXPECT_NEAR(loudestFrequency(atOctave[c], 2000), 2 * hz[c], 6);
            std::vector<double> heard = atZero[c];
            heard.insert(heard.end(), atOctave[c].begin(), atOctave[c].end());
            const double ownStep = largestStep(atOctave[c], 2000, atOctave[c].size());
            EXPECT_GT(ownStep, full * 2 * std::sin(std::numbers::pi * 2 * hz[c] / rate) * 0.95);
            EXPECT_LE(largestStep(heard, 1000, 11025 + 2000), ownStep + slack);
        }
    }
}

// A 15 kHz tone at 44.1 kHz an octave up lies above the new Nyquist frequency: the tape rule folds
// it to 14.1 kHz at the tone's own level, clean resampling removes it. A clean stream starts at its
// pitch without that alias from the first block, in 8-bit codes and 16-bit words, at an octave up
// (a ratio at the edge of libsoxr's filter stages), the top, and a fine shift between them. Before
// the start glided into its filter stage, an octave up kept the alias at the tone's level.
TEST(CleanSoundPreview, AStartHasNoAliasFromTheFirstBlock)
{
    constexpr int highRate = 44100;
    constexpr std::size_t frames = 44100;
    const auto tone = [](std::size_t i) {
        return std::sin(2 * std::numbers::pi * 15000 * double(i) / highRate);
    };
    engine::SoundSamples sound;
    sound.layout = engine::SampleLayout::Short;
    sound.channels = 1;
    sound.frames = std::int64_t(frames);
    sound.sampleRate = highRate;
    std::vector<std::uint8_t> dbuf;
    for (std::size_t i = 0; i < frames; ++i) {
        sound.shorts.push_back(std::int16_t(std::lround(20000 * tone(i))));
        dbuf.push_back(std::uint8_t(std::lround(128 + 120 * tone(i))));
    }
    dbuf.push_back(0);
    // The alias's level in the first 4096 frames (93 ms) against the tone's amplitude `full`: an
    // FFT bin is 10.8 Hz, the alias lies within 500 Hz of 14100 Hz at every shift here.
    const auto aliasLevel = [](const std::vector<double> &heard, double full) {
        const std::vector<double> bins = spectrum::amplitudes(heard);
        const auto bin = [](double hz) { return std::size_t(hz * 4096 / highRate); };
        return spectrum::decibels(spectrum::largest(bins, bin(13000), bin(15000)) / full);
    };
    const auto firstFrames = [](auto read) {
        std::vector<double> heard;
        while (heard.size() < 4096) {
            const std::vector<double> part = read(std::min<std::size_t>(512, 4096 - heard.size()));
            if (part.empty())
                break;
            heard.insert(heard.end(), part.begin(), part.end());
        }
        EXPECT_EQ(heard.size(), 4096u);
        heard.resize(4096);
        return heard;
    };
    for (const int tenths : { 12000, 18000, 15555 }) {
        SCOPED_TRACE("tenths of a cent: " + std::to_string(tenths));
        for (const bool eightBit : { false, true }) {
            SCOPED_TRACE(eightBit ? "8-bit codes" : "16-bit words");
            std::vector<double> heard;
            if (eightBit) {
                engine::PreviewStream stream(dbuf, highRate,
                    helpers::CleanPreviewResampler::create(
                        std::span(dbuf.data(), dbuf.size() - 1), highRate));
                stream.setShift(tenths);
                stream.restart();
                heard = firstFrames([&](std::size_t count) {
                    std::vector<std::uint8_t> codes(count);
                    codes.resize(stream.read(codes.data(), count));
                    std::vector<double> values;
                    for (const std::uint8_t code : codes)
                        values.push_back(double(code) - 128);
                    return values;
                });
                // Dithered 8-bit codes have a noise floor near -65 dB a bin: the alias stays below
                // it, where the tape rule's stands at the tone's level.
                EXPECT_LE(aliasLevel(heard, 120), -60.0);
            } else {
                engine::SoundPreviewStream stream(
                    sound, highRate, helpers::CleanPreviewResampler::create(sound, highRate));
                stream.setShift(tenths);
                stream.restart();
                heard = firstFrames([&](std::size_t count) {
                    std::vector<std::int16_t> words(count);
                    words.resize(stream.read(words.data(), count));
                    return std::vector<double>(words.begin(), words.end());
                });
                EXPECT_LE(aliasLevel(heard, 20000), -90.0);
            }
        }
    }
    // The tape rule's alias, for scale: within a few dB of the tone.
    engine::SoundPreviewStream tape(sound, highRate);
    tape.setPitch(100);
    tape.restart();
    std::vector<std::int16_t> words(4096);
    ASSERT_EQ(tape.read(words.data(), words.size()), words.size());
    EXPECT_GT(aliasLevel(std::vector<double>(words.begin(), words.end()), 20000), -10.0);
}

} // namespace
