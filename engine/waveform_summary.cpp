// SPDX-License-Identifier: GPL-3.0-or-later
#include "waveform_summary.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace engine {

namespace {

    // These two constants are shared with the header, so the byte layout written here and the
    // lookups in range() agree on block and level sizes.
    constexpr std::int64_t blockFrames = WaveformSummary::blockFrames;
    constexpr std::int64_t levelFactor = WaveformSummary::levelFactor;
    // Blocks summarised between two progress reports and checks for a cancel: a million frames.
    constexpr std::int64_t blocksPerReport = 4096;

    // Packing into steps of 1/128 of full scale: a minimum by the step at or below it, a maximum by
    // the step at or above it, stored as the index of the step under its top. Decoded, a minimum q
    // is q / 128 and a maximum q is (q + 1) / 128.
    std::int8_t clampStep(std::int64_t step)
    {
        // This holds steps beyond int8 at the ends. Sums that can leave -128..127 are, for
        // example, a Float maximum past full scale (which PackFloat clamps first) or integer
        // inputs outside the width that the shift assumes.
        return static_cast<std::int8_t>(std::clamp<std::int64_t>(step, -128, 127));
    }

    // Integers of `shift` + 8 bits: the step of s is s / 2^shift.
    struct PackInteger
    {
        // The shift is arithmetic, so negative samples round toward the step below. For 16-bit
        // words with shift 8, s = -1 gives minimum step -1 (decoded -1/128), and s = -32768 gives
        // -128.
        int shift = 8;

        template <typename T> std::int8_t minimum(T s) const
        {
            return clampStep(static_cast<std::int64_t>(s) >> shift);
        }
        template <typename T> std::int8_t maximum(T s) const
        {
            // The shift rounds up to the step whose top is at or above s, then takes one off to
            // store the step under it. With shift 8: s = 0 gives 0 - 1 = -1, which decodes to 0; s
            // = 1 gives 1 - 1 = 0, which decodes to 1/128; s = 32767 gives 128 - 1 = 127, which
            // decodes to 1.
            const std::int64_t roundedUp =
                (static_cast<std::int64_t>(s) + (std::int64_t { 1 } << shift) - 1) >> shift;
            return clampStep(roundedUp - 1);
        }
    };

    // Unsigned 8-bit bytes are centred on 128 and already have the step as their unit.
    struct PackUnsigned8
    {
        std::int8_t minimum(std::uint8_t s) const { return clampStep(std::int64_t { s } - 128); }
        // The stored maximum is one below the centred value, so it decodes to its own top. A byte
        // of 128 stores min 0 and max -1, both decoding to 0; a byte of 255 stores max 126,
        // decoding to 127/128.
        std::int8_t maximum(std::uint8_t s) const { return clampStep(std::int64_t { s } - 129); }
    };

    // Floating point, full scale being 1. Not-a-number counts as silence.
    struct PackFloat
    {
        template <typename T> std::int8_t minimum(T v) const
        {
            // std::clamp returns a NaN input unchanged, so isnan still catches it after the clamp.
            const double scaled = std::clamp(static_cast<double>(v), -1.0, 1.0) * 128.0;
            return std::isnan(scaled) ? 0
                                      : clampStep(static_cast<std::int64_t>(std::floor(scaled)));
        }
        template <typename T> std::int8_t maximum(T v) const
        {
            const double scaled = std::clamp(static_cast<double>(v), -1.0, 1.0) * 128.0;
            // Scaling 1.0 gives ceil 128 - 1 = 127, decoding to 1. The NaN value -1 decodes to (−1
            // + 1)/128 = 0, so NaN reads as silence on both sides.
            return std::isnan(scaled) ? -1
                                      : clampStep(static_cast<std::int64_t>(std::ceil(scaled)) - 1);
        }
    };

    // The smallest and largest value of each of C channels in `frameCount` frames. A whole block
    // keeps 16 running minima and maxima per channel side by side, a form the compiler turns into
    // vector instructions whatever the channel count.
    template <typename T, int C>
    void blockMinMax(const T *x, std::int64_t frameCount, T (&low)[C], T (&high)[C])
    {
        // The width is a multiple of C, so lane j always holds channel j % C. This holds across
        // every stride of the whole-block loop, and lets the final fold gather channel c from
        // lanes c, c + C, and so on.
        constexpr int width = 16 * C;
        if (frameCount == blockFrames) {
            T lanesLow[width];
            T lanesHigh[width];
            for (int j = 0; j < width; ++j)
                lanesLow[j] = lanesHigh[j] = x[j];
            // The vector path covers blockFrames * C values only when that count divides evenly by
            // the width. Otherwise the last partial stride would be skipped.
            for (int i = width; i < blockFrames * C; i += width) {
                for (int j = 0; j < width; ++j) {
                    const T v = x[i + j];
                    lanesLow[j] = v < lanesLow[j] ? v : lanesLow[j];
                    lanesHigh[j] = lanesHigh[j] < v ? v : lanesHigh[j];
                }
            }
            for (int c = 0; c < C; ++c) {
                low[c] = lanesLow[c];
                high[c] = lanesHigh[c];
                for (int j = c + C; j < width; j += C) {
                    low[c] = lanesLow[j] < low[c] ? lanesLow[j] : low[c];
                    high[c] = high[c] < lanesHigh[j] ? lanesHigh[j] : high[c];
                }
            }
            return;
        }
        // This fallback is for the shorter final block. It needs frameCount of at least 1, because
        // it seeds both bounds from the first frame; summariseFinest always passes at least one
        // frame.
        for (int c = 0; c < C; ++c)
            low[c] = high[c] = x[c];
        for (std::int64_t i = 1; i < frameCount; ++i) {
            for (int c = 0; c < C; ++c) {
                const T v = x[i * C + c];
                low[c] = v < low[c] ? v : low[c];
                high[c] = high[c] < v ? v : high[c];
            }
        }
    }

    // Fills the finest level, `out` holding two bytes per channel per block. False when cancelled.
    template <typename T, int C, typename Pack>
    bool summariseFinest(const T *data, std::int64_t frames, const Pack &pack, std::int8_t *out,
        WorkProgress *progress)
    {
        const std::int64_t blocks = (frames + blockFrames - 1) / blockFrames;
        for (std::int64_t block = 0; block < blocks; ++block) {
            // The check runs at block 0 as well, so a cancel that is already set stops the summary
            // before any block is read.
            if (block % blocksPerReport == 0 && progress != nullptr) {
                if (progress->isCancelled())
                    return false;
                progress->report(block * blockFrames, frames);
            }
            const std::int64_t first = block * blockFrames;
            T low[C];
            T high[C];
            blockMinMax<T, C>(data + first * C, std::min(blockFrames, frames - first), low, high);
            for (int c = 0; c < C; ++c) {
                // The level is stored block-major, then by channel, then as a minimum and maximum
                // pair. range() and coarserLevel() index it the same way.
                out[(block * C + c) * 2] = pack.minimum(low[c]);
                out[(block * C + c) * 2 + 1] = pack.maximum(high[c]);
            }
        }
        if (progress != nullptr)
            progress->report(frames, frames);
        return true;
    }

    // make_index_sequence yields counts 0..maximumChannels-1, so the table holds the instances for
    // 1..maximumChannels channels in that order.
    template <typename T, typename Pack, std::size_t... counts>
    bool summariseFinest(std::index_sequence<counts...>, int channels, const T *data,
        std::int64_t frames, const Pack &pack, std::int8_t *out, WorkProgress *progress)
    {
        using Summarise =
            bool (*)(const T *, std::int64_t, const Pack &, std::int8_t *, WorkProgress *);
        // One instance per channel count, 1..8, so that each block's loop has a fixed width.
        constexpr Summarise byChannels[] = { &summariseFinest<T, int(counts) + 1, Pack>... };
        // The index is channels - 1. It is in range only because build() rejects counts outside
        // 1..maximumChannels and buildUnsigned8 passes 1.
        return byChannels[channels - 1](data, frames, pack, out, progress);
    }

    template <typename T, typename Pack>
    bool summariseFinest(int channels, const T *data, std::int64_t frames, const Pack &pack,
        std::int8_t *out, WorkProgress *progress)
    {
        return summariseFinest(std::make_index_sequence<WaveformSummary::maximumChannels> {},
            channels, data, frames, pack, out, progress);
    }

    // The level above `finer`: each block the range of `levelFactor` blocks below it.
    std::vector<std::int8_t> coarserLevel(const std::vector<std::int8_t> &finer, int channels)
    {
        const std::size_t finerBlocks = finer.size() / (2 * static_cast<std::size_t>(channels));
        // The block count rounds up, so the last coarse block may have fewer than levelFactor
        // children. For example, finerBlocks = levelFactor + 1 gives two blocks, the second with
        // one child. Every block has at least one child, so the 127 and -128 seeds are always
        // replaced.
        const std::size_t blocks = (finerBlocks + levelFactor - 1) / levelFactor;
        std::vector<std::int8_t> level(blocks * 2 * static_cast<std::size_t>(channels));
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::size_t last = std::min(finerBlocks, (block + 1) * levelFactor);
            for (int c = 0; c < channels; ++c) {
                std::int8_t low = 127;
                std::int8_t high = -128;
                for (std::size_t child = block * levelFactor; child < last; ++child) {
                    low = std::min(low, finer[(child * channels + c) * 2]);
                    high = std::max(high, finer[(child * channels + c) * 2 + 1]);
                }
                level[(block * channels + c) * 2] = low;
                level[(block * channels + c) * 2 + 1] = high;
            }
        }
        return level;
    }

    Error usageError(const std::string &why)
    {
        return Error { "cannot summarise the sound: " + why, ErrorKind::Usage };
    }

    // A sample as a fraction of full scale, clamped to -1..1; not-a-number counts as silence.
    float clampedFraction(double v)
    {
        return std::isnan(v) ? 0.0f : static_cast<float>(std::clamp(v, -1.0, 1.0));
    }

} // namespace

Result<WaveformSummary> WaveformSummary::build(const SoundSamples &sound, WorkProgress *progress)
{
    // The channel count is checked first: it indexes the per-channel table in summariseFinest.
    if (sound.channels < 1 || sound.channels > maximumChannels)
        return usageError(
            "it has " + std::to_string(sound.channels) + " channels (the waveform shows 1 to 8)");
    if (sound.frames < 0)
        return usageError("it has a negative frame count");
    // This is the number of samples the layout's vector must hold. Each case breaks out to the
    // shared shortfall error instead of reading past the vector.
    const auto values = static_cast<std::size_t>(sound.frames) * sound.channels;
    const auto tooFew = [&](std::size_t held) { return held < values; };
    switch (sound.layout) {
    case SampleLayout::Short:
        if (tooFew(sound.shorts.size()))
            break;
        // Short words are left-justified whatever the format's width, so full scale is always 16
        // bits here.
        return summarise(
            Kind::Short, 16, sound.channels, sound.frames, sound.shorts.data(), progress);
    case SampleLayout::Int:
        // The accepted widths of 9..32 give PackInteger a shift of bits - 8, from 1 to 24.
        if (sound.bits < 9 || sound.bits > 32)
            return usageError("its integer width of " + std::to_string(sound.bits)
                + " bits is not one the layout holds");
        if (tooFew(sound.ints.size()))
            break;
        return summarise(
            Kind::Int, sound.bits, sound.channels, sound.frames, sound.ints.data(), progress);
    case SampleLayout::Float:
        if (tooFew(sound.floats.size()))
            break;
        return summarise(
            Kind::Float, 0, sound.channels, sound.frames, sound.floats.data(), progress);
    case SampleLayout::Double:
        if (tooFew(sound.doubles.size()))
            break;
        return summarise(
            Kind::Double, 0, sound.channels, sound.frames, sound.doubles.data(), progress);
    }
    return usageError("it holds fewer samples than its frame count needs");
}

Result<WaveformSummary> WaveformSummary::buildUnsigned8(
    std::span<const std::uint8_t> samples, WorkProgress *progress)
{
    return summarise(
        Kind::Unsigned8, 8, 1, static_cast<std::int64_t>(samples.size()), samples.data(), progress);
}

Result<WaveformSummary> WaveformSummary::build(const Master &master, WorkProgress *progress)
{
    std::span<const std::uint8_t> samples(master.dbuf);
    // The byte after the samples is not one of them.
    return buildUnsigned8(samples.first(samples.empty() ? 0 : samples.size() - 1), progress);
}

Result<WaveformSummary> WaveformSummary::summarise(Kind kind, int bits, int channels,
    std::int64_t frames, const void *data, WorkProgress *progress)
{
    WaveformSummary summary;
    summary.m_kind = kind;
    summary.m_bits = bits;
    summary.m_channels = channels;
    summary.m_frames = frames;
    // Only the pointer is kept: scan() reads the samples again later, so the sound's vector must
    // stay alive and unchanged while range() may be called.
    summary.m_samples = data;
    // With no frames, there are no levels. range() then returns an empty SampleRange, because
    // first >= end after clamping.
    if (frames == 0)
        return summary;
    try {
        const std::int64_t blocks = (frames + blockFrames - 1) / blockFrames;
        std::vector<std::int8_t> finest(static_cast<std::size_t>(blocks) * 2 * channels);
        bool done = false;
        switch (kind) {
        case Kind::Unsigned8:
            done = summariseFinest(channels, static_cast<const std::uint8_t *>(data), frames,
                PackUnsigned8 {}, finest.data(), progress);
            break;
        case Kind::Short:
            done = summariseFinest(channels, static_cast<const std::int16_t *>(data), frames,
                PackInteger { 8 }, finest.data(), progress);
            break;
        case Kind::Int:
            done = summariseFinest(channels, static_cast<const std::int32_t *>(data), frames,
                PackInteger { bits - 8 }, finest.data(), progress);
            break;
        case Kind::Float:
            done = summariseFinest(channels, static_cast<const float *>(data), frames, PackFloat {},
                finest.data(), progress);
            break;
        case Kind::Double:
            done = summariseFinest(channels, static_cast<const double *>(data), frames,
                PackFloat {}, finest.data(), progress);
            break;
        }
        if (!done)
            return cancelledError();
        summary.m_levels.push_back(std::move(finest));
        // Coarser levels are added until one holds a single block, which is 2 * channels bytes.
        // range() relies on the last level having no level above it.
        while (summary.m_levels.back().size() > 2 * static_cast<std::size_t>(channels))
            summary.m_levels.push_back(coarserLevel(summary.m_levels.back(), channels));
    } catch (const std::bad_alloc &) {
        return Error { "not enough memory for the sound's waveform summary", ErrorKind::Memory };
    }
    return summary;
}

std::size_t WaveformSummary::byteCount() const
{
    // Capacities, not sizes, are counted, to track the memory held. The samples themselves are not
    // owned and are not counted.
    std::size_t bytes = sizeof(*this);
    for (const std::vector<std::int8_t> &level : m_levels)
        bytes += level.capacity();
    return bytes + m_levels.capacity() * sizeof(m_levels[0]);
}

SampleRange WaveformSummary::range(int channel, std::int64_t first, std::int64_t end) const
{
    first = std::max<std::int64_t>(first, 0);
    end = std::min(end, m_frames);
    if (channel < 0 || channel >= m_channels || first >= end)
        return {};
    // Spans shorter than one block are scanned sample by sample. This gives exact values rather
    // than the step-rounded bounds of the blocks.
    if (end - first < blockFrames)
        return scan(channel, first, end);
    // The block indices round outward, so edge blocks can include frames outside [first, end). The
    // result bounds the span but may be wider than it.
    std::int64_t low = first / blockFrames;
    std::int64_t high = (end + blockFrames - 1) / blockFrames;
    int lowStep = 127;
    int highStep = -128;
    // At each level, the unaligned blocks at both edges are taken and the aligned middle is handed
    // up. Take levelFactor L with low = 3 and high = 2L + 1. Block 3 is taken while low is not
    // aligned (if L > 4), and 2L is taken at the high end. The next level then covers its blocks
    // from ceil-aligned low/L to 2.
    for (std::size_t level = 0; low < high; ++level) {
        const std::vector<std::int8_t> &blocks = m_levels[level];
        const auto take = [&](std::int64_t block) {
            const auto at = static_cast<std::size_t>((block * m_channels + channel) * 2);
            lowStep = std::min<int>(lowStep, blocks[at]);
            highStep = std::max<int>(highStep, blocks[at + 1]);
        };
        // The top level cannot be climbed further, so whatever span remains is taken whole.
        if (level + 1 == m_levels.size()) {
            while (low < high)
                take(low++);
            break;
        }
        // The blocks at the edges that do not fill a block of the next level are read here; the
        // rest, whole blocks of the next level, there.
        while (low < high && low % levelFactor != 0)
            take(low++);
        while (high > low && high % levelFactor != 0)
            take(--high);
        low /= levelFactor;
        high /= levelFactor;
    }
    // This decodes the stored steps: a minimum q is q / 128, and a maximum q is (q + 1) / 128.
    return { lowStep / 128.0f, (highStep + 1) / 128.0f };
}

SampleRange WaveformSummary::scan(int channel, std::int64_t first, std::int64_t end) const
{
    const auto fraction = [&](std::int64_t frame) -> double {
        const std::int64_t at = frame * m_channels + channel;
        switch (m_kind) {
        case Kind::Unsigned8:
            return (static_cast<const std::uint8_t *>(m_samples)[at] - 128) / 128.0;
        case Kind::Short:
            return static_cast<const std::int16_t *>(m_samples)[at] / 32768.0;
        case Kind::Int:
            // ldexp divides by 2^(bits - 1), so a 24-bit 8388607 maps to just below 1 and -8388608
            // to -1.
            return std::ldexp(static_cast<const std::int32_t *>(m_samples)[at], 1 - m_bits);
        case Kind::Float:
            return static_cast<const float *>(m_samples)[at];
        case Kind::Double:
            return static_cast<const double *>(m_samples)[at];
        }
        return 0.0;
    };
    // The range starts inverted so that the first frame sets both bounds. The caller guarantees
    // first < end.
    SampleRange range { 1.0f, -1.0f };
    for (std::int64_t frame = first; frame < end; ++frame) {
        const float v = clampedFraction(fraction(frame));
        range.min = std::min(range.min, v);
        range.max = std::max(range.max, v);
    }
    return range;
}

} // namespace engine
