// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a waveform picture needs of a master, small enough to keep beside it: for every block of
// 256 frames, the smallest and largest sample of each channel, and the same for blocks 8, 64, 512…
// times longer above it, up to one block for the whole sound. A picture column then costs a few
// reads whatever the zoom; only a column shorter than one block reads the samples themselves.
//
// Each minimum and maximum is packed in one byte, as a step of 1/128 of full scale: a minimum by
// the step at or below it, a maximum by the step at or above it, so a block's packed range always
// holds its samples. Levels 8 times apart keep the summary under 1 % of even an 8-bit master.

#include "master_reader.h"
#include "result.h"
#include "sound_samples.h"
#include "work_progress.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine {

// The smallest and largest sample of one channel over a run of frames, as fractions of full scale
// in -1..1 (a 16-bit sample s is s / 32768, an unsigned 8-bit one (s - 128) / 128). Samples beyond
// full scale count as full scale.
struct SampleRange
{
    float min = 0.0f;
    float max = 0.0f;
};

class WaveformSummary
{
public:
    // Frames in a block of the finest level, and how many blocks of a level make one of the next.
    static constexpr std::int64_t blockFrames = 256;
    static constexpr std::int64_t levelFactor = 8;
    static constexpr int maximumChannels = 8;

    // An empty summary: no channels, no frames.
    WaveformSummary() = default;

    // Summarises `sound` (any layout, 1..8 channels). Reports to `progress` (when given) in frames
    // done of sound.frames and stops between blocks when it is cancelled. The summary keeps a
    // pointer to the sample buffer, which must stay where it is (moving the SoundSamples keeps it)
    // as long as ranges shorter than blockFrames are asked for. Fails with ErrorKind::Usage for
    // 0 or more than 8 channels or too few samples for sound.frames, ErrorKind::Memory when the
    // summary cannot be allocated, and cancelledError() when cancelled.
    static Result<WaveformSummary> build(
        const SoundSamples &sound, WorkProgress *progress = nullptr);
    // The same for an 8-bit mono master's samples: unsigned bytes, 128 being silence (a Master's
    // dbuf without its last byte, which follows the samples). `samples` must stay where it is, as
    // above.
    static Result<WaveformSummary> buildUnsigned8(
        std::span<const std::uint8_t> samples, WorkProgress *progress = nullptr);
    // The same for a loaded 8-bit master.
    static Result<WaveformSummary> build(const Master &master, WorkProgress *progress = nullptr);

    int channels() const { return m_channels; }
    std::int64_t frames() const { return m_frames; }
    // The number of levels: 1 for a sound of at most one block, and one more for each factor 8.
    int levelCount() const { return static_cast<int>(m_levels.size()); }
    // The bytes the summary holds, the samples it points to not counted.
    std::size_t byteCount() const;

    // The smallest and largest sample of `channel` over the frames [first, end), cut to the
    // sound. A run shorter than blockFrames is read from the samples, exactly. A longer one is
    // read from the levels: it is widened to whole blocks of 256 frames, which are read at the
    // coarsest level that fits whole and the finer ones at its edges, and the packed steps are
    // given back as they are (a range at most 1/128 wider on each side). {0, 0} for an empty run
    // or a channel out of range.
    SampleRange range(int channel, std::int64_t first, std::int64_t end) const;

private:
    // The samples, as a pointer into the caller's buffer and what the values mean.
    enum class Kind { Unsigned8, Short, Int, Float, Double };

    static Result<WaveformSummary> summarise(Kind kind, int bits, int channels, std::int64_t frames,
        const void *data, WorkProgress *progress);
    SampleRange scan(int channel, std::int64_t first, std::int64_t end) const;

    Kind m_kind = Kind::Short;
    int m_bits = 16;
    int m_channels = 0;
    std::int64_t m_frames = 0;
    const void *m_samples = nullptr;
    // Level k: per block of blockFrames * 8^k frames, per channel, the packed minimum and maximum.
    std::vector<std::vector<std::int8_t>> m_levels;
};

} // namespace engine
