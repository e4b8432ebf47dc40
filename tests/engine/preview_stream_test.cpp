// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pitch_converter.h"
#include "engine/preview_stream.h"
#include "engine/tape_rule.h"
#include "tests/common/tape_reference.h"
#include "tests/common/wav_builder.h"
#include "tests/engine/master_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <string>

using engine::PreviewStream;
using masterFixture::canonicalMaster;
using wavBuilder::Bytes;

namespace {

constexpr int sampleRate = 22050;
// A pass's end may be followed by a ramp of at most 10 ms.
constexpr std::size_t rampLimit = sampleRate / 100;

// fconv's n converted samples for v, without the trailing 0.
Bytes converted(engine::Master master, int v)
{
    Bytes obuf;
    EXPECT_TRUE(engine::fconv(master, v, obuf).isOk());
    obuf.pop_back();
    return obuf;
}

// A tone with a little noise: every value of a sound, but a largest step well below 255, so that a
// step at a pitch change that is too large shows.
Bytes toneSamples(std::size_t count)
{
    std::mt19937 generator(8);
    std::uniform_int_distribution<int> noise(-3, 3);
    Bytes samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double value = 128 + 100 * std::sin(2 * std::numbers::pi * 440.0 * k / sampleRate);
        samples[k] = static_cast<std::uint8_t>(
            std::clamp<int>(std::lround(value) + noise(generator), 0, 255));
    }
    return samples;
}

Bytes readSome(PreviewStream &stream, std::size_t count)
{
    Bytes out(count);
    out.resize(stream.read(out.data(), count));
    return out;
}

int largestStepOf(const Bytes &samples)
{
    int largest = 0;
    for (std::size_t k = 0; k + 1 < samples.size(); ++k)
        largest = std::max(largest, std::abs(samples[k + 1] - samples[k]));
    return largest;
}

} // namespace

// At a constant pitch a pass is fconv's output byte for byte, however the reader cuts it up; with
// loop off a ramp of at most 10 ms to silence follows and then nothing, until a restart.
TEST(PreviewStreamTest, PassAtConstantPitchIsTheConvertersOutput)
{
    const Bytes samples = toneSamples(3001);
    const engine::Master master = canonicalMaster(samples);
    const int pitches[] = { -150, -149, -100, -37, -1, 0, 1, 37, 50, 99, 100, 149, 150 };
    for (const int v : pitches) {
        SCOPED_TRACE("v = " + std::to_string(v));
        const Bytes expected = converted(master, v);
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setPitch(v);
        stream.restart();
        stream.setLoop(false);

        Bytes played;
        for (std::size_t chunk = 1; !stream.atEnd(); chunk = chunk * 3 % 1021 + 1) {
            const Bytes part = readSome(stream, chunk);
            played.insert(played.end(), part.begin(), part.end());
        }
        ASSERT_GE(played.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));

        const Bytes ramp(
            played.begin() + static_cast<std::ptrdiff_t>(expected.size()), played.end());
        EXPECT_LE(ramp.size(), rampLimit);
        if (expected.back() != PreviewStream::silence) {
            ASSERT_FALSE(ramp.empty());
            EXPECT_EQ(ramp.back(), PreviewStream::silence);
        }
        Bytes seam = { expected.back() };
        seam.insert(seam.end(), ramp.begin(), ramp.end());
        EXPECT_LE(largestStepOf(seam), stream.largestStep());
        EXPECT_TRUE(readSome(stream, 100).empty());

        stream.restart();
        EXPECT_EQ(readSome(stream, expected.size()), expected);
    }
}

// At a fine shift (no whole number of pitch steps) a pass is the tape rule in double precision with
// the shift in cents, on the samples as libsndfile reads an 8-bit WAV (code - 128), rounded half to
// even at 8 bits: what the converter's --cents writes. A shift of whole steps is still fconv's.
TEST(PreviewStreamTest, FineShiftPlaysTheTapeRuleInCents)
{
    const Bytes samples = toneSamples(3001);
    const engine::Master master = canonicalMaster(samples);
    std::vector<int> codes(samples.begin(), samples.end());
    for (int &code : codes)
        code -= 128;
    struct Case
    {
        const char *name;
        int tenths;
    };
    const Case cases[] = {
        { "lowest, a tenth above", -17999 },
        { "-23 cents", -230 },
        { "a tenth of a cent", 1 },
        { "5.5 cents", 55 },
        { "1234.5 cents", 12345 },
        { "highest, a tenth below", 17999 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double f = engine::tapeFactorForCents(c.tenths / 10.0);
        Bytes expected;
        for (const int value : tapeReference::rounded<int>(codes, 1, f, -128, 127))
            expected.push_back(static_cast<std::uint8_t>(value + 128));
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setShift(c.tenths);
        stream.restart();
        stream.setLoop(false);
        Bytes played;
        for (std::size_t chunk = 1; !stream.atEnd(); chunk = chunk * 3 % 1021 + 1) {
            const Bytes part = readSome(stream, chunk);
            played.insert(played.end(), part.begin(), part.end());
        }
        ASSERT_GE(played.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
    }
    // Whole steps given in tenths play as the pitch value.
    for (const int v : { -150, -37, 0, 1, 150 }) {
        SCOPED_TRACE("v = " + std::to_string(v));
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setShift(v * engine::tenthsPerPitchValue);
        stream.restart();
        const Bytes expected = converted(master, v);
        EXPECT_EQ(readSome(stream, expected.size()), expected);
    }
}

// With loop on, each pass starts again at the master's start and is the converter's bytes again.
TEST(PreviewStreamTest, LoopWrapsToTheStartPassAfterPass)
{
    const Bytes samples = toneSamples(1500);
    const engine::Master master = canonicalMaster(samples);
    for (const int v : { -150, 0, 37, 150 }) {
        SCOPED_TRACE("v = " + std::to_string(v));
        const Bytes expected = converted(master, v);
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setPitch(v);
        stream.restart();
        Bytes threePasses;
        for (int pass = 0; pass < 3; ++pass)
            threePasses.insert(threePasses.end(), expected.begin(), expected.end());
        EXPECT_EQ(readSome(stream, threePasses.size()), threePasses);
        EXPECT_FALSE(stream.atEnd());
    }
}

// With a sustain loop and loop on, the first pass plays up to the loop's end and every pass after
// it the loop again from its start. A sawtooth of period 100 whose loop covers one period plays on
// as the same sawtooth: at v = 0 sample i is i % 100 + 50; at v = 100 (f = 0.5, no interpolation)
// it is 2i % 100 + 50. The position stays within the loop once there.
TEST(PreviewStreamTest, SustainLoopRepeatsTheLoopAfterTheFirstPass)
{
    Bytes samples(1000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::uint8_t>(k % 100 + 50);
    const engine::Master master = canonicalMaster(samples);
    for (const int v : { 0, 100 }) {
        SCOPED_TRACE("v = " + std::to_string(v));
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setSustainLoop(100, 200);
        stream.setPitch(v);
        stream.restart();
        const Bytes played = readSome(stream, 3000);
        ASSERT_EQ(played.size(), 3000u);
        for (std::size_t i = 0; i < played.size(); ++i)
            ASSERT_EQ(played[i], (v == 0 ? i : 2 * i) % 100 + 50) << i;
        EXPECT_GE(stream.position(), 100.0);
        EXPECT_LT(stream.position(), 200.0);
        // Loop off: the pass plays on to the master's end, and ends.
        stream.setLoop(false);
        const Bytes rest = readSome(stream, 3000);
        EXPECT_LT(rest.size(), 3000u);
        EXPECT_TRUE(stream.atEnd());
    }
    // A sustain loop that does not lie within the master is none: the whole master replays.
    PreviewStream stream(master.dbuf, sampleRate);
    stream.setSustainLoop(500, 1001);
    stream.restart();
    const Bytes played = readSome(stream, 2000);
    EXPECT_EQ(Bytes(played.begin() + 1000, played.end()), samples);
}

// The seam of a sustain loop never clicks: a tone of period 50 samples whose loop is cut at the
// same phase plays across the seam with no step larger than its own at any pitch, and a loop cut
// elsewhere is bridged in steps no larger than the master's largest (or the tone's own, when the
// pitch makes those larger).
TEST(PreviewStreamTest, SustainLoopSeamMakesNoClick)
{
    Bytes samples(3000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::uint8_t>(
            std::lround(128 + 100 * std::sin(2 * std::numbers::pi * double(k) / 50)));
    const engine::Master master = canonicalMaster(samples);
    const int masterStep = largestStepOf(samples);
    for (const int v : { -150, -37, 0, 37, 150 }) {
        SCOPED_TRACE("v = " + std::to_string(v));
        // The tone's own largest step at this pitch, from a pass of the converter.
        const int toneStep = largestStepOf(converted(master, v));
        for (const std::int64_t end : { 1500, 1537 }) {
            SCOPED_TRACE("loop end " + std::to_string(end));
            PreviewStream stream(master.dbuf, sampleRate);
            stream.setSustainLoop(500, end);
            stream.setPitch(v);
            stream.restart();
            const Bytes played = readSome(stream, 20000);
            ASSERT_EQ(played.size(), 20000u);
            // Without a bridge the cut at 1537 (phase 37 of 50) would jump by about 100.
            EXPECT_LE(largestStepOf(played),
                end == 1500 ? toneStep + 1 : std::max(toneStep + 1, masterStep));
        }
    }
}

// A change of pitch continues from where the tape is: with a master that rises steadily, nothing
// after the change is lower than before it, the new pitch's samples are those of its converted
// output at the position reached, and holding M plays the master unchanged from there.
TEST(PreviewStreamTest, PitchChangeContinuesFromTheSamePosition)
{
    Bytes samples(4000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::uint8_t>(k / 16);
    const engine::Master master = canonicalMaster(samples);
    const Bytes atZero = converted(master, 0);
    const Bytes atHundred = converted(master, 100);
    const Bytes atMinus = converted(master, -70);

    PreviewStream stream(master.dbuf, sampleRate);
    Bytes played = readSome(stream, 1000);
    ASSERT_EQ(played, Bytes(atZero.begin(), atZero.begin() + 1000));
    const double before = stream.position();

    stream.setPitch(100);
    Bytes part = readSome(stream, 300);
    played.insert(played.end(), part.begin(), part.end());
    // The tape went on from 999, faster: 300 samples later it is near 999 + 600, not back at 600.
    EXPECT_GT(stream.position(), before + 590);
    EXPECT_LT(stream.position(), before + 600 + 2 * PreviewStream::blockLength);
    const auto hundredIndex = static_cast<std::size_t>(std::lround(stream.position() * 0.5));
    EXPECT_EQ(part.back(), atHundred[hundredIndex]);

    stream.setHeld(true);
    part = readSome(stream, 200);
    played.insert(played.end(), part.begin(), part.end());
    const auto heldIndex = static_cast<std::size_t>(std::lround(stream.position()));
    EXPECT_EQ(part.back(), atZero[heldIndex]);

    stream.setPitch(-70); // Takes effect only when M is let go.
    part = readSome(stream, 200);
    played.insert(played.end(), part.begin(), part.end());
    EXPECT_EQ(part.back(), atZero[static_cast<std::size_t>(std::lround(stream.position()))]);

    stream.setHeld(false);
    part = readSome(stream, 400);
    played.insert(played.end(), part.begin(), part.end());
    const float f = engine::singlePrecisionPitchFactor(-70);
    EXPECT_EQ(part.back(), atMinus[static_cast<std::size_t>(std::lround(stream.position() * f))]);

    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    EXPECT_GT(stream.position(), heldIndex);
}

// At every change of pitch, the steps from the last sample before it to the first sample of the
// new pitch are no larger than the largest step inside the master, whatever the two pitches, and
// the position moves on by at most one sample of the new pitch.
TEST(PreviewStreamTest, PitchChangesMakeNoClick)
{
    const Bytes samples = toneSamples(20000);
    const engine::Master master = canonicalMaster(samples);
    const int masterStep = largestStepOf(samples);
    PreviewStream stream(master.dbuf, sampleRate);
    ASSERT_EQ(stream.largestStep(), masterStep);

    std::mt19937 generator(2026);
    std::uniform_int_distribution<int> pitch(engine::minimumPitch, engine::maximumPitch);
    std::uniform_int_distribution<std::size_t> length(1, 700);
    const int extremes[] = { -150, 150, -150, 0, 150, 0, -1, 1 };
    int changes = 0;
    int v = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes part = readSome(stream, length(generator));
        ASSERT_FALSE(part.empty());
        const int from = v;
        v = round < 8 ? extremes[round] : pitch(generator);
        if (v == from)
            v = from == 0 ? 1 : -from / 2;
        stream.setPitch(v);
        const double before = stream.position();
        int last = part.back();
        int largest = 0;
        // Up to the first sample of the new pitch: the position only moves when the tape plays.
        std::uint8_t sample = 0;
        for (int k = 0; k < 2 * PreviewStream::blockLength + 300 && stream.position() == before;
             ++k) {
            ASSERT_EQ(stream.read(&sample, 1), 1u);
            largest = std::max(largest, std::abs(sample - last));
            last = sample;
        }
        if (stream.position() < before)
            continue; // The pass ended and the loop wrapped: the seam may jump.
        SCOPED_TRACE("change " + std::to_string(from) + " -> " + std::to_string(v) + " at "
            + std::to_string(before));
        ++changes;
        EXPECT_LE(largest, masterStep);
        EXPECT_LE(
            stream.position() - before, 1 / engine::singlePrecisionPitchFactor(v) * (1 + 1e-6));
    }
    EXPECT_GT(changes, 2500);
}

// A master of no samples plays nothing, looped or not.
TEST(PreviewStreamTest, EmptyMasterEndsAtOnce)
{
    const Bytes dbuf = { 0 };
    PreviewStream stream(dbuf, sampleRate);
    EXPECT_TRUE(readSome(stream, 10).empty());
    EXPECT_TRUE(stream.atEnd());
}

// playFrom starts a pass at the first converted sample at or past the given master sample, at the
// pitch set, from the middle of a pass, and plays fconv's bytes on to the end from there; a sample
// past the end is the end. The position some samples back says which one the output plays.
TEST(PreviewStreamTest, PlayFromStartsAtTheMasterSample)
{
    const Bytes samples = toneSamples(3000);
    const engine::Master master = canonicalMaster(samples);
    struct Case
    {
        const char *name;
        int v;
        std::int64_t from;
    };
    const Case cases[] = {
        { "v = 0 from the middle", 0, 1500 },
        { "v = 100 from an odd sample", 100, 1001 },
        { "v = -150 from sample 7", -150, 7 },
        { "v = 37 from the last sample", 37, 2999 },
        { "v = 0 past the end", 0, 5000 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pass = converted(master, c.v);
        const double f = engine::singlePrecisionPitchFactor(c.v);
        std::size_t first = 0;
        while (
            first < pass.size() && double(first) / f < double(std::min<std::int64_t>(c.from, 3000)))
            ++first;
        PreviewStream stream(master.dbuf, sampleRate);
        stream.setPitch(c.v);
        stream.setLoop(false);
        readSome(stream, 333);
        stream.playFrom(c.from);
        const Bytes played = readSome(stream, pass.size() - first);
        EXPECT_EQ(played, Bytes(pass.begin() + std::ptrdiff_t(first), pass.end()));
        if (!played.empty()) {
            EXPECT_DOUBLE_EQ(*stream.positionBefore(0), stream.position());
            EXPECT_NEAR(
                *stream.positionBefore(std::int64_t(played.size()) - 1), double(first) / f, 1e-9);
        }
    }
}
