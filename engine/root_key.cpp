// SPDX-License-Identifier: GPL-3.0-or-later
#include "root_key.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

    constexpr double lowestNote = 0;
    constexpr double highestNote = 127;
    // One semitone in MIDIPitchFraction units.
    constexpr double fractionUnits = 4294967296.0;

} // namespace

WaveRootFields waveRootFields(double root)
{
    // A root outside the MIDI notes is clamped first, so the note always fits the field.
    root = std::clamp(root, lowestNote, highestNote);
    double note = std::floor(root);
    // A rest just below a whole semitone can round up to 2^32: 60.99999999999 gives
    // 4294967295.957, which rounds to 2^32 and is stored as note 61, fraction 0.
    double fraction = std::round((root - note) * fractionUnits);
    if (fraction >= fractionUnits) {
        note += 1;
        fraction = 0;
    }
    return { static_cast<std::uint32_t>(note), static_cast<std::uint32_t>(fraction) };
}

double rootFromWaveFields(std::uint32_t unityNote, std::uint32_t pitchFraction)
{
    return unityNote + pitchFraction / fractionUnits;
}

AiffRootFields aiffRootFields(double root)
{
    root = std::clamp(root, lowestNote, highestNote);
    const double note = std::floor(root + 0.5);
    // Detune is note minus root in cents: root 60.5 gives note 61 and detune 50, which
    // rootFromAiffFields reads back as 60.5.
    const double detune = std::clamp(std::round((note - root) * 100.0), -50.0, 50.0);
    return { static_cast<std::int8_t>(note), static_cast<std::int8_t>(detune) };
}

double rootFromAiffFields(int baseNote, int detune)
{
    return baseNote - detune / 100.0;
}

double shiftedRoot(double root, double cents)
{
    return root + cents / 100.0;
}

double centsOfLengthFactor(double f)
{
    // f = 2 gives -1200: twice as long sounds an octave lower.
    return -1200.0 * std::log2(f);
}

} // namespace engine
