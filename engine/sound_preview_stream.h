// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "preview_stream.h"
#include "sound_samples.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Plays a master of any sample format, held in memory (SoundSamples), like a tape whose speed
// follows the pitch slider: each block of frames is converted on demand by the double-precision
// tape rule (tapeBlock, the converter's own arithmetic), per channel, at the pitch current when the
// block starts. The transport's promises hold (see PreviewTransport), per channel, with silence at
// 0 in every channel.
//
// Frames come out in the master's own layout, channels interleaved: 16-bit words for Short (the
// format's samples left-justified, as held), 32-bit integers at the format's own width for Int,
// float for Float and double for Double. At a constant pitch v the frames from the start are the
// samples the converter writes for v: for Float, the double result made float, as libsndfile
// writes it. The master's samples must stay alive and unchanged while the stream is read.
class SoundPreviewStream final : public PreviewTransport
{
public:
    // The most channels a stream plays, as a master may have.
    static constexpr int maximumChannels = 8;

    // sound: the master, with 1..maximumChannels channels (a sound with more plays nothing).
    // sampleRate in Hz sizes the ramp at a pass's end (at most 10 ms). Starts at v = 0, loop on.
    // Allocates all it will read with here. With `clean` the frames come from it instead (the
    // clean mode, see PreviewTransport), in the same layout; largestStep() then concerns the tape
    // rule only.
    // `largest`, when given, holds what largestSteps(sound) gives, worked out before (it reads
    // every sample: for a large master, once, off the window's thread).
    SoundPreviewStream(const SoundSamples &sound, int sampleRate,
        std::unique_ptr<PreviewResampler> clean = nullptr,
        const std::array<double, maximumChannels> *largest = nullptr);

    // Each channel's largest step between neighbouring frames of `sound`, the least step of its
    // layout at the least: what its streams bridge by.
    static std::array<double, maximumChannels> largestSteps(const SoundSamples &sound);

    SampleLayout layout() const { return m_sound.layout; }
    int channels() const { return m_channels; }
    // The integer width of Short and Int samples (SoundSamples::bits).
    int bits() const { return m_sound.bits; }
    // The bytes of one sample as read() writes it: 2, 4, 4 or 8.
    std::size_t sampleBytes() const;

    // Reader thread. Writes up to `count` frames (count * channels() samples of sampleBytes()
    // each, in the layout above) to out and returns how many frames it wrote: count while the
    // stream plays; fewer once it has ended (loop off, after the ramp), then 0 until a restart.
    std::size_t read(void *out, std::size_t count);

    // The largest difference between two neighbouring frames of the master in `channel`, in the
    // layout's units (at least 1 for integers): the largest step a pitch change makes there.
    double largestStep(int channel) const { return m_largest[std::size_t(channel)]; }

private:
    double factorFor(int tenths) const override;
    void convert(
        double f, std::int64_t first, std::int64_t last, void *out, std::size_t at) override;
    std::int64_t stepsToFrame(double f, std::int64_t i) override;
    std::int64_t stepsToSilence() override;
    void writeStep(std::int64_t k, std::int64_t steps, void *out, std::size_t at) override;
    std::size_t frameBytes() const override;
    // Converts output frames [first, last) at f into out, typed as the layout's samples.
    void convertInto(double f, std::int64_t first, std::int64_t last, void *out);
    // The steps from m_last to m_target that keep every channel within its largest step.
    std::int64_t stepsToTarget();
    // Keeps frame `at` of out (in the layout) as the frame last played.
    void keepLast(const void *out, std::size_t at);

    const SoundSamples &m_sound;
    int m_channels = 0;
    std::array<double, maximumChannels> m_largest {};
    // Float masters are interpolated in double: a window of master frames and the block's output.
    std::vector<double> m_window;
    std::vector<double> m_doubles;
    // Reader thread only: the frame last played, and a bridge's or a ramp's ends.
    std::array<double, maximumChannels> m_last {};
    std::array<double, maximumChannels> m_from {};
    std::array<double, maximumChannels> m_target {};
    // One output frame in the layout, for a bridge's target.
    std::array<double, maximumChannels> m_frame {};
};

} // namespace engine
