// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The clean mode: the same change of speed as the tape rule (output frame i is the master at
// position i / f, and a master of `frames` frames gives floor(frames * f)), but band-limited, so
// that nothing above the new Nyquist frequency folds back as an alias. The resampling is libsoxr's
// at its high-quality setting (SOXR_HQ: a linear-phase filter of 20-bit precision, passband flat
// to 0.913 of the narrower Nyquist frequency). Integer results below 24 bits get TPDF dither of one
// least significant bit each way before rounding; wider ones and floating point are rounded or
// kept as they come. No Qt here: the batch converter links this too.

#include "engine/preview_stream.h"
#include "engine/result.h"
#include "engine/sound_samples.h"
#include "engine/tape_rule.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct soxr;

namespace helpers {

// How a conversion changes the pitch.
enum class Quality {
    // Linear interpolation: the tape and tracker sound, byte for byte as it always was. The speed
    // changes with the pitch.
    Tape,
    // Band-limited resampling through libsoxr, to the tape rule's length.
    Clean,
    // The pitch alone, to the master's length, through Rubber Band (helpers/keep_length.h).
    KeepLength,
    // The same, keeping the spectral envelope (formants) where it was.
    KeepFormants,
};

// The names the command line takes and the window shows: "tape", "clean", "keep-length",
// "keep-formants".
const char *qualityName(Quality quality);

// What a result's name carries after the pitch mark, so that the results of two ways never share a
// name: "" (tape), "_clean", "_kl" (keep length) and "_klf" (keep length and formants).
const char *qualityMark(Quality quality);

// Whether `quality` keeps the master's length (KeepLength, KeepFormants).
constexpr bool keepsLength(Quality quality)
{
    return quality == Quality::KeepLength || quality == Quality::KeepFormants;
}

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
// rounded half to even and clamped to `range`; NaN gives 0.
std::int32_t quantised(double value, engine::IntegerRange range, TpdfDither *dither);

// The largest magnitude the resampler takes: 10^30 times full scale, far beyond any sound, and far
// enough below the largest float (3.4e38) that no sum libsoxr makes of such samples in single
// precision overflows.
constexpr double largestResamplerInput = 1e30;

// A sample as the clean mode hands it to the resampler: NaN is silence, an infinity full scale of
// its sign (1, in the unit of floating-point samples), and a finite value is clipped to
// ±largestResamplerInput. The filter spreads one NaN, or one infinity its sums made, over the whole
// sound, so no sample reaches it unchecked.
double resamplerInput(double value);

// Stores a value at a master's own width (codes less 128 for an 8-bit master, `sound` nullptr) as
// sample k of a preview's output `out`, in the layout engine::PreviewStream or
// engine::SoundPreviewStream writes: rounded, with TPDF dither from `dither` below ditherBelowBits.
void storePreviewSample(
    const engine::SoundSamples *sound, double value, void *out, std::size_t k, TpdfDither &dither);

// Gives up to `count` frames of interleaved samples into `frames`: how many it gave, 0 at the end.
using CleanRead = std::function<engine::Result<std::int64_t>(double *frames, std::int64_t count)>;
// Takes `count` frames of interleaved resampled samples.
using CleanWrite = std::function<engine::Result<void>(const double *frames, std::int64_t count)>;

// Resamples a signal of `channels` channels read block by block with `read` (each sample taken as
// resamplerInput gives it) to exactly `n` frames for the length factor f, given to `write` in
// blocks of at most `blockFrames`: the resampler's own output, cut at n, or padded with silence to
// n when the resampler gives fewer.
// `read` may lower n (not below the frames written) when the signal ends sooner than expected.
// Stops at the first error of `read` or `write` and gives it back; fails with ErrorKind::Memory
// when the resampler cannot be made.
engine::Result<void> resampleClean(double f, int channels, const std::int64_t &n,
    std::int64_t blockFrames, const CleanRead &read, const CleanWrite &write);

// Both ends of a conversion of unsigned 8-bit codes held in memory, for resampleClean and the
// keep-length mode: reader() gives the codes as samples less 128, writer() stores samples as codes
// again, rounded with TPDF dither within -128..127. Both keep their place across calls, and the
// spans must outlive them.
class CodeStream
{
public:
    CodeStream(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out)
        : m_codes(codes)
        , m_out(out)
    {
    }
    CleanRead reader();
    CleanWrite writer();

private:
    std::span<const std::uint8_t> m_codes;
    std::span<std::uint8_t> m_out;
    std::size_t m_read = 0;
    std::size_t m_written = 0;
    TpdfDither m_dither;
};

// The clean mode for unsigned 8-bit samples held in memory (an 8-bit master's dbuf without its
// top byte): writes the n = out.size() resampled and dithered codes to out.
engine::Result<void> resampleCleanCodes(
    std::span<const std::uint8_t> codes, double f, std::span<std::uint8_t> out);

// The live preview's clean mode: a master played band-limited at a speed that may change while it
// plays, through libsoxr's variable-rate mode. A change of factor glides over glideMs, so the
// pitch sweeps instead of jumping and nothing clicks; the sound starts after the resampler's delay
// (a few milliseconds). Everything the reader needs is allocated when the object is made: it is
// run through both ends of the pitch range then, so that libsoxr's buffers have their largest
// size before the reader's first call. Input is handed over only when the resampler runs short, so
// they never grow after that. Frames come out as the tape rule's stream of the same master gives
// them; integers of fewer than 24 bits are TPDF-dithered.
class CleanPreviewResampler final : public engine::PreviewResampler
{
public:
    // How long a change of factor glides, in milliseconds.
    static constexpr int glideMs = 10;

    // Plays an 8-bit master's unsigned codes `codes` (which must stay alive and unchanged while it
    // is read) at sampleRate (Hz, for the glide's length), as unsigned 8-bit mono. None when
    // libsoxr refuses.
    static std::unique_ptr<CleanPreviewResampler> create(
        std::span<const std::uint8_t> codes, int sampleRate);
    // Plays a master of any format (which must stay alive and unchanged while it is read, with
    // 1..8 channels) in its own layout, as engine::SoundPreviewStream writes it. None when libsoxr
    // refuses.
    static std::unique_ptr<CleanPreviewResampler> create(
        const engine::SoundSamples &sound, int sampleRate);
    ~CleanPreviewResampler() override;

    void setFactor(double f, bool glide) override;
    void restart(std::int64_t from) override;
    std::size_t read(void *out, std::size_t count, bool loop) override;

private:
    static constexpr std::size_t chunkLength = 64;
    // Output frames a start runs through silence after its glide: libsoxr cross-fades each change
    // of filter stage over 512 frames, and a start may cross three stages.
    static constexpr std::size_t settleLength = 2048;
    static constexpr int maximumChannels = 8;

    CleanPreviewResampler(int channels, int sampleRate, soxr *resampler);
    static std::unique_ptr<CleanPreviewResampler> make(
        std::span<const std::uint8_t> codes, const engine::SoundSamples *sound, int sampleRate);
    // The master's frame `frame`, channel c, as the resampler takes it: codes less 128, the
    // layout's own values otherwise; silence while the resampler is made ready.
    float inputSample(std::size_t frame, int c) const;
    // Fills the input chunk from the tape: the master's frames, wrapping to the start with
    // `loop`, else a ramp of the last values down to silence, then silence.
    void refill(bool loop);
    // Runs silence through the resampler until it has given `frames` frames, which are dropped.
    void runSilence(std::size_t frames);

    std::span<const std::uint8_t> m_codes;
    const engine::SoundSamples *m_sound = nullptr;
    std::size_t m_frames = 0;
    int m_channels = 1;
    bool m_warmingUp = false;
    soxr *m_resampler = nullptr;
    std::size_t m_glideLength = 1;
    std::size_t m_rampLength = 1;
    std::array<float, chunkLength * maximumChannels> m_input {};
    std::array<float, chunkLength * maximumChannels> m_output {};
    const std::array<float, chunkLength * maximumChannels> m_silence {};
    std::size_t m_inputUsed = 0; // Frames.
    std::size_t m_inputLeft = 0;
    std::size_t m_position = 0; // The next frame to hand over.
    // After the master's end (loop off): silent input handed over so far, and the last values the
    // ramp down started from.
    std::size_t m_pastEnd = 0;
    std::array<float, maximumChannels> m_rampFrom {};
    TpdfDither m_dither;
};

} // namespace helpers
