// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tape rule in double precision, for masters of any sample format: each channel is resampled
// by linear interpolation with the length factor f, so pitch and length change together as with a
// tape played faster or slower. Unlike fconv, which keeps the 8-bit image's single-precision
// position, every step here is computed in double precision.
//
// A frame is one sample of every channel; frames are stored with their channels interleaved.
// Output frame i reads x = i / f, b = floor(x), t = x - b, and is, per channel,
// s[b] * (1 - t) + s[min(b + 1, frames - 1)] * t.

#include <cstdint>
#include <optional>
#include <utility>

namespace engine {

// The shift limits of the musical units, one and a half octaves either way.
constexpr double maximumSemitones = 18.0;
constexpr double maximumCents = 1800.0;
// The speed ratio limits, 2^-1.5 and 2^1.5.
constexpr double minimumRatio = 0.35355339059327373;
constexpr double maximumRatio = 2.8284271247461903;

// Length factors: f = 2^(-v/100) for v in hundredths of an octave, 2^(-s/12) for s semitones,
// 2^(-c/1200) for c cents, and 1/r for the speed ratio r (r = 2 is one octave up). All in double.
double doublePrecisionPitchFactor(double v);
double tapeFactorForSemitones(double semitones);
double tapeFactorForCents(double cents);
double tapeFactorForRatio(double ratio);

// n = floor(frames * f): the number of output frames for a master of `frames` frames (frames >= 0,
// f > 0), computed in double. None when n does not fit in 64 bits, as for a file that claims
// 2^63 - 1 frames because it does not know its length.
std::optional<std::int64_t> tapeLength(std::int64_t frames, double f);

// The master frames [first, last) that output frames [firstOut, lastOut) read, for a master of
// `frames` frames (frames > 0, lastOut <= tapeLength(frames, f)). An empty output range gives an
// empty span.
std::pair<std::int64_t, std::int64_t> tapeSourceSpan(
    double f, std::int64_t frames, std::int64_t firstOut, std::int64_t lastOut);

// The smallest and largest value an integer sample may take.
struct IntegerRange
{
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

// The range of a signed two's complement sample of `bits` bits (1..32).
IntegerRange signedRange(int bits);

// Integer samples: writes output frames [firstOut, lastOut) of `channels` interleaved channels to
// out[0..]. `window` holds master frames from windowStart on and must cover tapeSourceSpan(f,
// frames, firstOut, lastOut). Each value is rounded half to even and clamped to `range`.
void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const std::int32_t *window, std::int64_t windowStart, IntegerRange range,
    std::int32_t *out);

// Integer samples of `bits` bits (1..16) held left-justified in 16-bit words, as libsndfile's short
// reads and writes hold them: the same rule, computed and rounded at the format's own width, read
// from and written back to that layout. Mono and stereo run four frames at a time on processors
// with AVX2 unless `vectorised` is false, which keeps to the plain loop; both give the same
// samples.
void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const std::int16_t *window, std::int64_t windowStart, int bits,
    std::int16_t *out, bool vectorised = true);

// Floating-point samples: the same, with the interpolated values left unrounded in double.
void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const double *window, std::int64_t windowStart, double *out);

// Loop points and other frame positions of the master, moved to the output: round(position * f)
// with ties away from zero, clamped to 0..n.
std::int64_t tapePosition(std::int64_t position, double f, std::int64_t n);

} // namespace engine
