// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pitch of a master: what note a sample sounds. Samples (mixed to mono) -> a level envelope ->
// the stable part: after the attack, above the silent tail -> aubio's fast YIN estimate and its
// confidence for frames spread over that part -> the confidence-weighted median, and the share of
// the sound that agrees with it (an octave either way included, since YIN slips between octaves
// from frame to frame) -> octave check and fine period measured on the waveform itself (the
// normalised difference of the sound and itself one, two and many periods later) -> the octave
// settled on the spectrum of the same frames (the lowest octave whose odd multiples hold energy
// of their own), and no note more than an octave below the lowest strong partial -> one frequency
// and a confidence. A sound whose confidence is low (noise, most drums, speech, silence) or that
// has nothing near its period's fundamental (an inharmonic bell) has no clear pitch, and then no
// note is given at all. No Qt here.

#include "engine/result.h"

#include <cstddef>
#include <stop_token>
#include <string>

namespace analysis {

// Below this confidence a sound has no clear pitch.
constexpr double clearPitchConfidence = 0.5;
// Only the first this many seconds of a master are read and analysed: a sample states its pitch
// early, and memory stays small for long recordings.
constexpr double analysedSeconds = 30.0;

struct PitchEstimate
{
    // Whether the sound has a clear pitch. When false, hz is 0.
    bool pitched = false;
    double hz = 0; // The fundamental frequency.
    double confidence = 0; // 0..1: the share of the sound that holds this pitch, times how clearly.
};

// The shared library of aubio, by its soname, loaded at the first analysis.
inline constexpr const char *aubioLibraryName = "libaubio.so.5";

// Sample rates above this give no clear pitch: no recording needs more, and the analysis frame
// grows with the rate.
constexpr int highestAnalysedRate = 1'000'000;

// Analyses `count` mono samples at `sampleRate` frames per second (values in -1..1: larger ones
// count as full scale, NaN as silence). Silence, sounds too short to hold two periods of 30 Hz,
// sample rates under 4000 Hz or above highestAnalysedRate, and a run where aubioLibraryName cannot
// be loaded give no clear pitch. The confidence is always within 0..1. A stop requested through
// `stop` ends the analysis early with no clear pitch.
PitchEstimate detectPitch(
    const float *samples, std::size_t count, int sampleRate, std::stop_token stop = {});

// Reads the master at `path` and analyses the mean of its channels over its first
// analysedSeconds: any sound libsndfile reads, and an 8-bit mono WAV file that the header rule
// reads. Fails with the reader's message (naming the file) when the file cannot be read as either,
// and with the loader's when aubioLibraryName cannot be loaded.
engine::Result<PitchEstimate> detectFilePitch(const std::string &path, std::stop_token stop = {});

} // namespace analysis
