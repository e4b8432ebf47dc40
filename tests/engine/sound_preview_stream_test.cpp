// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pitch_converter.h"
#include "engine/sound_preview_stream.h"
#include "engine/tape_rule.h"
#include "tests/common/tape_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <string>
#include <variant>

using engine::SampleLayout;
using engine::SoundPreviewStream;
using engine::SoundSamples;

namespace {

constexpr int sampleRate = 22050;
constexpr std::size_t rampLimit = sampleRate / 100;

// A master whose channels are tones of their own frequencies with a little noise, at `scale` of
// the layout's full scale.
SoundSamples toneMaster(SampleLayout layout, int bits, int channels, std::int64_t frames)
{
    SoundSamples sound;
    sound.layout = layout;
    sound.bits = bits;
    sound.channels = channels;
    sound.sampleRate = sampleRate;
    sound.frames = frames;
    std::mt19937 generator(16);
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    const double full = layout == SampleLayout::Short ? 32767.0
        : layout == SampleLayout::Int                 ? std::ldexp(1.0, bits - 1) - 1
                                                      : 1.0;
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double value =
                0.8 * std::sin(2 * std::numbers::pi * (300.0 + 170.0 * c) * double(i) / sampleRate)
                + noise(generator);
            switch (layout) {
            case SampleLayout::Short:
                sound.shorts.push_back(static_cast<std::int16_t>(std::lround(value * full)));
                break;
            case SampleLayout::Int:
                sound.ints.push_back(static_cast<std::int32_t>(std::lround(value * full)));
                break;
            case SampleLayout::Float:
                sound.floats.push_back(static_cast<float>(value));
                break;
            case SampleLayout::Double:
                sound.doubles.push_back(value);
                break;
            }
        }
    }
    return sound;
}

// The tape rule's frames of `sound` at v, by the plain reference, as doubles in the layout's
// units (Float: the double value made float).
std::vector<double> expectedFramesAt(const SoundSamples &sound, double f)
{
    std::vector<double> out;
    const auto store = [&](auto values) { out.assign(values.begin(), values.end()); };
    switch (sound.layout) {
    case SampleLayout::Short:
        store(tapeReference::rounded<std::int16_t>(sound.shorts, sound.channels, f, -32768, 32767));
        break;
    case SampleLayout::Int: {
        const engine::IntegerRange range = engine::signedRange(sound.bits);
        store(tapeReference::rounded<std::int32_t>(
            sound.ints, sound.channels, f, range.minimum, range.maximum));
        break;
    }
    case SampleLayout::Float:
        for (const double value : tapeReference::values(sound.floats, sound.channels, f))
            out.push_back(static_cast<float>(value));
        break;
    case SampleLayout::Double:
        store(tapeReference::values(sound.doubles, sound.channels, f));
        break;
    }
    return out;
}

std::vector<double> expectedFrames(const SoundSamples &sound, int v)
{
    return expectedFramesAt(sound, engine::doublePrecisionPitchFactor(v));
}

// Reads up to `frames` frames and gives their samples as doubles.
std::vector<double> readSome(SoundPreviewStream &stream, std::size_t frames)
{
    std::vector<std::byte> bytes(frames * stream.sampleBytes() * std::size_t(stream.channels()));
    const std::size_t got = stream.read(bytes.data(), frames);
    std::vector<double> out(got * std::size_t(stream.channels()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        switch (stream.layout()) {
        case SampleLayout::Short:
            out[k] = reinterpret_cast<const std::int16_t *>(bytes.data())[k];
            break;
        case SampleLayout::Int:
            out[k] = reinterpret_cast<const std::int32_t *>(bytes.data())[k];
            break;
        case SampleLayout::Float:
            out[k] = reinterpret_cast<const float *>(bytes.data())[k];
            break;
        case SampleLayout::Double:
            out[k] = reinterpret_cast<const double *>(bytes.data())[k];
            break;
        }
    }
    return out;
}

// The largest step between neighbouring frames in each channel of interleaved samples.
std::vector<double> largestSteps(const std::vector<double> &samples, int channels)
{
    std::vector<double> largest(std::size_t(channels), 0.0);
    for (std::size_t k = std::size_t(channels); k < samples.size(); ++k) {
        double &step = largest[k % std::size_t(channels)];
        step = std::max(step, std::fabs(samples[k] - samples[k - std::size_t(channels)]));
    }
    return largest;
}

struct MasterCase
{
    const char *name;
    SampleLayout layout;
    int bits;
    int channels;
};

const MasterCase masters[] = {
    { "16-bit stereo", SampleLayout::Short, 16, 2 },
    { "16-bit mono", SampleLayout::Short, 16, 1 },
    { "24-bit mono", SampleLayout::Int, 24, 1 },
    { "32-bit stereo", SampleLayout::Int, 32, 2 },
    { "float stereo", SampleLayout::Float, 0, 2 },
    { "double in 3 channels", SampleLayout::Double, 0, 3 },
    { "16-bit in 8 channels", SampleLayout::Short, 16, 8 },
};

// A float test tolerance for a bound: the bound plus a unit of rounding.
double withRounding(double bound)
{
    return bound * (1 + 1e-9);
}

} // namespace

// At a constant pitch a pass is the tape rule's frames sample for sample, however the reader cuts
// it up; with loop off a ramp of at most 10 ms to silence in every channel follows, each step no
// larger than the channel's own largest, and then nothing until a restart.
TEST(SoundPreviewStreamTest, PassAtConstantPitchIsTheTapeRule)
{
    for (const MasterCase &m : masters) {
        const SoundSamples sound = toneMaster(m.layout, m.bits, m.channels, 1501);
        for (const int v : { -150, -37, 0, 1, 37, 100, 150 }) {
            SCOPED_TRACE(std::string(m.name) + ", v = " + std::to_string(v));
            const std::vector<double> expected = expectedFrames(sound, v);
            SoundPreviewStream stream(sound, sampleRate);
            ASSERT_EQ(stream.channels(), m.channels);
            stream.setPitch(v);
            stream.setLoop(false);
            stream.restart();

            std::vector<double> played;
            for (std::size_t chunk = 1; !stream.atEnd(); chunk = chunk * 3 % 1021 + 1) {
                const std::vector<double> part = readSome(stream, chunk);
                played.insert(played.end(), part.begin(), part.end());
            }
            ASSERT_GE(played.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));

            const std::vector<double> seam(
                played.begin() + std::ptrdiff_t(expected.size()) - m.channels, played.end());
            EXPECT_LE(played.size() - expected.size(), rampLimit * std::size_t(m.channels));
            for (int c = 0; c < m.channels; ++c)
                EXPECT_EQ(played[played.size() - std::size_t(m.channels) + std::size_t(c)], 0.0);
            const std::vector<double> steps = largestSteps(seam, m.channels);
            for (int c = 0; c < m.channels; ++c)
                EXPECT_LE(steps[std::size_t(c)], withRounding(stream.largestStep(c)));
            EXPECT_TRUE(readSome(stream, 100).empty());

            stream.restart();
            EXPECT_EQ(readSome(stream, expected.size() / std::size_t(m.channels)), expected);
        }
    }
}

// At a fine shift, a shift in tenths of a cent between two pitch steps, a pass is the tape rule
// with the shift in cents, f = 2^(-cents / 1200), as the converter's --cents converts.
TEST(SoundPreviewStreamTest, FineShiftPlaysTheTapeRuleInCents)
{
    for (const MasterCase &m : masters) {
        const SoundSamples sound = toneMaster(m.layout, m.bits, m.channels, 1501);
        for (const int tenths : { -17999, -230, 1, 55, 12345 }) {
            SCOPED_TRACE(std::string(m.name) + ", tenths = " + std::to_string(tenths));
            const std::vector<double> expected =
                expectedFramesAt(sound, engine::tapeFactorForCents(tenths / 10.0));
            SoundPreviewStream stream(sound, sampleRate);
            stream.setShift(tenths);
            stream.setLoop(false);
            stream.restart();
            EXPECT_EQ(readSome(stream, expected.size() / std::size_t(m.channels)), expected);
        }
    }
}

// With loop on, each pass starts again at the master's start and is the tape rule's frames again.
TEST(SoundPreviewStreamTest, LoopWrapsToTheStartPassAfterPass)
{
    for (const MasterCase &m : masters) {
        const SoundSamples sound = toneMaster(m.layout, m.bits, m.channels, 700);
        for (const int v : { -150, 0, 37, 150 }) {
            SCOPED_TRACE(std::string(m.name) + ", v = " + std::to_string(v));
            const std::vector<double> expected = expectedFrames(sound, v);
            SoundPreviewStream stream(sound, sampleRate);
            stream.setPitch(v);
            std::vector<double> threePasses;
            for (int pass = 0; pass < 3; ++pass)
                threePasses.insert(threePasses.end(), expected.begin(), expected.end());
            EXPECT_EQ(readSome(stream, threePasses.size() / std::size_t(m.channels)), threePasses);
            EXPECT_FALSE(stream.atEnd());
        }
    }
}

// A change of pitch continues from where the tape is, in every channel: with a master whose first
// channel rises and second falls steadily, nothing after a change goes back, the new pitch's
// frames are those of its pass at the position reached, and holding M plays the master unchanged
// from there.
TEST(SoundPreviewStreamTest, PitchChangeContinuesFromTheSamePosition)
{
    SoundSamples sound;
    sound.channels = 2;
    sound.frames = 4000;
    for (std::int64_t i = 0; i < sound.frames; ++i) {
        sound.shorts.push_back(static_cast<std::int16_t>(i * 8 - 16000));
        sound.shorts.push_back(static_cast<std::int16_t>(16000 - i * 8));
    }
    const std::vector<double> atZero = expectedFrames(sound, 0);
    const std::vector<double> atHundred = expectedFrames(sound, 100);
    const std::vector<double> atMinus = expectedFrames(sound, -70);
    const auto frameAt = [](const std::vector<double> &pass, double index) {
        const auto i = static_cast<std::size_t>(std::lround(index));
        return std::vector<double> { pass[2 * i], pass[2 * i + 1] };
    };
    const auto lastFrame = [](const std::vector<double> &part) {
        return std::vector<double> { part[part.size() - 2], part[part.size() - 1] };
    };

    SoundPreviewStream stream(sound, sampleRate);
    std::vector<double> played = readSome(stream, 1000);
    ASSERT_EQ(played, std::vector<double>(atZero.begin(), atZero.begin() + 2000));
    const double before = stream.position();

    stream.setPitch(100);
    std::vector<double> part = readSome(stream, 300);
    played.insert(played.end(), part.begin(), part.end());
    EXPECT_GT(stream.position(), before + 590);
    EXPECT_LT(stream.position(), before + 600 + 2 * SoundPreviewStream::blockLength);
    EXPECT_EQ(lastFrame(part), frameAt(atHundred, stream.position() * 0.5));

    stream.setHeld(true);
    part = readSome(stream, 200);
    played.insert(played.end(), part.begin(), part.end());
    EXPECT_EQ(lastFrame(part), frameAt(atZero, stream.position()));

    stream.setPitch(-70); // Takes effect only when M is let go.
    part = readSome(stream, 200);
    played.insert(played.end(), part.begin(), part.end());
    EXPECT_EQ(lastFrame(part), frameAt(atZero, stream.position()));

    stream.setHeld(false);
    part = readSome(stream, 400);
    played.insert(played.end(), part.begin(), part.end());
    EXPECT_EQ(lastFrame(part),
        frameAt(atMinus, stream.position() * engine::doublePrecisionPitchFactor(-70)));

    for (std::size_t k = 2; k < played.size(); k += 2) {
        ASSERT_GE(played[k], played[k - 2]) << "frame " << k / 2;
        ASSERT_LE(played[k + 1], played[k - 1]) << "frame " << k / 2;
    }
}

// At every change of pitch, the steps in each channel from the last frame before it to the first
// frame of the new pitch are no larger than that channel's largest step inside the master, and
// the position moves on by at most one frame of the new pitch.
TEST(SoundPreviewStreamTest, PitchChangesMakeNoClickInAnyChannel)
{
    for (const MasterCase &m : masters) {
        SCOPED_TRACE(m.name);
        const SoundSamples sound = toneMaster(m.layout, m.bits, m.channels, 20000);
        SoundPreviewStream stream(sound, sampleRate);
        const std::size_t width = std::size_t(m.channels);
        std::mt19937 generator(2026);
        std::uniform_int_distribution<int> pitch(engine::minimumPitch, engine::maximumPitch);
        std::uniform_int_distribution<std::size_t> length(1, 700);
        const int extremes[] = { -150, 150, -150, 0, 150, 0, -1, 1 };
        int changes = 0;
        int v = 0;
        for (int round = 0; round < 1500; ++round) {
            const std::vector<double> part = readSome(stream, length(generator));
            ASSERT_FALSE(part.empty());
            const int from = v;
            v = round < 8 ? extremes[round] : pitch(generator);
            if (v == from)
                v = from == 0 ? 1 : -from / 2;
            stream.setPitch(v);
            const double before = stream.position();
            std::vector<double> last(part.end() - std::ptrdiff_t(width), part.end());
            std::vector<double> largest(width, 0.0);
            for (int k = 0;
                 k < 2 * SoundPreviewStream::blockLength + 300 && stream.position() == before;
                 ++k) {
                const std::vector<double> frame = readSome(stream, 1);
                ASSERT_EQ(frame.size(), width);
                for (std::size_t c = 0; c < width; ++c) {
                    largest[c] = std::max(largest[c], std::fabs(frame[c] - last[c]));
                    last[c] = frame[c];
                }
            }
            if (stream.position() < before)
                continue; // The pass ended and the loop wrapped: the seam may jump.
            ++changes;
            for (std::size_t c = 0; c < width; ++c)
                ASSERT_LE(largest[c], withRounding(stream.largestStep(int(c))))
                    << "channel " << c << ", change " << from << " -> " << v;
            EXPECT_LE(
                stream.position() - before, 1 / engine::doublePrecisionPitchFactor(v) * (1 + 1e-9));
        }
        EXPECT_GT(changes, 1200);
    }
}

// playFrom starts a pass at the first output frame at or past the given master frame, at the
// pitch set, at once or within a read, and plays on to the end from there; a frame past the end
// is the end.
TEST(SoundPreviewStreamTest, PlayFromStartsAtTheMasterFrame)
{
    const SoundSamples sound = toneMaster(SampleLayout::Short, 16, 2, 3000);
    struct Case
    {
        const char *name;
        int v;
        std::int64_t frame;
    };
    const Case cases[] = {
        { "v = 0 from the start", 0, 0 },
        { "v = 0 from the middle", 0, 1500 },
        { "v = 100 from an odd frame", 100, 1001 },
        { "v = -150 from frame 7", -150, 7 },
        { "v = 37 from the last frame", 37, 2999 },
        { "v = 0 past the end", 0, 5000 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double f = engine::doublePrecisionPitchFactor(c.v);
        const std::vector<double> pass = expectedFrames(sound, c.v);
        const auto n = static_cast<std::int64_t>(pass.size() / 2);
        std::int64_t first = 0;
        while (first < n && double(first) / f < double(std::min<std::int64_t>(c.frame, 3000)))
            ++first;
        const std::vector<double> rest(pass.begin() + first * 2, pass.end());

        SoundPreviewStream stream(sound, sampleRate);
        stream.setPitch(c.v);
        stream.setLoop(false);
        readSome(stream, 333); // From the middle of a pass.
        stream.playFrom(c.frame);
        const std::vector<double> played = readSome(stream, std::size_t(n - first));
        EXPECT_EQ(played, rest);
        if (first < n) {
            EXPECT_GE(stream.position(), double(c.frame));
        }
    }
}

// The position some frames back follows the passes, the changes of pitch and the loop: a reader
// that knows how many frames the output still holds learns which one is heard.
TEST(SoundPreviewStreamTest, PositionBeforeFollowsChangesAndWraps)
{
    const SoundSamples sound = toneMaster(SampleLayout::Short, 16, 1, 1000);
    SoundPreviewStream stream(sound, sampleRate);
    EXPECT_FALSE(stream.positionBefore(0));
    readSome(stream, 640);
    EXPECT_DOUBLE_EQ(*stream.positionBefore(0), 639);
    EXPECT_DOUBLE_EQ(*stream.positionBefore(600), 39);
    EXPECT_FALSE(stream.positionBefore(640));

    stream.setPitch(100); // Twice as fast from frame 639 on.
    readSome(stream, 64);
    const double now = stream.position();
    EXPECT_DOUBLE_EQ(*stream.positionBefore(0), now);
    EXPECT_NEAR(*stream.positionBefore(10), now - 20, 1e-9);
    EXPECT_DOUBLE_EQ(*stream.positionBefore(64 + 100), 639 - 100);

    // The pass ends at 999 and the next one starts at 0: 300 frames on at v = 100.
    readSome(stream, 300);
    const double wrapped = stream.position();
    EXPECT_LT(wrapped, now);
    EXPECT_NEAR(*stream.positionBefore(10), wrapped - 20, 1e-9);
}

// A master of no frames, or with more channels than a master may have, plays nothing.
TEST(SoundPreviewStreamTest, EmptyOrUnplayableMasterEndsAtOnce)
{
    SoundSamples empty;
    empty.channels = 2;
    SoundSamples nine = toneMaster(SampleLayout::Float, 0, 1, 900);
    nine.channels = 9;
    nine.frames = 100;
    for (const SoundSamples *sound : { &empty, &nine }) {
        SoundPreviewStream stream(*sound, sampleRate);
        EXPECT_TRUE(readSome(stream, 10).empty());
        EXPECT_TRUE(stream.atEnd());
    }
}
