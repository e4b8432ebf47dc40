// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/tape_rule.h"
#include "tests/common/tape_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace {

// Converts the whole master in one block.
std::vector<std::int32_t> convertWhole(
    double f, int channels, const std::vector<std::int32_t> &s, engine::IntegerRange range)
{
    // The master is interleaved, so a frame is `channels` samples, and the integer division drops
    // any partial frame.
    const std::int64_t frames = static_cast<std::int64_t>(s.size()) / channels;
    // Every master passed here is short enough for tapeLength to give a value.
    const std::int64_t n = engine::tapeLength(frames, f).value();
    std::vector<std::int32_t> out(static_cast<std::size_t>(n * channels));
    // One call covers output frames 0 to n, with the source given from master frame 0, so the
    // block sees the whole master.
    engine::tapeBlock(f, channels, frames, 0, n, s.data(), 0, range, out.data());
    return out;
}

// Every unit ends in the same length factor f, the reciprocal of the pitch ratio, so an octave up
// halves the length. Pitch steps are 100 to the octave, so -150 gives 2^1.5 ≈ 2.828, the same as
// -18 semitones. The largest ratio's factor is 2^-1.5.
TEST(TapeRule, FactorsFollowEachUnit)
{
    struct Case
    {
        const char *name;
        double f;
        double expected;
    };
    const Case cases[] = {
        { "pitch 100 is an octave up", engine::doublePrecisionPitchFactor(100), 0.5 },
        { "pitch -150", engine::doublePrecisionPitchFactor(-150), 2.8284271247461903 },
        { "12 semitones", engine::tapeFactorForSemitones(12), 0.5 },
        { "-18 semitones", engine::tapeFactorForSemitones(-18), 2.8284271247461903 },
        { "1200 cents", engine::tapeFactorForCents(1200), 0.5 },
        { "-600 cents", engine::tapeFactorForCents(-600), 1.4142135623730951 },
        { "ratio 2", engine::tapeFactorForRatio(2), 0.5 },
        { "ratio 1.5", engine::tapeFactorForRatio(1.5), 1 / 1.5 },
        { "largest ratio", engine::tapeFactorForRatio(engine::maximumRatio), 0.35355339059327373 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Equality is exact: the units must agree to the last bit, not only closely.
        EXPECT_EQ(c.f, c.expected);
    }
}

// The output length is floor(frames × f), refused when it would not fit a signed 64-bit count. For
// example, 1001 × 0.5 = 500.5 gives 500, and 1000 × 2.828… = 2828.4 gives 2828.
TEST(TapeRule, LengthIsCheckedAgainstSixtyFourBits)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        const char *name;
        std::int64_t frames;
        double f;
        std::optional<std::int64_t> expected;
    };
    // 3.9999999999999996 is the double just below 4, which is 4 - 2^-51. So 2^61 times it is
    // exactly 2^63 - 1024 = 9223372036854774784, which still fits. 2^62 × 2 is 2^63, one past the
    // largest count, and the largest int64 stands for an unknown length, refused even at f = 1.
    const Case cases[] = {
        { "octave up rounds down", 1001, 0.5, 500 },
        { "lowest pitch", 1000, 2.8284271247461903, 2828 },
        { "no frames", 0, 2.0, 0 },
        // What libsndfile reports for an Ogg file cut short: its length is unknown.
        { "unknown length at the lowest pitch", largest, 2.8284271247461903, std::nullopt },
        { "unknown length at f = 1", largest, 1.0, std::nullopt },
        { "2^62 frames doubled is 2^63", std::int64_t(1) << 62, 2.0, std::nullopt },
        { "2^62 frames halved", std::int64_t(1) << 62, 0.5, std::int64_t(1) << 61 },
        { "the largest count that fits", std::int64_t(1) << 61, 3.9999999999999996,
            std::int64_t(9223372036854774784) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::tapeLength(c.frames, c.f), c.expected);
    }
}

// Output frame k reads the master at x = k / f. With b = floor(x), each channel mixes frames b and
// b + 1 by the fraction of x, and ties round to the even integer. In the quarter-step case, f = 4
// and two frames give n = 8. There x = 0.5 is 3.5, which rounds to 4, and x = 0.75 is 5.25, which
// rounds to 5.
TEST(TapeRule, InterpolatesPerChannelAndRoundsHalfToEven)
{
    struct Case
    {
        const char *name;
        double f;
        int channels;
        std::vector<std::int32_t> master;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        // x = 0, 0.5, 1, 1.5; the last frame repeats where b + 1 is past the end.
        { "octave down, tie rounds up to even", 2, 1, { 10, 13 }, { 10, 12, 13, 13 } },
        { "octave down, tie rounds down to even", 2, 1, { 10, 11 }, { 10, 10, 11, 11 } },
        { "negative tie", 2, 1, { -10, -13 }, { -10, -12, -13, -13 } },
        { "octave up takes every second frame", 0.5, 1, { 1, 2, 3, 4, 5 }, { 1, 3 } },
        { "stereo channels stay apart", 2, 2, { 0, 100, 10, 200 },
            { 0, 100, 5, 150, 10, 200, 10, 200 } },
        { "quarter steps", 4, 1, { 0, 7 }, { 0, 2, 4, 5, 7, 7, 7, 7 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A 16-bit range is wide enough for every case, so only interpolation and rounding are at
        // stake here.
        EXPECT_EQ(convertWhole(c.f, c.channels, c.master, engine::signedRange(16)), c.expected);
    }
}

// signedRange(b) runs from -2^(b-1) to 2^(b-1) - 1. At f = 1 each output frame is its master
// frame, so the clamp is the only change left. A range need not be signed: with 0 to 255, the
// midpoint 127.5 rounds to the even 128.
TEST(TapeRule, ClampsToTheIntegerRange)
{
    struct Case
    {
        const char *name;
        int bits;
        std::int32_t minimum;
        std::int32_t maximum;
    };
    const Case cases[] = {
        { "8-bit", 8, -128, 127 },
        { "16-bit", 16, -32768, 32767 },
        { "24-bit", 24, -8388608, 8388607 },
        { "32-bit", 32, std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::max() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const engine::IntegerRange range = engine::signedRange(c.bits);
        EXPECT_EQ(range.minimum, c.minimum);
        EXPECT_EQ(range.maximum, c.maximum);
        // A master at the full width, converted into a range one bit narrower, is held to it.
        const engine::IntegerRange narrower = engine::signedRange(c.bits - 1);
        // Both full-scale ends fall outside the narrower range and must land on its ends. At 16
        // bits, -32768 and 32767 become -16384 and 16383.
        EXPECT_EQ(convertWhole(1, 1, { c.minimum, c.maximum }, narrower),
            (std::vector<std::int32_t> { narrower.minimum, narrower.maximum }));
    }
    // Unsigned 8-bit codes.
    EXPECT_EQ(convertWhole(2, 1, { 0, 255 }, { 0, 255 }),
        (std::vector<std::int32_t> { 0, 128, 255, 255 }));
}

TEST(TapeRule, FloatSamplesStayUnrounded)
{
    const std::vector<double> master { 0.25, -1.5, 2.0 };
    // f = 2 over three frames gives six output frames, at x = 0 to 2.5 in halves.
    const double f = 2;
    std::vector<double> out(6);
    // The floating overload takes no range and keeps interpolated values as they are. The midpoint
    // of 0.25 and -1.5 is -0.625, and x = 2.5 lies past the last frame, so 2.0 repeats.
    engine::tapeBlock(f, 1, 3, 0, 6, master.data(), 0, out.data());
    EXPECT_EQ(out, (std::vector<double> { 0.25, -0.625, -1.5, 0.25, 2.0, 2.0 }));
}

// Conversion in blocks of 97 output frames, each given only the master frames it reads, must match
// one whole pass at each factor, including f = 1 and both extremes.
TEST(TapeRule, BlocksGiveTheSameSamplesAsOnePass)
{
    const int channels = 3;
    const std::int64_t frames = 1001;
    std::vector<std::int32_t> master(static_cast<std::size_t>(frames * channels));
    std::uint32_t state = 12345;
    for (std::int32_t &value : master) {
        // This is a linear congruential step. The top 24 bits less 2^23 give values across the
        // signed 24-bit range.
        state = state * 1664525u + 1013904223u;
        value = static_cast<std::int32_t>(state >> 8) - (1 << 23);
    }
    const engine::IntegerRange range = engine::signedRange(24);
    for (const double f :
        { engine::doublePrecisionPitchFactor(-150), engine::doublePrecisionPitchFactor(37),
            engine::tapeFactorForRatio(engine::maximumRatio), 1.0 }) {
        SCOPED_TRACE("f = " + std::to_string(f));
        const std::vector<std::int32_t> whole = convertWhole(f, channels, master, range);
        const std::int64_t n = engine::tapeLength(frames, f).value();
        // For these factors the length is floor(frames × f), the same rule the length test checks.
        ASSERT_EQ(n, static_cast<std::int64_t>(std::floor(frames * f)));
        std::vector<std::int32_t> pieced;
        for (std::int64_t first = 0; first < n; first += 97) {
            const std::int64_t last = std::min(n, first + 97);
            // from and to bound the master frames this block reads, including each b + 1
            // neighbour, and never pass the master's end.
            const auto [from, to] = engine::tapeSourceSpan(f, frames, first, last);
            ASSERT_LE(to, frames);
            // Only the span is handed over: a read outside it would read the wrong samples.
            const std::vector<std::int32_t> window(
                master.begin() + from * channels, master.begin() + to * channels);
            std::vector<std::int32_t> out(static_cast<std::size_t>((last - first) * channels));
            // Passing `from` tells tapeBlock which master frame window[0] holds, so it can find
            // frame b inside the window.
            engine::tapeBlock(
                f, channels, frames, first, last, window.data(), from, range, out.data());
            pieced.insert(pieced.end(), out.begin(), out.end());
        }
        EXPECT_EQ(pieced, whole);
    }
}

// The rule as written, one sample at a time: the oracle for the two-lane mono and stereo kernels.
std::vector<std::int32_t> plainRule(
    double f, int channels, const std::vector<std::int32_t> &s, engine::IntegerRange range)
{
    // Each sample is worked out alone by the shared reference, clamped to the same range.
    return tapeReference::rounded<std::int32_t>(s, channels, f, range.minimum, range.maximum);
}

// Every channel count and width is checked against the one-sample-at-a-time rule, including
// masters of one and two frames, where nearly every read reaches the repeated last frame.
TEST(TapeRule, EveryChannelCountMatchesThePlainRule)
{
    // One generator state runs through every loop, so each master gets fresh values.
    std::uint32_t state = 99;
    for (const int channels : { 1, 2, 3, 8 }) {
        for (const int bits : { 8, 16, 24, 32 }) {
            const engine::IntegerRange range = engine::signedRange(bits);
            // Frames of 1 and 2 as well as longer ones: the last frame repeats at the end.
            for (const std::int64_t frames : { 1, 2, 4099 }) {
                std::vector<std::int32_t> master(static_cast<std::size_t>(frames * channels));
                for (std::int32_t &value : master) {
                    state = state * 1664525u + 1013904223u;
                    // Keeping only the top `bits` bits as a signed value spreads the samples over
                    // the whole range of that width. At 32 bits nothing is shifted away.
                    value = static_cast<std::int32_t>(state) >> (32 - bits);
                }
                for (const double f :
                    { engine::doublePrecisionPitchFactor(-150),
                        engine::doublePrecisionPitchFactor(150), engine::tapeFactorForSemitones(-1),
                        engine::tapeFactorForCents(7), 2.0, 1.0, 0.5 }) {
                    SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits)
                        + " bits, " + std::to_string(frames) + " frames, f = " + std::to_string(f));
                    EXPECT_EQ(convertWhole(f, channels, master, range),
                        plainRule(f, channels, master, range));
                }
            }
        }
    }
}

// Formats of up to 16 bits are read and written as libsndfile's left-justified 16-bit words. Each
// master is converted in blocks of 97 frames, each handed only the span it reads, so a kernel that
// reads outside it or mixes up blocks fails too.
TEST(TapeRule, SixteenBitWordsMatchThePlainRuleAtTheFormatsWidth)
{
    // The 16-bit word overload takes a bit width instead of a range. Its words must equal the
    // plain rule's results at the narrow width, justified the same way.
    std::uint32_t state = 7;
    for (const int channels : { 1, 2, 3 }) {
        for (const int bits : { 8, 12, 16 }) {
            // shift puts a format's bits at the top of a 16-bit word, so an 8-bit -3 becomes -3 ×
            // 256 = -768.
            const int shift = 16 - bits;
            const engine::IntegerRange range = engine::signedRange(bits);
            for (const std::int64_t frames : { 1, 2, 5, 4099 }) {
                std::vector<std::int32_t> master(static_cast<std::size_t>(frames * channels));
                std::vector<std::int16_t> words(master.size());
                for (std::size_t k = 0; k < master.size(); ++k) {
                    state = state * 1664525u + 1013904223u;
                    master[k] = static_cast<std::int32_t>(state) >> (32 - bits);
                    words[k] = static_cast<std::int16_t>(master[k] * (1 << shift));
                }
                // Full-scale neighbours, where rounding and clamping matter most.
                master[0] = range.maximum;
                // words[0] must follow master[0], or the kernel and the oracle would start from
                // different samples.
                words[0] = static_cast<std::int16_t>(range.maximum * (1 << shift));
                for (const double f :
                    { engine::doublePrecisionPitchFactor(-150),
                        engine::doublePrecisionPitchFactor(150), engine::tapeFactorForSemitones(-1),
                        engine::tapeFactorForCents(7), 2.0, 1.0, 0.5 }) {
                    std::vector<std::int16_t> expected;
                    // The oracle works on the narrow values and the results are justified
                    // afterwards, so rounding and clamping happen at the format's width, not at 16
                    // bits.
                    for (const std::int32_t value : plainRule(f, channels, master, range)) {
                        expected.push_back(static_cast<std::int16_t>(value * (1 << shift)));
                    }
                    const std::int64_t n = engine::tapeLength(frames, f).value();
                    // The vectorised kernel and the plain loop must each give the same words.
                    for (const bool vectorised : { true, false }) {
                        SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits)
                            + " bits, " + std::to_string(frames) + " frames, f = "
                            + std::to_string(f) + (vectorised ? ", vectorised" : ", plain loop"));
                        std::vector<std::int16_t> pieced;
                        for (std::int64_t first = 0; first < n; first += 97) {
                            const std::int64_t last = std::min(n, first + 97);
                            const auto [from, to] = engine::tapeSourceSpan(f, frames, first, last);
                            const std::vector<std::int16_t> window(
                                words.begin() + from * channels, words.begin() + to * channels);
                            std::vector<std::int16_t> out(
                                static_cast<std::size_t>((last - first) * channels));
                            engine::tapeBlock(f, channels, frames, first, last, window.data(), from,
                                bits, out.data(), vectorised);
                            pieced.insert(pieced.end(), out.begin(), out.end());
                        }
                        EXPECT_EQ(pieced, expected);
                    }
                }
            }
        }
    }
}

TEST(TapeRule, PositionsRoundHalfAwayFromZeroAndClampToTheLength)
{
    struct Case
    {
        const char *name;
        std::int64_t position;
        double f;
        std::int64_t n;
        std::int64_t expected;
    };
    const Case cases[] = {
        { "half rounds up", 5, 0.5, 500, 3 },
        { "another half rounds up", 7, 0.5, 500, 4 },
        { "below half rounds down", 5, 0.45, 500, 2 },
        { "end past the length is clamped", 1001, 0.5, 500, 500 },
        { "longer output", 100, engine::doublePrecisionPitchFactor(-150), 1000, 283 },
        { "start", 0, 2, 10, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::tapePosition(c.position, c.f, c.n), c.expected);
    }
}

} // namespace
