// SPDX-License-Identifier: GPL-3.0-or-later
#include "sound_preview_stream.h"

#include "pitch_converter.h"
#include "tape_rule.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace engine {

namespace {

    // The most steps a bridge takes: far more than a change of pitch needs (the values at two
    // positions at most three frames apart differ by at most three largest steps), and few enough
    // that a step's product of difference and index stays within 64 bits.
    constexpr std::int64_t stepLimit = std::int64_t(1) << 20;

    // floor(a / b) for b > 0.
    std::int64_t floorDiv(std::int64_t a, std::int64_t b)
    {
        const std::int64_t quotient = a / b;
        return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
    }

    bool isInteger(SampleLayout layout)
    {
        return layout == SampleLayout::Short || layout == SampleLayout::Int;
    }

    // The samples of `layout` in out, as doubles: frame `at` of `channels` channels.
    void frameValues(SampleLayout layout, const void *out, std::size_t at, int channels,
        std::array<double, SoundPreviewStream::maximumChannels> &values)
    {
        const std::size_t first = at * static_cast<std::size_t>(channels);
        for (int c = 0; c < channels; ++c) {
            const std::size_t k = first + static_cast<std::size_t>(c);
            switch (layout) {
            case SampleLayout::Short:
                values[std::size_t(c)] = static_cast<const std::int16_t *>(out)[k];
                break;
            case SampleLayout::Int:
                values[std::size_t(c)] = static_cast<const std::int32_t *>(out)[k];
                break;
            case SampleLayout::Float:
                values[std::size_t(c)] = static_cast<const float *>(out)[k];
                break;
            case SampleLayout::Double:
                values[std::size_t(c)] = static_cast<const double *>(out)[k];
                break;
            }
        }
    }

    // Each channel's largest difference between neighbouring frames; NaN and infinite samples
    // count for none.
    template <typename Sample>
    std::array<double, SoundPreviewStream::maximumChannels> largestStepsOf(
        const std::vector<Sample> &samples, int channels, std::int64_t frames)
    {
        std::array<double, SoundPreviewStream::maximumChannels> largest {};
        // Fewer than two frames have no step (and an empty master no samples to point into).
        if (frames < 2)
            return largest;
        const auto width = static_cast<std::size_t>(channels);
        if constexpr (std::is_integral_v<Sample>) {
            // In integers, channel by channel, which the compiler turns into vector code.
            for (std::size_t c = 0; c < width; ++c) {
                std::int64_t most = 0;
                const Sample *sample = samples.data() + c;
                for (std::int64_t i = 0; i + 1 < frames; ++i, sample += width)
                    most = std::max(most,
                        std::abs(std::int64_t { sample[width] } - std::int64_t { sample[0] }));
                largest[c] = static_cast<double>(most);
            }
            return largest;
        }
        for (std::int64_t i = 0; i + 1 < frames; ++i) {
            const Sample *frame = samples.data() + static_cast<std::size_t>(i) * width;
            for (std::size_t c = 0; c < width; ++c) {
                const double step = std::fabs(
                    static_cast<double>(frame[c + width]) - static_cast<double>(frame[c]));
                if (step > largest[c] && std::isfinite(step))
                    largest[c] = step;
            }
        }
        return largest;
    }

} // namespace

std::array<double, SoundPreviewStream::maximumChannels> SoundPreviewStream::largestSteps(
    const SoundSamples &sound)
{
    const int channels = std::clamp(sound.channels, 1, maximumChannels);
    const std::int64_t frames = sound.channels == channels ? sound.frames : 0;
    std::array<double, maximumChannels> largest = visitSamples(
        sound, [&](const auto &samples) { return largestStepsOf(samples, channels, frames); });
    // An integer step is at least one unit of the layout; a float one at least a unit of 24 bits,
    // so that the steps to a value next to a silent channel's stay few.
    const double least = isInteger(sound.layout) ? 1.0 : std::ldexp(1.0, -23);
    for (double &step : largest)
        step = std::max(step, least);
    return largest;
}

SoundPreviewStream::SoundPreviewStream(const SoundSamples &sound, int sampleRate,
    std::unique_ptr<PreviewResampler> clean, const std::array<double, maximumChannels> *largest)
    : PreviewTransport(sound.channels >= 1 && sound.channels <= maximumChannels ? sound.frames : 0,
        sampleRate, std::move(clean))
    , m_sound(sound)
    , m_channels(std::clamp(sound.channels, 1, maximumChannels))
{
    m_largest = largest != nullptr ? *largest : largestSteps(sound);
    if (sound.layout == SampleLayout::Float) {
        // A block of output frames reads at most blockLength / f + 2 master frames.
        const auto windowFrames = static_cast<std::size_t>(
            static_cast<double>(blockLength) / doublePrecisionPitchFactor(maximumPitch) + 4);
        m_window.assign(windowFrames * static_cast<std::size_t>(m_channels), 0.0);
        m_doubles.assign(static_cast<std::size_t>(blockLength * m_channels), 0.0);
    }
    startPass(0);
}

std::size_t SoundPreviewStream::sampleBytes() const
{
    return visitSamples(m_sound, [](const auto &samples) { return sizeof samples[0]; });
}

std::size_t SoundPreviewStream::frameBytes() const
{
    return sampleBytes() * static_cast<std::size_t>(m_channels);
}

std::size_t SoundPreviewStream::read(void *out, std::size_t count)
{
    return readAny(out, count);
}

double SoundPreviewStream::factorFor(int tenths) const
{
    if (isPitchValueShift(tenths))
        return doublePrecisionPitchFactor(tenths / tenthsPerPitchValue);
    return tapeFactorForCents(tenths / 10.0);
}

void SoundPreviewStream::convertInto(double f, std::int64_t first, std::int64_t last, void *out)
{
    const SoundSamples &s = m_sound;
    switch (s.layout) {
    case SampleLayout::Short:
        tapeBlock(f, m_channels, s.frames, first, last, s.shorts.data(), 0, s.bits,
            static_cast<std::int16_t *>(out));
        break;
    case SampleLayout::Int:
        tapeBlock(f, m_channels, s.frames, first, last, s.ints.data(), 0, signedRange(s.bits),
            static_cast<std::int32_t *>(out));
        break;
    case SampleLayout::Double:
        tapeBlock(
            f, m_channels, s.frames, first, last, s.doubles.data(), 0, static_cast<double *>(out));
        break;
    case SampleLayout::Float: {
        // float to double is exact, so this is the converter's arithmetic on the same values.
        const auto [from, to] = tapeSourceSpan(f, s.frames, first, last);
        const auto width = static_cast<std::size_t>(m_channels);
        std::copy(
            s.floats.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * width),
            s.floats.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to) * width),
            m_window.begin());
        tapeBlock(f, m_channels, s.frames, first, last, m_window.data(), from, m_doubles.data());
        const std::size_t count = static_cast<std::size_t>(last - first) * width;
        float *floats = static_cast<float *>(out);
        for (std::size_t k = 0; k < count; ++k)
            floats[k] = static_cast<float>(m_doubles[k]);
        break;
    }
    }
}

void SoundPreviewStream::keepLast(const void *out, std::size_t at)
{
    frameValues(m_sound.layout, out, at, m_channels, m_last);
}

void SoundPreviewStream::convert(
    double f, std::int64_t first, std::int64_t last, void *out, std::size_t at)
{
    auto *bytes = static_cast<std::byte *>(out);
    const std::size_t frameBytes = sampleBytes() * static_cast<std::size_t>(m_channels);
    convertInto(f, first, last, bytes + at * frameBytes);
    keepLast(out, at + static_cast<std::size_t>(last - first) - 1);
}

std::int64_t SoundPreviewStream::stepsToTarget()
{
    std::int64_t steps = 0;
    for (std::size_t c = 0; c < std::size_t(m_channels); ++c) {
        m_from[c] = m_last[c];
        const double distance = std::fabs(m_target[c] - m_last[c]);
        // A NaN distance needs no steps: the comparison is false.
        if (!(distance > 0))
            continue;
        const double needed = std::min(std::ceil(distance / m_largest[c]), double(stepLimit));
        steps = std::max(steps, static_cast<std::int64_t>(needed));
    }
    return steps;
}

std::int64_t SoundPreviewStream::stepsToFrame(double f, std::int64_t i)
{
    // One frame of the layout's widest samples.
    alignas(double) std::byte frame[maximumChannels * sizeof(double)];
    convertInto(f, i, i + 1, frame);
    frameValues(m_sound.layout, frame, 0, m_channels, m_target);
    return stepsToTarget();
}

std::int64_t SoundPreviewStream::stepsToSilence()
{
    m_target.fill(0);
    return stepsToTarget();
}

void SoundPreviewStream::writeStep(std::int64_t k, std::int64_t steps, void *out, std::size_t at)
{
    const std::size_t first = at * static_cast<std::size_t>(m_channels);
    for (std::size_t c = 0; c < std::size_t(m_channels); ++c) {
        double value = 0;
        if (k == steps) {
            // The last step lands on the target itself, which the division may miss by a unit.
            value = m_target[c];
        } else if (isInteger(m_sound.layout)) {
            const auto difference = static_cast<std::int64_t>(m_target[c] - m_from[c]);
            value = m_from[c] + static_cast<double>(floorDiv(difference * k, steps));
        } else {
            value = m_from[c]
                + (m_target[c] - m_from[c]) * static_cast<double>(k) / static_cast<double>(steps);
        }
        m_last[c] = value;
        switch (m_sound.layout) {
        case SampleLayout::Short:
            static_cast<std::int16_t *>(out)[first + c] = static_cast<std::int16_t>(value);
            break;
        case SampleLayout::Int:
            static_cast<std::int32_t *>(out)[first + c] = static_cast<std::int32_t>(value);
            break;
        case SampleLayout::Float:
            static_cast<float *>(out)[first + c] = static_cast<float>(value);
            break;
        case SampleLayout::Double:
            static_cast<double *>(out)[first + c] = value;
            break;
        }
    }
}

} // namespace engine
