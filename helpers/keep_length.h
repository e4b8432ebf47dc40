// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The keep-length mode: the pitch changes by the ratio 1 / f that the tape rule's length factor f
// gives, and the length stays the master's, through Rubber Band's phase vocoder. Both the converter
// and the live preview run the library in its real-time mode, whose one pass lets the master
// stream through it: the converter pads the start with the library's preferred start pad and
// drops its start delay from the output, so output frame i lies at master frame i, and ends by
// feeding silence until the master's length is written. What it holds is the library's own
// buffers (a few windows of a few thousand frames per channel) and one block of input and output:
// memory stays the same whatever the master's length. Channels go through together (the
// library's channels-together option), so a stereo image stays where it was. Samples reach the
// library as floats in -1..1 and come back at the master's own width; the callers round and
// dither as the clean mode does (helpers/clean_resampler.h). No Qt here: the batch converter
// links this too.

#include "engine/preview_stream.h"
#include "engine/result.h"
#include "engine/sound_samples.h"
#include "helpers/clean_resampler.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

namespace helpers {

// Which of the library's engines does the work.
enum class KeepLengthEngine {
    // R3, the finer one: the converter's (bench/keep_length_bench.cpp measures the two).
    Finer,
    // R2, the faster one, at about half the processor time.
    Faster,
};

// One keep-length conversion.
struct KeepLengthSettings
{
    // The pitch ratio: 2 is one octave up. The tape rule's length factor f gives 1 / f.
    double pitchRatio = 1.0;
    int channels = 1;
    // Frames per second: the library sizes its windows by it. 0 (an 8-bit master whose header
    // names none) is taken as 22050.
    int sampleRate = 0;
    // The value of full scale in the samples read and written: 2^(bits - 1) for an integer format
    // at its own width, 128 for 8-bit codes less 128, 1 for floating point.
    double fullScale = 1.0;
    // Keep the spectral envelope (formants) where it was.
    bool formants = false;
    KeepLengthEngine engine = KeepLengthEngine::Finer;
    // Frames read, and handed to the library, at a time.
    std::int64_t blockFrames = 4096;
};

// Changes the pitch of a signal read block by block with `read` (CleanRead: interleaved samples,
// 0 at the end) and gives exactly `n` frames to `write` in blocks of at most
// settings.blockFrames, frame i of the output at frame i of the input. `read` may lower n (not
// below the frames written) when the signal ends sooner than expected. Stops at the first error
// of `read` or `write` and gives it back; fails with ErrorKind::Memory when the library cannot be
// made ready (too many channels, no memory).
engine::Result<void> shiftKeepingLength(const KeepLengthSettings &settings, const std::int64_t &n,
    const CleanRead &read, const CleanWrite &write);

// The keep-length mode for unsigned 8-bit samples held in memory (an 8-bit master's dbuf without
// its top byte) at sampleRate: writes codes.size() shifted and TPDF-dithered codes to out, which
// must be as long.
engine::Result<void> shiftCodesKeepingLength(std::span<const std::uint8_t> codes, double pitchRatio,
    int sampleRate, bool formants, std::span<std::uint8_t> out);

// The live preview's keep-length mode: a master played at its own speed whose pitch follows the
// slider, the library in its real-time mode with the pitch changed on the fly (its
// high-consistency option, made for that), by the finer engine with its short window: R2 misses
// the pitch by up to 45 cents at the ends of the range, and the short window cuts R3's delay
// at 44.1 kHz from 46 to 29 ms, and its work. A change of pitch is heard after the library's start
// delay (latency()). Everything the reader needs is allocated when the object is made, and the
// library is told the largest block it is handed, so it allocates nothing after that. Frames come
// out as the tape rule's stream of the same master gives them (8-bit codes, or the layout of
// engine::SoundPreviewStream); integers of fewer than 24 bits are TPDF-dithered.
class KeepLengthPreviewResampler final : public engine::PreviewResampler
{
public:
    // Plays an 8-bit master's unsigned codes `codes` (which must stay alive and unchanged while it
    // is read) at sampleRate (Hz) as unsigned 8-bit mono. None when the library refuses.
    static std::unique_ptr<KeepLengthPreviewResampler> create(std::span<const std::uint8_t> codes,
        int sampleRate, bool formants, KeepLengthEngine engine = KeepLengthEngine::Finer);
    // Plays a master of any format (which must stay alive and unchanged while it is read, with
    // 1..8 channels) in its own layout. None when the library refuses.
    static std::unique_ptr<KeepLengthPreviewResampler> create(const engine::SoundSamples &sound,
        int sampleRate, bool formants, KeepLengthEngine engine = KeepLengthEngine::Finer);
    ~KeepLengthPreviewResampler() override;

    // The library's delay from input to output, in frames: what a change of pitch waits for
    // besides the sound output's own buffer.
    std::int64_t latency() const;

    // Takes the pitch ratio 1 / f at the next block the library works on (glide is not needed:
    // the library's phase vocoder moves from one pitch to the next without a click).
    void setFactor(double f, bool glide) override;
    void restart(std::int64_t from) override;
    std::size_t read(void *out, std::size_t count, bool loop) override;

private:
    static constexpr std::size_t chunkLength = 256;
    static constexpr int maximumChannels = 8;
    // Far more input than the library's longest window and delay at the lowest pitch.
    static constexpr std::size_t maximumSilentInput = std::size_t(1) << 17;

    KeepLengthPreviewResampler(std::span<const std::uint8_t> codes,
        const engine::SoundSamples *sound, int sampleRate, bool formants, KeepLengthEngine engine);
    // The master's frame `frame`, channel c, in -1..1.
    float inputSample(std::size_t frame, int c) const;
    // Hands the library up to chunkLength frames of the master from m_position (wrapping with
    // `loop`, else a ramp down to silence, then silence), and says how many.
    std::size_t feed(bool loop);

    std::span<const std::uint8_t> m_codes;
    const engine::SoundSamples *m_sound = nullptr;
    std::size_t m_frames = 0;
    int m_channels = 1;
    double m_fullScale = 1.0;
    std::unique_ptr<RubberBand::RubberBandStretcher> m_stretcher;
    std::vector<float> m_input;
    std::vector<float> m_output;
    std::vector<float *> m_inputChannels;
    std::vector<float *> m_outputChannels;
    std::size_t m_position = 0;
    std::size_t m_rampLength = 1;
    // After the master's end (loop off): input frames handed over since, and the values the ramp
    // down starts from.
    std::size_t m_pastEnd = 0;
    std::size_t m_drainLength = 0;
    std::vector<float> m_rampFrom;
    TpdfDither m_dither;
};

} // namespace helpers
