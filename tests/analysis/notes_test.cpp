// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis/notes.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Each expected value is worked out by hand. For 219.2 Hz, 12 * log2(219.2 / 440) = -12.06306, and
// 69 plus that is 56.93694, so the note is 57 at -6.306 cents.
TEST(Notes, NearestNoteAndCentsFollowTheFormula)
{
    struct Case
    {
        const char *name;
        double hz;
        double reference;
        int note;
        const char *noteName;
        double cents; // 100 * (12 * log2(hz / reference) + 69 - note), worked out by hand.
    };
    const Case cases[] = {
        { "A4 exactly", 440.0, 440.0, 69, "A4", 0.0 },
        { "451 Hz is A4 sharp", 451.0, 440.0, 69, "A4", 42.749 },
        { "219.2 Hz is A3 flat", 219.2, 440.0, 57, "A3", -6.306 },
        { "middle C", 261.6256, 440.0, 60, "C4", 0.0 },
        { "C#4 a little sharp", 278.0, 440.0, 61, "C#4", 5.098 },
        { "lowest piano A", 27.5, 440.0, 21, "A0", 0.0 },
        { "B-1 below the lowest C", 15.433853, 440.0, 11, "B-1", 0.0 },
        { "A4 at a 432 Hz reference", 440.0, 432.0, 69, "A4", 31.767 },
        { "a quarter tone below A4 goes up", 440.0 * std::exp2(-0.5 / 12), 440.0, 69, "A4", -50.0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const analysis::NearestNote found = analysis::nearestNote(c.hz, c.reference);
        EXPECT_EQ(found.note, c.note);
        // The tolerance of 0.01 cents matches the three decimals to which the expected cents were
        // worked out.
        EXPECT_NEAR(found.cents, c.cents, 0.01);
        EXPECT_EQ(analysis::noteName(found.note), c.noteName);
    }
}

TEST(Notes, NoteFrequencyInvertsNoteNumber)
{
    EXPECT_NEAR(analysis::noteFrequency(69), 440.0, 1e-9);
    // Note 60 is 9 semitones under 69, so its frequency is 440 * 2^(-9/12) = 261.6255653. Note 81
    // is an octave above 69, so with a 442 Hz reference it is 884.
    EXPECT_NEAR(analysis::noteFrequency(60), 261.6255653, 1e-6);
    EXPECT_NEAR(analysis::noteFrequency(81, 442.0), 884.0, 1e-9);
    // A note number that is not a whole number must also survive the round trip from note to
    // frequency and back.
    EXPECT_NEAR(analysis::noteNumber(analysis::noteFrequency(47.25)), 47.25, 1e-9);
}

TEST(Notes, ParsesNamesWithAndWithoutOctave)
{
    struct Case
    {
        const char *text;
        int pitchClass;
        // The value -2 marks a missing octave because -1 is a real octave, as the case "A-1"
        // shows.
        int octave; // -2: none given.
        int noteFromA4; // What targetNote gives for a sound at 69.0 (A4).
    };
    const Case cases[] = {
        { "C4", 0, 4, 60 },
        { "F#3", 6, 3, 54 },
        { "Bb2", 10, 2, 46 },
        { "c", 0, -2, 72 }, // C5 is 3 semitones away, C4 9.
        { "Eb", 3, -2, 63 }, // Exactly 6 below and 6 above: down.
        { "A", 9, -2, 69 },
        { "g#", 8, -2, 68 },
        { "bb", 10, -2, 70 }, // The first letter is the note, the second the flat sign.
        { "Cb4", 11, 4, 59 }, // Cb4 is B3.
        { "B#3", 0, 3, 60 }, // B#3 is C4.
        { "A-1", 9, -1, 9 },
        { "G9", 7, 9, 127 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = analysis::parseNote(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed.value().pitchClass(), c.pitchClass);
        EXPECT_EQ(parsed.value().octave.value_or(-2), c.octave);
        EXPECT_EQ(analysis::targetNote(parsed.value(), 69.0), c.noteFromA4);
    }
}

TEST(Notes, NearestOfAPitchClassIsAtMostSixSemitonesAway)
{
    const auto c = analysis::parseNote("C");
    ASSERT_TRUE(c);
    // The loop walks about 136 positions in steps of 0.37, so most sounds fall between notes. The
    // double modulo keeps the pitch class within 0..11 even for a negative note.
    for (double from = 40.0; from < 90.0; from += 0.37) {
        SCOPED_TRACE(from);
        const int note = analysis::targetNote(c.value(), from);
        EXPECT_EQ(((note % 12) + 12) % 12, 0);
        EXPECT_LE(std::abs(note - from), 6.0);
    }
}

TEST(Notes, RefusesWhatIsNotANote)
{
    // The inputs cover an empty text, a letter outside A to G, octaves 10 and -2, a doubled sign,
    // a missing letter, a space and a fraction after the octave, and a third letter.
    for (const char *text : { "", "H4", "C10", "C-2", "C##4", "4", "Cx", "C 4", "A4.5", "Bbb" }) {
        SCOPED_TRACE(text);
        const auto parsed = analysis::parseNote(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, engine::ErrorKind::Usage);
        // The error message must quote the refused text in double quotes. For the empty text that
        // is two quote marks with nothing between them.
        const std::string quotedText = std::string(1, '"').append(text).append(1, '"');
        EXPECT_NE(parsed.error().message.find(quotedText), std::string::npos);
    }
}

} // namespace
