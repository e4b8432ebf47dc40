// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/root_key.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

// Each case's fraction is the part above the note times 2^32, rounded: 67.12 gives 0.12 ×
// 4294967296 = 515396075.52, so 515396076, and 66.88 gives note 66 with 0.88 × 2^32 =
// 3779571220.48, so 3779571220. A fraction that rounds up to 2^32 does not fit the 32-bit field,
// so it carries into the note, as the 66.9999999999999 case expects.
TEST(RootKey, WaveFieldsSplitTheNoteAndTheFractionAbove)
{
    struct Case
    {
        const char *name;
        double root;
        std::uint32_t unityNote;
        std::uint32_t pitchFraction;
    };
    // Fractions written from the format's unit: cents / 100 * 2^32, rounded.
    const Case cases[] = {
        { "whole note", 67.0, 67, 0 },
        { "twelve cents up", 67.12, 67, 515396076 },
        { "half a semitone", 60.5, 60, 0x80000000u },
        { "below a note is above the one under it", 66.88, 66, 3779571220u },
        { "a rest that rounds to a semitone moves up", 66.9999999999999, 67, 0 },
        { "below MIDI is clamped", -3.2, 0, 0 },
        { "above MIDI is clamped", 131.0, 127, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const engine::WaveRootFields fields = engine::waveRootFields(c.root);
        EXPECT_EQ(fields.unityNote, c.unityNote);
        EXPECT_EQ(fields.pitchFraction, c.pitchFraction);
    }
    // Reading back adds fraction / 2^32 to the note. 515396076 / 2^32 lies about 1e-10 above 0.12,
    // so 67.12 can only be matched within a tolerance.
    EXPECT_DOUBLE_EQ(engine::rootFromWaveFields(60, 0x80000000u), 60.5);
    EXPECT_NEAR(engine::rootFromWaveFields(67, 515396076), 67.12, 1e-9);
}

TEST(RootKey, AiffFieldsCorrectTowardsTheNearestNote)
{
    struct Case
    {
        const char *name;
        double root;
        int baseNote;
        // Cents that move the sound onto baseNote: 67.12 gets 67 and -12, and 66.75 gets 67 and
        // +25.
        int detune;
    };
    const Case cases[] = {
        { "whole note", 67.0, 67, 0 },
        { "sharp sound is lowered", 67.12, 67, -12 },
        { "flat sound is raised", 66.75, 67, 25 },
        { "exactly between goes up", 60.5, 61, 50 },
        { "below MIDI is clamped", -1.0, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const engine::AiffRootFields fields = engine::aiffRootFields(c.root);
        EXPECT_EQ(fields.baseNote, c.baseNote);
        EXPECT_EQ(fields.detune, c.detune);
        // Reading back undoes the correction, 67 - (-12 / 100) = 67.12. A negative root clamped to
        // note 0 reads back as 0.
        EXPECT_NEAR(engine::rootFromAiffFields(fields.baseNote, fields.detune),
            c.root < 0 ? 0.0 : c.root, 1e-9);
    }
}

TEST(RootKey, ShiftMovesTheRootByTheChangeInCents)
{
    // Halving the length raises the sound an octave, so 0.5 is +1200 cents. shiftedRoot adds cents
    // / 100 semitones: 67.12 - 0.37 = 66.75.
    EXPECT_DOUBLE_EQ(engine::centsOfLengthFactor(0.5), 1200.0);
    EXPECT_DOUBLE_EQ(engine::centsOfLengthFactor(2.0), -1200.0);
    EXPECT_DOUBLE_EQ(engine::shiftedRoot(67.12, 1200.0), 79.12);
    EXPECT_NEAR(engine::shiftedRoot(67.12, -37.0), 66.75, 1e-12);
}

} // namespace
