// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/waveform_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using engine::SampleLayout;
using engine::SoundSamples;
using engine::WaveformSummary;

// Several levels deep, with a partial block at the end of every level.
constexpr std::int64_t testFrames = 256 * 8 * 8 * 3 + 77;

// A fixed pseudo-random sequence in 0..2^32-1.
struct Sequence
{
    // A fixed seed gives every run and every layout the same samples, and the expected answers are
    // computed from those same samples.
    std::uint32_t state = 12345;
    std::uint32_t next()
    {
        // The arithmetic is unsigned, so the multiply-add wraps modulo 2^32 without a mask; each
        // call advances the state and returns it.
        state = state * 1664525u + 1013904223u;
        return state;
    }
};

// A sound of `channels` channels whose loudness changes every 1000 frames, so that blocks differ.
SoundSamples makeSound(SampleLayout layout, int bits, int channels)
{
    SoundSamples sound;
    sound.layout = layout;
    sound.bits = bits;
    sound.channels = channels;
    sound.frames = testFrames;
    sound.sampleRate = 44100;
    Sequence random;
    // Samples are interleaved frame by frame, so the one vector of the chosen layout gets frames
    // times channels entries and the other three stay empty.
    const auto count = static_cast<std::size_t>(testFrames * channels);
    for (std::size_t i = 0; i < count; ++i) {
        // -1..1 times a loudness of 1/8..8/8 (beyond full scale for the floating-point layouts).
        const double unit = random.next() / 2147483648.0 - 1.0;
        // i / channels is the frame, so all channels of a frame share one loudness; for example
        // frame 2500 is in stretch 2, giving (1 + 2) / 8 = 3/8, and the stretches cycle after
        // eight.
        const double loudness = (1 + (i / channels / 1000) % 8) / 8.0;
        const double v = unit * loudness;
        switch (layout) {
        case SampleLayout::Short:
            // Left-justified: the low bits below the width are zero.
            sound.shorts.push_back(
                static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L)
                    >> (16 - bits) << (16 - bits)));
            break;
        // full is 2^(bits-1); flooring and clamping to -full..full-1 keeps each value within the
        // width, e.g. 24 bits clamps to -8388608..8388607, and 32 bits still fits std::int32_t.
        case SampleLayout::Int: {
            const double full = std::ldexp(1.0, bits - 1);
            sound.ints.push_back(static_cast<std::int32_t>(
                std::clamp<double>(std::floor(v * full), -full, full - 1)));
            break;
        }
        // Scaling by 1.5 here and by 2 for doubles pushes the louder stretches past ±1, so the
        // summary has to clamp them the same way fractionOf does.
        case SampleLayout::Float:
            sound.floats.push_back(static_cast<float>(v * 1.5));
            break;
        case SampleLayout::Double:
            sound.doubles.push_back(v * 2.0);
            break;
        }
    }
    return sound;
}

// Sample i of channel c as a fraction of full scale, clamped to -1..1: the test's own reading of
// each layout.
std::function<double(std::int64_t, int)> fractionOf(const SoundSamples &sound)
{
    // The lambda holds `sound` by reference, so it must not outlive the SoundSamples passed in; in
    // the tests it is used only inside checkRanges while the sound is still alive.
    return [&sound](std::int64_t frame, int channel) {
        // Interleaved index: frame times channel count plus channel.
        const auto at = static_cast<std::size_t>(frame * sound.channels + channel);
        double v = 0;
        switch (sound.layout) {
        case SampleLayout::Short:
            // Short samples are divided by 32768 whatever their bit width, because narrower
            // samples are left-justified into the top bits of 16.
            v = sound.shorts[at] / 32768.0;
            break;
        case SampleLayout::Int:
            // Int samples are divided by 2^(bits-1), the same full scale makeSound used to produce
            // them.
            v = sound.ints[at] / std::ldexp(1.0, sound.bits - 1);
            break;
        case SampleLayout::Float:
            v = sound.floats[at];
            break;
        case SampleLayout::Double:
            v = sound.doubles[at];
            break;
        }
        // Float and double samples beyond full scale read as ±1, which is what the summary must
        // report for them.
        return std::clamp(v, -1.0, 1.0);
    };
}

struct Expected
{
    double min;
    double max;
};

// The brute-force answer: exact for a run shorter than a block; otherwise the run widened to whole
// blocks of 256 frames, its minimum rounded down and its maximum rounded up to 1/128.
Expected bruteForce(const std::function<double(std::int64_t, int)> &fraction, std::int64_t frames,
    int channel, std::int64_t first, std::int64_t end)
{
    // The run is clipped to the sound first; a run left empty or lying wholly outside gives 0 and
    // 0, which the "empty" and "after the sound" cases rely on.
    first = std::max<std::int64_t>(first, 0);
    end = std::min(end, frames);
    if (first >= end)
        return { 0, 0 };
    // Length decides the path: 100..355 spans 255 frames and is exact, while 1..257 spans 256, so
    // it is widened to 0..512, clipped to the sound's end.
    const bool exact = end - first < 256;
    if (!exact) {
        first = first / 256 * 256;
        end = std::min(frames, (end + 255) / 256 * 256);
    }
    // Starting from the opposite extremes lets the first frame set both bounds.
    double low = 1;
    double high = -1;
    for (std::int64_t frame = first; frame < end; ++frame) {
        low = std::min(low, fraction(frame, channel));
        high = std::max(high, fraction(frame, channel));
    }
    if (exact)
        return { low, high };
    // The minimum goes down to a multiple of 1/128 in -1..127/128, and the maximum goes up to one
    // in -127/128..1; e.g. a high of 1 gives ceil(128) - 1 = 127, then 128/128 = 1, and a high of
    // 0 gives -1 + 1 = 0.
    return { std::clamp(std::floor(low * 128), -128.0, 127.0) / 128,
        (std::clamp(std::ceil(high * 128) - 1, -128.0, 127.0) + 1) / 128 };
}

struct RangeCase
{
    const char *name;
    std::int64_t first;
    std::int64_t end;
};

// The cases cover both the exact and the widened path, runs touching the partial last block at
// every level, and runs clipped at either end of the sound.
const RangeCase rangeCases[] = {
    { "one frame", 5, 6 },
    { "under a block, across a block edge", 100, 355 },
    { "one whole block", 0, 256 },
    { "one block's length across an edge", 1, 257 },
    { "a few blocks", 300, 5000 },
    { "a whole second-level block and edges", 1000, 20000 },
    { "the whole sound", 0, testFrames },
    { "the last frames, in the partial block", testFrames - 10, testFrames },
    { "a block's length ending at the end", testFrames - 300, testFrames },
    { "starting before the sound", -5, 10 },
    { "ending after the sound", testFrames - 1, testFrames + 100 },
    { "empty", 50, 50 },
    { "after the sound", testFrames + 5, testFrames + 600 },
};

void checkRanges(const WaveformSummary &summary,
    const std::function<double(std::int64_t, int)> &fraction, std::int64_t frames, int channels)
{
    // Each case is checked on every channel, so a mix-up between interleaved channels would show.
    // EXPECT_FLOAT_EQ allows a few units in the last place, since the summary gives floats and the
    // expected values are computed in double.
    for (const RangeCase &c : rangeCases) {
        for (int channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(channel));
            const Expected expected = bruteForce(fraction, frames, channel, c.first, c.end);
            const engine::SampleRange got = summary.range(channel, c.first, c.end);
            EXPECT_FLOAT_EQ(got.min, static_cast<float>(expected.min));
            EXPECT_FLOAT_EQ(got.max, static_cast<float>(expected.max));
        }
    }
}

} // namespace

TEST(WaveformSummary, RangesMatchABruteForceScanInEveryLayout)
{
    struct Case
    {
        const char *name;
        SampleLayout layout;
        int bits;
        int channels;
    };
    const Case cases[] = {
        { "16-bit stereo", SampleLayout::Short, 16, 2 },
        { "8-bit left-justified mono", SampleLayout::Short, 8, 1 },
        { "24-bit mono", SampleLayout::Int, 24, 1 },
        { "32-bit three channels", SampleLayout::Int, 32, 3 },
        { "float stereo beyond full scale", SampleLayout::Float, 0, 2 },
        { "double eight channels", SampleLayout::Double, 0, 8 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SoundSamples sound = makeSound(c.layout, c.bits, c.channels);
        const auto summary = WaveformSummary::build(sound);
        ASSERT_TRUE(summary) << summary.error().message;
        EXPECT_EQ(summary.value().channels(), c.channels);
        EXPECT_EQ(summary.value().frames(), testFrames);
        // 193 blocks, then 25, 4 and 1.
        EXPECT_EQ(summary.value().levelCount(), 4);
        checkRanges(summary.value(), fractionOf(sound), testFrames, c.channels);
        // A channel one past the last, and a negative one, must give zero instead of reading
        // another channel's samples.
        EXPECT_EQ(summary.value().range(c.channels, 0, testFrames).max, 0.0f);
        EXPECT_EQ(summary.value().range(-1, 0, testFrames).min, 0.0f);
    }
}

TEST(WaveformSummary, AnEightBitMasterIsReadWithoutItsLastByte)
{
    engine::Master master;
    Sequence random;
    for (std::int64_t i = 0; i < testFrames; ++i)
        master.dbuf.push_back(static_cast<std::uint8_t>(random.next() >> 24));
    // The byte after the samples, louder than any of them, must not be counted.
    master.dbuf.push_back(255);
    // Every 255 among the samples becomes 254, so the trailing byte is the only 255 and is the one
    // value that could push the maximum to 127/128.
    std::replace(
        master.dbuf.begin(), master.dbuf.end() - 1, std::uint8_t { 255 }, std::uint8_t { 254 });
    const auto summary = WaveformSummary::build(master);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary.value().frames(), testFrames);
    const auto fraction = [&](std::int64_t frame, int) {
        // Unsigned 8-bit samples have their zero at 128: 0 reads as -1 and 255 as 127/128.
        return (master.dbuf[frame] - 128) / 128.0;
    };
    checkRanges(summary.value(), fraction, testFrames, 1);
    // With 254 as the loudest sample, the widened maximum is ceil(126) - 1 + 1 = 126/128; reaching
    // 127/128 would mean the trailing byte was counted.
    EXPECT_LT(summary.value().range(0, 0, testFrames).max, 127 / 128.0f);
}

TEST(WaveformSummary, ExtremesAndSilenceArePackedExactly)
{
    // A block of silence, one of full-scale extremes, one of a tiny signal: the tiny one still
    // shows a step on each side, and silence none.
    SoundSamples sound;
    sound.frames = 3 * 256;
    sound.shorts.assign(256, 0);
    for (int i = 0; i < 256; ++i)
        sound.shorts.push_back(i % 2 == 0 ? -32768 : 32767);
    for (int i = 0; i < 256; ++i)
        sound.shorts.push_back(i % 2 == 0 ? -1 : 1);
    const auto summary = WaveformSummary::build(sound);
    ASSERT_TRUE(summary);
    struct Case
    {
        const char *name;
        std::int64_t first;
        float min;
        float max;
    };
    const Case cases[] = {
        { "silence", 0, 0.0f, 0.0f },
        { "full scale", 256, -1.0f, 1.0f },
        { "one step either side", 512, -1 / 128.0f, 1 / 128.0f },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const engine::SampleRange got = summary.value().range(0, c.first, c.first + 256);
        // Exact equality holds because every expected value is a multiple of 1/128, which a float
        // represents exactly.
        EXPECT_EQ(got.min, c.min);
        EXPECT_EQ(got.max, c.max);
    }
}

TEST(WaveformSummary, TakesUnderOnePercentOfAnEightBitMaster)
{
    // Three million frames of silence at 128, so the summary must take fewer than 30,000 bytes.
    const std::vector<std::uint8_t> samples(3'000'000, 128);
    const auto summary = WaveformSummary::buildUnsigned8(samples);
    ASSERT_TRUE(summary);
    EXPECT_LT(summary.value().byteCount(), samples.size() / 100);
}

TEST(WaveformSummary, ReportsProgressAndStopsWhenCancelled)
{
    // Cancels at the first report that the work is under way.
    struct CancelMidway : engine::WorkProgress
    {
        int reports = 0;
        void report(std::int64_t done, std::int64_t total) noexcept override
        {
            ++reports;
            // Calling the base report keeps percent() up to date for the check after the build.
            engine::WorkProgress::report(done, total);
            if (done > 0)
                cancel();
        }
    };
    const std::vector<std::uint8_t> samples(4'000'000, 128);
    CancelMidway cancelling;
    const auto cancelled = WaveformSummary::buildUnsigned8(samples, &cancelling);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(engine::isCancellation(cancelled.error()));
    // Two reports means one with nothing done yet and one with done above zero, after which the
    // build must stop and report no more.
    EXPECT_EQ(cancelling.reports, 2);
    EXPECT_LT(cancelling.percent(), 100);

    engine::WorkProgress whole;
    // The build's progress is given the share 60..90, so a finished build must leave percent() at
    // exactly 90.
    whole.setShare(60, 90);
    ASSERT_TRUE(WaveformSummary::buildUnsigned8(samples, &whole));
    EXPECT_EQ(whole.percent(), 90);
}

TEST(WaveformSummary, RefusesWhatItCannotShow)
{
    struct Case
    {
        const char *name;
        int channels;
        std::int64_t frames;
        std::size_t samples;
    };
    // Eight channels is accepted elsewhere in the tests, so nine is the first refused count; two
    // channels of ten frames need 20 samples, so 19 is one short.
    const Case cases[] = {
        { "no channels", 0, 10, 10 },
        { "nine channels", 9, 10, 90 },
        { "fewer samples than the frames need", 2, 10, 19 },
        { "negative frame count", 1, -1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SoundSamples sound;
        sound.channels = c.channels;
        sound.frames = c.frames;
        sound.shorts.assign(c.samples, 0);
        const auto summary = WaveformSummary::build(sound);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind, engine::ErrorKind::Usage);
    }
    // A default SoundSamples has no frames; it is accepted with no levels, and any range on it
    // reads 0.
    const auto empty = WaveformSummary::build(SoundSamples {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value().levelCount(), 0);
    EXPECT_EQ(empty.value().range(0, 0, 10).max, 0.0f);
}
