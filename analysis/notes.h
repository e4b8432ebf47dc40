// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Notes of twelve-tone equal temperament: a note is its MIDI number (C4 = 60, A4 = 69), and a
// frequency lies between notes by an offset in cents (a hundredth of a semitone). The reference
// is the frequency of A4, 440 Hz unless the user sets another.

#include "engine/result.h"

#include <optional>
#include <string>

namespace analysis {

constexpr double defaultReference = 440.0; // Hz of A4.
constexpr int referenceNote = 69; // MIDI number of A4.
// The references a user may set: a quarter-tone wide band is all tuning practice uses, but any
// sensible concert pitch within a fifth of 440 Hz is taken.
constexpr double minimumReference = 300.0;
constexpr double maximumReference = 650.0;

// The note number of `hz` as a real number: 69 + 12 * log2(hz / reference). 440 Hz gives 69.0,
// 451 Hz about 69.43.
double noteNumber(double hz, double reference = defaultReference);

// The frequency of the real note number `note`: reference * 2^((note - 69) / 12).
double noteFrequency(double note, double reference = defaultReference);

// A frequency told as the nearest note and the offset from it.
struct NearestNote
{
    int note = referenceNote; // MIDI number.
    double cents = 0; // -50..+50: how far the frequency lies above (+) or below (-) the note.
};

// The nearest note to `hz` and the offset from it in cents. A frequency exactly between two notes
// goes to the upper one (cents -50).
NearestNote nearestNote(double hz, double reference = defaultReference);

// The name of note number `note` with sharps and its octave, C4 being 60: 69 gives "A4", 61
// "C#4", 23 "B0", 11 "B-1".
std::string noteName(int note);

// A note the user names: a pitch class, with or without an octave.
struct NoteTarget
{
    // Semitones above the C of its octave, -1 (Cb) to 12 (B#), so that Cb4 is B3.
    int semitone = 0;
    std::optional<int> octave; // Scientific octave: C4 is middle C.

    // 0 = C, 1 = C#/Db, ... 11 = B.
    int pitchClass() const { return (semitone + 12) % 12; }
};

// Parses a note name: a letter A to G (either case), at most one accidental "#" or "b", and an
// optional octave, a whole number from -1 to 9: "C4", "F#3", "Bb2", "c", "Eb". Fails with a
// usage error naming the text.
engine::Result<NoteTarget> parseNote(const std::string &text);

// The note number that `target` names for a sound at the real note number `from`: its own note
// when it has an octave, else the note of that pitch class nearest to `from` (at most 6 semitones
// away; exactly 6 either way goes down).
int targetNote(const NoteTarget &target, double from);

} // namespace analysis
