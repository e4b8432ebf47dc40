// SPDX-License-Identifier: GPL-3.0-or-later
#include "clean_resampler.h"

#include "engine/pitch_converter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <soxr.h>
#include <vector>

namespace helpers {

namespace {

    struct SoxrDeleter
    {
        void operator()(soxr *resampler) const { soxr_delete(resampler); }
    };
    using SoxrPointer = std::unique_ptr<soxr, SoxrDeleter>;

    engine::Error resamplerFailure(const char *reason)
    {
        return engine::Error { std::string("cannot resample: ") + soxr_strerror(reason),
            engine::ErrorKind::Memory };
    }

} // namespace

const char *qualityName(Quality quality)
{
    switch (quality) {
    case Quality::Clean:
        return "clean";
    case Quality::KeepLength:
        return "keep-length";
    case Quality::KeepFormants:
        return "keep-formants";
    case Quality::Tape:
        break;
    }
    return "tape";
}

const char *qualityMark(Quality quality)
{
    switch (quality) {
    case Quality::Clean:
        return "_clean";
    case Quality::KeepLength:
        return "_kl";
    case Quality::KeepFormants:
        return "_klf";
    case Quality::Tape:
        break;
    }
    return "";
}

double TpdfDither::uniform()
{
    // xorshift64*: fast, and plenty for dither; the top 53 bits make a double in [0, 1).
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return static_cast<double>((m_state * 0x2545f4914f6cdd1du) >> 11) * 0x1.0p-53;
}

double TpdfDither::next()
{
    return uniform() - uniform();
}

std::int32_t quantised(double value, engine::IntegerRange range, TpdfDither *dither)
{
    if (dither)
        value += dither->next();
    // A float master's NaN has no integer; it is taken as silence.
    const double rounded = std::isnan(value) ? 0.0 : std::nearbyint(value);
    return static_cast<std::int32_t>(std::clamp(
        rounded, static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
}

double resamplerInput(double value)
{
    if (std::isnan(value))
        return 0.0;
    if (std::isinf(value))
        return value > 0 ? 1.0 : -1.0;
    return std::clamp(value, -largestResamplerInput, largestResamplerInput);
}

void storePreviewSample(
    const engine::SoundSamples *sound, double value, void *out, std::size_t k, TpdfDither &dither)
{
    if (!sound) {
        static_cast<std::uint8_t *>(out)[k] =
            static_cast<std::uint8_t>(quantised(value + 128.0, { 0, 255 }, &dither));
        return;
    }
    const int bits = sound->bits;
    TpdfDither *noise = bits < ditherBelowBits ? &dither : nullptr;
    switch (sound->layout) {
    case engine::SampleLayout::Short: {
        // Rounded at the format's own width, then left-justified again.
        const double scale = std::ldexp(1.0, 16 - bits);
        static_cast<std::int16_t *>(out)[k] = static_cast<std::int16_t>(
            quantised(value / scale, engine::signedRange(bits), noise) * scale);
        break;
    }
    case engine::SampleLayout::Int:
        static_cast<std::int32_t *>(out)[k] = quantised(value, engine::signedRange(bits), noise);
        break;
    case engine::SampleLayout::Float:
        static_cast<float *>(out)[k] = static_cast<float>(value);
        break;
    case engine::SampleLayout::Double:
        static_cast<double *>(out)[k] = value;
        break;
    }
}

engine::Result<void> resampleClean(double f, int channels, const std::int64_t &n,
    std::int64_t blockFrames, const CleanRead &read, const CleanWrite &write)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // Output frame i at master position i / f: an output rate f times the input's.
    SoxrPointer resampler(
        soxr_create(1.0, f, static_cast<unsigned>(channels), &error, &io, &quality, &runtime));
    if (!resampler || error)
        return resamplerFailure(error);

    const auto block = static_cast<std::size_t>(std::max<std::int64_t>(1, blockFrames));
    const auto width = static_cast<std::size_t>(channels);
    std::vector<double> input(block * width);
    std::vector<double> output(block * width);
    std::int64_t written = 0;
    bool ended = false;
    while (written < n) {
        std::size_t inputLeft = 0;
        if (!ended) {
            engine::Result<std::int64_t> got = read(input.data(), static_cast<std::int64_t>(block));
            if (!got)
                return got.error();
            inputLeft = static_cast<std::size_t>(got.value());
            ended = inputLeft == 0;
            std::transform(input.begin(),
                input.begin() + static_cast<std::ptrdiff_t>(inputLeft * width), input.begin(),
                resamplerInput);
        }
        const double *next = input.data();
        std::size_t produced = 0;
        do {
            std::size_t used = 0;
            // No input at all asks the resampler for what it still holds.
            error = soxr_process(resampler.get(), ended ? nullptr : next, inputLeft, &used,
                output.data(), block, &produced);
            if (error)
                return resamplerFailure(error);
            next += used * width;
            inputLeft -= used;
            const std::int64_t count = std::min<std::int64_t>(n - written, std::int64_t(produced));
            if (count > 0) {
                if (engine::Result<void> taken = write(output.data(), count); !taken)
                    return taken;
                written += count;
            }
        } while ((inputLeft > 0 || (ended && produced > 0)) && written < n);
        if (ended && produced == 0)
            break;
    }
    // The resampler may round its length down by a frame: the rest is silence.
    std::fill(output.begin(), output.end(), 0.0);
    while (written < n) {
        const std::int64_t count = std::min<std::int64_t>(n - written, std::int64_t(block));
        if (engine::Result<void> taken = write(output.data(), count); !taken)
            return taken;
        written += count;
    }
    return {};
}

CleanRead CodeStream::reader()
{
    return [this](double *frames, std::int64_t count) -> engine::Result<std::int64_t> {
        const std::size_t taken =
            std::min(m_codes.size() - m_read, static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < taken; ++k)
            frames[k] = static_cast<double>(m_codes[m_read + k]) - 128.0;
        m_read += taken;
        return static_cast<std::int64_t>(taken);
    };
}

CleanWrite CodeStream::writer()
{
    return [this](const double *frames, std::int64_t count) -> engine::Result<void> {
        const engine::IntegerRange range { -128, 127 };
        for (std::int64_t k = 0; k < count; ++k)
            m_out[m_written++] =
                static_cast<std::uint8_t>(quantised(frames[k], range, &m_dither) + 128);
        return {};
    };
}

engine::Result<void> resampleCleanCodes(
    std::span<const std::uint8_t> codes, double f, std::span<std::uint8_t> out)
{
    CodeStream stream(codes, out);
    return resampleClean(
        f, 1, static_cast<std::int64_t>(out.size()), 64 * 1024, stream.reader(), stream.writer());
}

namespace {

    // After the master's end with loop off, this many silent input samples more than the ramp
    // flush what the resampler holds: its delay and the input it buffers, at the slowest speed.
    constexpr std::size_t drainLength = 1024;

} // namespace

std::unique_ptr<CleanPreviewResampler> CleanPreviewResampler::create(
    std::span<const std::uint8_t> codes, int sampleRate)
{
    return make(codes, nullptr, sampleRate);
}

std::unique_ptr<CleanPreviewResampler> CleanPreviewResampler::create(
    const engine::SoundSamples &sound, int sampleRate)
{
    if (sound.channels < 1 || sound.channels > maximumChannels)
        return nullptr;
    return make({}, &sound, sampleRate);
}

std::unique_ptr<CleanPreviewResampler> CleanPreviewResampler::make(
    std::span<const std::uint8_t> codes, const engine::SoundSamples *sound, int sampleRate)
{
    const int channels = sound ? sound->channels : 1;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // A variable-rate resampler is made for its largest input-to-output ratio: 1 / f at the
    // highest pitch, with room for f held in single precision.
    const double largestRatio = 1.001 / engine::doublePrecisionPitchFactor(engine::maximumPitch);
    soxr *resampler = soxr_create(
        largestRatio, 1.0, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (!resampler || error) {
        soxr_delete(resampler);
        return nullptr;
    }
    std::unique_ptr<CleanPreviewResampler> made(
        new CleanPreviewResampler(channels, sampleRate, resampler));
    // Looped silence at both ends of the range, so that libsoxr's buffers reach their largest
    // size now. What it leaves in the resampler is silence, heard as part of the delay.
    made->m_warmingUp = true;
    made->m_frames = chunkLength;
    std::array<double, chunkLength * maximumChannels> scratch {};
    for (const int v : { engine::maximumPitch, engine::minimumPitch }) {
        made->setFactor(engine::singlePrecisionPitchFactor(v), false);
        for (int k = 0; k < 64; ++k)
            made->read(scratch.data(), chunkLength, true);
    }
    // And gliding across it both ways, as a dragged slider does.
    for (int v = engine::minimumPitch; v <= engine::maximumPitch; v += 10) {
        made->setFactor(engine::singlePrecisionPitchFactor(v), true);
        for (int k = 0; k < 8; ++k)
            made->read(scratch.data(), chunkLength, true);
    }
    for (int v = engine::maximumPitch; v >= engine::minimumPitch; v -= 10) {
        made->setFactor(engine::singlePrecisionPitchFactor(v), true);
        for (int k = 0; k < 8; ++k)
            made->read(scratch.data(), chunkLength, true);
    }
    made->m_warmingUp = false;
    made->m_codes = codes;
    made->m_sound = sound;
    made->m_frames =
        sound ? static_cast<std::size_t>(std::max<std::int64_t>(sound->frames, 0)) : codes.size();
    made->m_inputUsed = 0;
    made->m_inputLeft = 0;
    made->restart(0);
    return made;
}

CleanPreviewResampler::CleanPreviewResampler(int channels, int sampleRate, soxr *resampler)
    : m_channels(channels)
    , m_resampler(resampler)
    , m_glideLength(static_cast<std::size_t>(std::max(1, sampleRate * glideMs / 1000)))
    , m_rampLength(static_cast<std::size_t>(std::max(1, sampleRate / 100)))
{
}

CleanPreviewResampler::~CleanPreviewResampler()
{
    soxr_delete(m_resampler);
}

void CleanPreviewResampler::setFactor(double f, bool glide)
{
    // Quiet by design: the ratio lies within the range the resampler was made for.
    soxr_set_io_ratio(m_resampler, 1.0 / f, m_glideLength);
    if (glide)
        return;
    // libsoxr's variable rate moves to the filter stage a ratio needs only while it glides: set
    // at once, a ratio at a stage's edge (2, an octave up) may keep the stage of the ratio before,
    // which lets what lies above the new Nyquist frequency fold back at full level. So the factor
    // a stream starts at is glided to through silence, until the stages have faded across: the
    // resampler holds only silence before the first read, and this is heard as part of its delay.
    runSilence(m_glideLength + settleLength);
}

void CleanPreviewResampler::runSilence(std::size_t frames)
{
    std::size_t given = 0;
    int idle = 0;
    while (given < frames && idle < 3) {
        std::size_t used = 0;
        std::size_t produced = 0;
        if (soxr_process(m_resampler, m_silence.data(), chunkLength, &used, m_output.data(),
                std::min(chunkLength, frames - given), &produced))
            break;
        given += produced;
        idle = produced == 0 && used == 0 ? idle + 1 : 0;
    }
}

void CleanPreviewResampler::restart(std::int64_t from)
{
    m_position = static_cast<std::size_t>(
        std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(m_frames)));
    m_pastEnd = 0;
    m_rampFrom.fill(0);
}

float CleanPreviewResampler::inputSample(std::size_t frame, int c) const
{
    if (m_warmingUp)
        return 0.0f;
    if (!m_sound)
        return static_cast<float>(m_codes[frame]) - 128.0f;
    const std::size_t k =
        frame * static_cast<std::size_t>(m_channels) + static_cast<std::size_t>(c);
    return engine::visitSamples(*m_sound,
        [k](const auto &samples) { return static_cast<float>(resamplerInput(samples[k])); });
}

void CleanPreviewResampler::refill(bool loop)
{
    const auto width = static_cast<std::size_t>(m_channels);
    for (std::size_t k = 0; k < chunkLength; ++k) {
        if (m_position >= m_frames && loop && m_frames > 0 && m_pastEnd == 0)
            m_position = 0;
        if (m_position < m_frames && m_pastEnd == 0) {
            for (int c = 0; c < m_channels; ++c) {
                const float value = inputSample(m_position, c);
                m_input[k * width + std::size_t(c)] = value;
                m_rampFrom[std::size_t(c)] = value;
            }
            ++m_position;
        } else {
            // Down to silence in a straight line, as the tape rule's ramp does.
            ++m_pastEnd;
            for (int c = 0; c < m_channels; ++c) {
                m_input[k * width + std::size_t(c)] = m_pastEnd >= m_rampLength
                    ? 0.0f
                    : m_rampFrom[std::size_t(c)] * static_cast<float>(m_rampLength - m_pastEnd)
                        / static_cast<float>(m_rampLength);
            }
        }
    }
    m_inputUsed = 0;
    m_inputLeft = chunkLength;
}

std::size_t CleanPreviewResampler::read(void *out, std::size_t count, bool loop)
{
    const auto width = static_cast<std::size_t>(m_channels);
    std::size_t written = 0;
    int idle = 0;
    while (written < count && m_pastEnd < m_rampLength + drainLength) {
        const std::size_t wanted = std::min(count - written, chunkLength);
        std::size_t used = 0;
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(m_resampler, m_input.data() + m_inputUsed * width,
            m_inputLeft, &used, m_output.data(), wanted, &produced);
        if (error)
            break;
        m_inputUsed += used;
        m_inputLeft -= used;
        for (std::size_t k = 0; k < produced * width; ++k)
            storePreviewSample(m_sound, double(m_output[k]), out, written * width + k, m_dither);
        written += produced;
        if (produced < wanted && m_inputLeft == 0)
            refill(loop);
        // A resampler that neither takes nor gives has failed; end rather than spin.
        idle = produced == 0 && used == 0 ? idle + 1 : 0;
        if (idle > 2)
            break;
    }
    return written;
}

} // namespace helpers
