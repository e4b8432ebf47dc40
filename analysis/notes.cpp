// SPDX-License-Identifier: GPL-3.0-or-later
#include "notes.h"

#include <array>
#include <cctype>
#include <cmath>

namespace analysis {

namespace {

    // Indexed by pitch class, 0 = C to 11 = B, so names use sharps only.
    constexpr std::array<const char *, 12> pitchClassNames = { "C", "C#", "D", "D#", "E", "F", "F#",
        "G", "G#", "A", "A#", "B" };
    // The pitch classes of the letters A to G.
    constexpr std::array<int, 7> letterClasses = { 9, 11, 0, 2, 4, 5, 7 };

    int floorDivide(int value, int divisor)
    {
        const int quotient = value / divisor;
        // Rounds the quotient toward negative infinity instead of toward zero: -1 / 12 gives -1,
        // not 0.
        return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
    }

} // namespace

double noteNumber(double hz, double reference)
{
    return referenceNote + 12.0 * std::log2(hz / reference);
}

double noteFrequency(double note, double reference)
{
    return reference * std::exp2((note - referenceNote) / 12.0);
}

NearestNote nearestNote(double hz, double reference)
{
    const double real = noteNumber(hz, reference);
    // Rounding halves up sends 69.5 to 70 with -50 cents.
    const double rounded = std::floor(real + 0.5);
    return NearestNote { static_cast<int>(rounded), (real - rounded) * 100.0 };
}

std::string noteName(int note)
{
    // With floorDivide, note -1 gives octave -2 and pitch class 11, "B-2".
    const int octave = floorDivide(note, 12) - 1;
    const int pitchClass = note - 12 * (octave + 1);
    return std::string(pitchClassNames[static_cast<std::size_t>(pitchClass)])
        + std::to_string(octave);
}

engine::Result<NoteTarget> parseNote(const std::string &text)
{
    const engine::Error invalid { "a note is a letter A to G, an optional # or b and an optional "
                                  "octave from -1 to 9 (C4, F#3, Bb2, C), not \""
            + text + "\"",
        engine::ErrorKind::Usage };
    if (text.empty()) {
        return invalid;
    }
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'G') {
        return invalid;
    }
    NoteTarget target;
    target.semitone = letterClasses[static_cast<std::size_t>(letter - 'A')];
    std::size_t index = 1;
    // Only a lowercase b is a flat, so "Bb2" gives semitone 10, and "BB" fails as an octave.
    if (index < text.size() && (text[index] == '#' || text[index] == 'b')) {
        target.semitone += text[index] == '#' ? 1 : -1;
        ++index;
    }
    if (index == text.size()) {
        return target;
    }
    const std::string octave = text.substr(index);
    if (octave == "-1") {
        target.octave = -1;
    } else if (octave.size() == 1 && octave[0] >= '0' && octave[0] <= '9') {
        target.octave = octave[0] - '0';
    } else {
        return invalid;
    }
    return target;
}

int targetNote(const NoteTarget &target, double from)
{
    if (target.octave) {
        // Semitones outside 0 to 11 cross octaves: Cb4 is 12 * 5 - 1 = 59, B3.
        return 12 * (*target.octave + 1) + target.semitone;
    }
    // The note of the pitch class at or above from - 6, which lies within 6 semitones of from.
    const int lowest = static_cast<int>(std::ceil(from - 6.0));
    // Adding 12 keeps step in 0 to 11 when the difference is negative: from 61.3, lowest is 56,
    // and C gives (-56 % 12 + 12) % 12 = 4, so note 60.
    const int step = ((target.pitchClass() - lowest) % 12 + 12) % 12;
    return lowest + step;
}

} // namespace analysis
