#pragma once

// The clean mode: the same change of speed as the tape rule (output frame i is the master at
// position i / f, and a master of `frames` frames gives floor(frames * f)), but band-limited, so
// that nothing above the new Nyquist frequency folds back as an alias. The resampling is libsoxr's
// at its high-quality setting (SOXR_HQ: a linear-phase filter, passband flat to 0.913 of the
// narrower Nyquist, stopband below -120 dB). Integer results below 24 bits get TPDF dither of one
// least significant bit each way before rounding; wider ones and floating point are rounded or
// kept as they come. No Qt here: the batch converter links this too.

#include "engine/result.h"
#include "engine/tape_rule.h"

#include <cstdint>
#include <functional>
#include <span>

namespace helpers {

// How a conversion changes the speed.
enum class Quality {
    // Linear interpolation: the tape and tracker sound, byte for byte as it always was.
    Tape,
    // Band-limited resampling through libsoxr.
    Clean,
};

// The names the command line takes and the window shows: "tape", "clean".
const char *qualityName(Quality quality);

// Integer results of fewer bits than this get TPDF dither.
constexpr int ditherBelowBits = 24;

// TPDF dither: the sum of two independent uniform values, triangular over (-1, 1) least
// significant bits. The sequence starts the same for every new object, so one master converted
// twice gives the same bytes.
class TpdfDither
{
public:
    double next();

private:
    double uniform();

    std::uint64_t m_state = 0x9e3779b97f4a7c15u;
};

// A value at an integer format's own width made a sample: with dither (none: nullptr) added,
// rounded half to even and clamped to `range`.
std::int32_t quantised(double value, engine::IntegerRange range, TpdfDither *dither);

// Gives up to `count` frames of interleaved samples into `frames`: how many it gave, 0 at the end.
using CleanRead = std::function<engine::Result<std::int64_t>(double *frames, std::int64_t count)>;
// Takes `count` frames of interleaved resampled samples.
using CleanWrite = std::function<engine::Result<void>(const double *frames, std::int64_t count)>;

// Resamples a signal of `channels` channels read block by block with `read` to exactly `n`
// frames for the length factor f, given to `write` in blocks of at most `blockFrames`: the
// resampler's own output, cut at n, or padded with silence to n when the resampler gives fewer.
// Stops at the first error of `read` or `write` and gives it back; fails with ErrorKind::Memory
// when the resampler cannot be made.
engine::Result<void> resampleClean(double f, int channels, std::int64_t n, std::int64_t blockFrames,
    const CleanRead &read, const CleanWrite &write);

// The clean mode for unsigned 8-bit samples held in memory (an 8-bit master's dbuf without its
// top byte): writes the n = out.size() resampled and dithered codes to out.
engine::Result<void> resampleCleanCodes(
    std::span<const std::uint8_t> codes, double f, std::span<std::uint8_t> out);

} // namespace helpers
