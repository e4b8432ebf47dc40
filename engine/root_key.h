// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The root key of a sample: the pitch its sound has, told as a real MIDI note number (69.0 is A4,
// 67.12 is G4 twelve cents up), the key at which a sampler plays the sound unchanged. Files state
// it as a whole note and a fine tune, in two ways:
//  - WAV (the "smpl" chunk): MIDIUnityNote, and MIDIPitchFraction, the fraction of a semitone the
//    sound lies above that note, in units of 2^-32 semitone (0x80000000 is 50 cents).
//  - AIFF (the "INST" chunk): baseNote, and detune, the cents (-50..+50) by which a player alters
//    the sound when it plays baseNote. A sound twelve cents sharp is stored with detune -12, so
//    that baseNote sounds in tune.

#include <cstdint>

namespace engine {

// The root key's fields in a WAV "smpl" chunk.
struct WaveRootFields
{
    std::uint32_t unityNote = 60;
    std::uint32_t pitchFraction = 0;
};

// The fields for the real note number `root`: the whole note at or below it and the rest in units
// of 2^-32 semitone, rounded to the nearest (a rest that rounds up to a whole semitone moves to the
// next note). A root outside 0..127 is clamped to that range, the notes MIDI has.
WaveRootFields waveRootFields(double root);

// The real note number that the WAV fields state: unityNote + pitchFraction / 2^32.
double rootFromWaveFields(std::uint32_t unityNote, std::uint32_t pitchFraction);

// The root key's fields in an AIFF "INST" chunk.
struct AiffRootFields
{
    std::int8_t baseNote = 60;
    std::int8_t detune = 0;
};

// The fields for the real note number `root`: the nearest note as baseNote (a root exactly between
// two notes goes up) and the correction to it in whole cents, -50..+50 (rounded half away from
// zero). A root outside 0..127 is clamped to that range.
AiffRootFields aiffRootFields(double root);

// The real note number that the AIFF fields state: baseNote - detune / 100.
double rootFromAiffFields(int baseNote, int detune);

// The root after a pitch change of `cents` (positive raises the sound): root + cents / 100.
double shiftedRoot(double root, double cents);

// The pitch change in cents of a change by the length factor `f` (the result is f times as long,
// as by the tape rule): -1200 * log2(f). f = 0.5 gives +1200.
double centsOfLengthFactor(double f);

} // namespace engine
