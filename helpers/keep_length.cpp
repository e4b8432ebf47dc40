// SPDX-License-Identifier: GPL-3.0-or-later
#include "keep_length.h"

#include "engine/pitch_converter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <rubberband/RubberBandStretcher.h>

namespace helpers {

namespace {

    using RubberBand::RubberBandStretcher;

    // An 8-bit master's header may name no rate; its windows are then sized for this one.
    constexpr int fallbackSampleRate = 22050;

    RubberBandStretcher::Options optionsFor(
        KeepLengthEngine engine, bool formants, RubberBandStretcher::Options pitchOption)
    {
        return RubberBandStretcher::OptionProcessRealTime
            | RubberBandStretcher::OptionChannelsTogether | pitchOption
            | (engine == KeepLengthEngine::Finer ? RubberBandStretcher::OptionEngineFiner
                                                 : RubberBandStretcher::OptionEngineFaster)
            | (formants ? RubberBandStretcher::OptionFormantPreserved
                        : RubberBandStretcher::OptionFormantShifted);
    }

    // The library works in single precision: NaN would spread through its windows and make the
    // whole result NaN, and a sample far beyond full scale would overflow its squared magnitudes.
    // NaN is silence and an infinity full scale, as in the tape rule; the rest is clipped far
    // beyond any sound.
    constexpr double largestLibraryInput = 1e6;

    float libraryInput(double value)
    {
        return static_cast<float>(
            std::clamp(resamplerInput(value), -largestLibraryInput, largestLibraryInput));
    }

    engine::Error libraryFailure()
    {
        return engine::Error { "cannot change the pitch: Rubber Band could not be made ready",
            engine::ErrorKind::Memory };
    }

} // namespace

// Changes pitch without changing length. n is taken by reference and checked again at every test,
// so a `read` that lowers it partway through shortens the output from then on. A channel count
// below 1 is taken as 1, and a block length below 1 as 1. One interleaved double buffer and two
// planar float buffers of block × channels are set up once and reused for every block.
engine::Result<void> shiftKeepingLength(const KeepLengthSettings &settings, const std::int64_t &n,
    const CleanRead &read, const CleanWrite &write)
{
    const auto channels = static_cast<std::size_t>(std::max(settings.channels, 1));
    const auto block = static_cast<std::size_t>(std::max<std::int64_t>(1, settings.blockFrames));
    std::unique_ptr<RubberBandStretcher> stretcher;
    std::vector<double> interleaved(block * channels);
    std::vector<float> input(block * channels);
    std::vector<float> output(block * channels);
    std::vector<float *> inputChannels(channels);
    std::vector<float *> outputChannels(channels);
    try {
        RubberBandStretcher::setDefaultDebugLevel(0);
        // Only std::bad_alloc is caught here. The rate falls back to 22050 when the settings give
        // 0 or less. The time ratio is 1.0, so only the pitch moves.
        stretcher = std::make_unique<RubberBandStretcher>(
            static_cast<std::size_t>(
                settings.sampleRate > 0 ? settings.sampleRate : fallbackSampleRate),
            channels,
            optionsFor(
                settings.engine, settings.formants, RubberBandStretcher::OptionPitchHighQuality),
            1.0, settings.pitchRatio);
    } catch (const std::bad_alloc &) {
        return libraryFailure();
    }
    // Planar views into the single input and output buffers: channel c starts at c × block. With 2
    // channels and a block of 4096, channel 1 starts at element 4096.
    for (std::size_t c = 0; c < channels; ++c) {
        inputChannels[c] = input.data() + c * block;
        outputChannels[c] = output.data() + c * block;
    }
    // Tells the library the largest block each process call is handed; every call below stays
    // within it.
    stretcher->setMaxProcessSize(block);
    // Turns samples into library units; for example, a fullScale of 128 makes a code offset of 64
    // into 0.5. The drain below multiplies back by fullScale.
    const double toLibrary = 1.0 / settings.fullScale;

    std::int64_t written = 0;
    // The library's start delay: output frames that come before master frame 0.
    auto skip = static_cast<std::int64_t>(stretcher->getStartDelay());
    // Pulls everything the library has ready, in pieces of at most one block. The first `skip`
    // frames are dropped and the rest are written until n is reached. For example, with skip 1000
    // and a piece of 4096, frames 1000..4095 go out as 3096 frames and skip becomes 0. A piece
    // that lies wholly inside the delay writes nothing and goes on to the next.
    const auto drain = [&]() -> engine::Result<void> {
        for (int got = stretcher->available(); got > 0 && written < n;
             got = stretcher->available()) {
            const std::size_t taken =
                stretcher->retrieve(outputChannels.data(), std::min<std::size_t>(got, block));
            std::size_t first = 0;
            if (skip > 0) {
                first = static_cast<std::size_t>(std::min<std::int64_t>(skip, taken));
                skip -= static_cast<std::int64_t>(first);
            }
            const auto count =
                std::min<std::int64_t>(n - written, static_cast<std::int64_t>(taken - first));
            if (count <= 0)
                continue;
            for (std::int64_t i = 0; i < count; ++i)
                for (std::size_t c = 0; c < channels; ++c)
                    interleaved[static_cast<std::size_t>(i) * channels + c] =
                        double(outputChannels[c][first + static_cast<std::size_t>(i)])
                        * settings.fullScale;
            if (engine::Result<void> taken = write(interleaved.data(), count); !taken)
                return taken;
            written += count;
        }
        return {};
    };

    // Silence in front, so that the master's first frame meets the library's windows whole.
    std::fill(input.begin(), input.end(), 0.0f);
    // The start pad is fed in pieces of at most one block and drained after each piece, so output
    // that comes out during the pad already counts against skip.
    for (std::size_t pad = stretcher->getPreferredStartPad(); pad > 0;) {
        const std::size_t length = std::min(pad, block);
        stretcher->process(inputChannels.data(), length, false);
        pad -= length;
        if (engine::Result<void> drained = drain(); !drained)
            return drained;
    }
    bool ended = false;
    // After the master's end the library is fed silence until it has given n frames; more than
    // this much of it means it gives no more, and the rest is silence.
    const std::int64_t silenceLimit = skip + 64 * static_cast<std::int64_t>(block);
    std::int64_t silenceFed = 0;
    while (written < n && silenceFed <= silenceLimit) {
        std::size_t length = 0;
        // Once read gives 0, it is not called again. On that same pass, ended takes the silence
        // branch, so the library is never handed a zero-length block.
        if (!ended) {
            engine::Result<std::int64_t> got = read(interleaved.data(), std::int64_t(block));
            if (!got)
                return got.error();
            length = static_cast<std::size_t>(got.value());
            ended = length == 0;
            for (std::size_t i = 0; i < length; ++i)
                for (std::size_t c = 0; c < channels; ++c)
                    inputChannels[c][i] = libraryInput(interleaved[i * channels + c] * toLibrary);
        }
        if (ended) {
            std::fill(input.begin(), input.end(), 0.0f);
            length = block;
            silenceFed += std::int64_t(block);
        }
        stretcher->process(inputChannels.data(), length, false);
        if (engine::Result<void> drained = drain(); !drained)
            return drained;
    }
    // Reached when n frames are out or the silence limit has passed. Any frames still owed are
    // written as zeros, block by block.
    std::fill(interleaved.begin(), interleaved.end(), 0.0);
    while (written < n) {
        const std::int64_t count = std::min<std::int64_t>(n - written, std::int64_t(block));
        if (engine::Result<void> taken = write(interleaved.data(), count); !taken)
            return taken;
        written += count;
    }
    return {};
}

// A mono run at full scale 128 with the default engine and block length; n is the shorter of the
// two spans, so neither span is overrun.
engine::Result<void> shiftCodesKeepingLength(std::span<const std::uint8_t> codes, double pitchRatio,
    int sampleRate, bool formants, std::span<std::uint8_t> out)
{
    KeepLengthSettings settings;
    settings.pitchRatio = pitchRatio;
    settings.sampleRate = sampleRate;
    settings.fullScale = 128.0;
    settings.formants = formants;
    const auto n = static_cast<std::int64_t>(std::min(out.size(), codes.size()));
    CodeStream stream(codes, out);
    return shiftKeepingLength(settings, n, stream.reader(), stream.writer());
}

// Only an allocation failure during construction is turned into none; anything else thrown leaves
// the call.
std::unique_ptr<KeepLengthPreviewResampler> KeepLengthPreviewResampler::create(
    std::span<const std::uint8_t> codes, int sampleRate, bool formants, KeepLengthEngine engine)
{
    try {
        return std::unique_ptr<KeepLengthPreviewResampler>(
            new KeepLengthPreviewResampler(codes, nullptr, sampleRate, formants, engine));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::unique_ptr<KeepLengthPreviewResampler> KeepLengthPreviewResampler::create(
    const engine::SoundSamples &sound, int sampleRate, bool formants, KeepLengthEngine engine)
{
    // Channel counts outside 1..8 are refused before anything is allocated.
    if (sound.channels < 1 || sound.channels > maximumChannels)
        return nullptr;
    try {
        return std::unique_ptr<KeepLengthPreviewResampler>(
            new KeepLengthPreviewResampler({}, &sound, sampleRate, formants, engine));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// A sound's negative frame count is treated as none. The ramp lasts sampleRate / 100 frames, at
// least 1: 441 frames (10 ms) at 44100 Hz, and 1 when the rate is below 100.
KeepLengthPreviewResampler::KeepLengthPreviewResampler(std::span<const std::uint8_t> codes,
    const engine::SoundSamples *sound, int sampleRate, bool formants, KeepLengthEngine engine)
    : m_codes(codes)
    , m_sound(sound)
    , m_frames(
          sound ? static_cast<std::size_t>(std::max<std::int64_t>(sound->frames, 0)) : codes.size())
    , m_channels(sound ? sound->channels : 1)
    , m_rampLength(static_cast<std::size_t>(std::max(1, sampleRate / 100)))
{
    // Codes use 128; Short uses 32768; Int uses 2^(bits - 1), e.g. 8388608 for 24 bits. Any other
    // layout keeps 1.0.
    if (!sound)
        m_fullScale = 128.0;
    else if (sound->layout == engine::SampleLayout::Short)
        m_fullScale = 32768.0;
    else if (sound->layout == engine::SampleLayout::Int)
        m_fullScale = std::ldexp(1.0, sound->bits - 1);
    const auto width = static_cast<std::size_t>(m_channels);
    RubberBandStretcher::setDefaultDebugLevel(0);
    m_stretcher = std::make_unique<RubberBandStretcher>(
        static_cast<std::size_t>(sampleRate > 0 ? sampleRate : fallbackSampleRate), width,
        optionsFor(engine, formants,
            RubberBandStretcher::OptionPitchHighConsistency
                | RubberBandStretcher::OptionWindowShort));
    m_stretcher->setMaxProcessSize(chunkLength);
    m_input.assign(chunkLength * width, 0.0f);
    m_output.assign(chunkLength * width, 0.0f);
    for (std::size_t c = 0; c < width; ++c) {
        m_inputChannels.push_back(m_input.data() + c * chunkLength);
        m_outputChannels.push_back(m_output.data() + c * chunkLength);
    }
    m_rampFrom.assign(width, 0.0f);
    // Silence through both ends of the pitch range, so that the library's buffers have their
    // largest size before the reader's first call; then back to a fresh start.
    for (const int v : { engine::maximumPitch, engine::minimumPitch }) {
        m_stretcher->setPitchScale(1.0 / engine::doublePrecisionPitchFactor(v));
        // 64 chunks of 256 (16384 frames) at each end of the range. Output is retrieved after
        // every chunk, so the library's output buffer never fills.
        for (int k = 0; k < 64; ++k) {
            m_stretcher->process(m_inputChannels.data(), chunkLength, false);
            for (int got = m_stretcher->available(); got > 0; got = m_stretcher->available())
                m_stretcher->retrieve(
                    m_outputChannels.data(), std::min<std::size_t>(std::size_t(got), chunkLength));
        }
    }
    // Clears what the warm-up left, so the first read starts from the library's start delay with
    // the pitch unchanged.
    m_stretcher->reset();
    m_stretcher->setPitchScale(1.0);
    // Silence allowed after the ramp before a non-looping read gives up: the start delay plus 1024
    // frames.
    m_drainLength = m_stretcher->getStartDelay() + 4 * chunkLength;
}

KeepLengthPreviewResampler::~KeepLengthPreviewResampler() = default;

std::int64_t KeepLengthPreviewResampler::latency() const
{
    return static_cast<std::int64_t>(m_stretcher->getStartDelay());
}

// A factor of 2 gives a pitch scale of 0.5, one octave down. The glide flag is ignored.
void KeepLengthPreviewResampler::setFactor(double f, bool)
{
    m_stretcher->setPitchScale(1.0 / f);
}

// Clamps the position into 0..m_frames and clears the ramp. The library is not reset, so frames it
// already holds still come out first.
void KeepLengthPreviewResampler::restart(std::int64_t from)
{
    m_position = static_cast<std::size_t>(
        std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(m_frames)));
    m_pastEnd = 0;
    std::fill(m_rampFrom.begin(), m_rampFrom.end(), 0.0f);
}

float KeepLengthPreviewResampler::inputSample(std::size_t frame, int c) const
{
    // Codes skip libraryInput. Code 192 gives (192 − 128) / 128 = 0.5.
    if (!m_sound)
        return static_cast<float>((static_cast<double>(m_codes[frame]) - 128.0) / m_fullScale);
    // Samples are interleaved, so channel c of a frame sits at frame × channels + c.
    const std::size_t k =
        frame * static_cast<std::size_t>(m_channels) + static_cast<std::size_t>(c);
    return engine::visitSamples(*m_sound, [&](const auto &samples) {
        return libraryInput(static_cast<double>(samples[k]) / m_fullScale);
    });
}

std::size_t KeepLengthPreviewResampler::feed(bool loop)
{
    // As little as the library asks for, so that a change of pitch is heard soon.
    const std::size_t length =
        std::clamp<std::size_t>(m_stretcher->getSamplesRequired(), 1, chunkLength);
    for (std::size_t k = 0; k < length; ++k) {
        // Wraps only while the ramp has not begun. Once the end has been passed with looping off,
        // turning looping on has no effect until restart().
        if (m_position >= m_frames && loop && m_frames > 0 && m_pastEnd == 0)
            m_position = 0;
        if (m_position < m_frames && m_pastEnd == 0) {
            for (int c = 0; c < m_channels; ++c) {
                const float value = inputSample(m_position, c);
                m_inputChannels[std::size_t(c)][k] = value;
                m_rampFrom[std::size_t(c)] = value;
            }
            ++m_position;
        } else {
            // Down to silence in a straight line, as the tape rule's ramp does.
            ++m_pastEnd;
            for (int c = 0; c < m_channels; ++c) {
                // Falls linearly from the last sample to zero. With a ramp of 441 frames, the
                // first frame past the end is 440/441 of the last value, and frame 441 onward is
                // 0.
                m_inputChannels[std::size_t(c)][k] = m_pastEnd >= m_rampLength
                    ? 0.0f
                    : m_rampFrom[std::size_t(c)] * static_cast<float>(m_rampLength - m_pastEnd)
                        / static_cast<float>(m_rampLength);
            }
        }
    }
    // length is always between 1 and chunkLength, which matches the size set with
    // setMaxProcessSize.
    m_stretcher->process(m_inputChannels.data(), length, false);
    return length;
}

std::size_t KeepLengthPreviewResampler::read(void *out, std::size_t count, bool loop)
{
    const auto width = static_cast<std::size_t>(m_channels);
    std::size_t written = 0;
    // Input handed over since the last output.
    std::size_t fedSilently = 0;
    // Output is taken whenever the library has some; otherwise more input is fed. The result can
    // be less than count: after a non-looping master has been ramped and drained, when a retrieve
    // gives nothing, or when too much input has gone in with no output.
    while (written < count) {
        const int available = m_stretcher->available();
        if (available > 0) {
            const std::size_t taken = m_stretcher->retrieve(m_outputChannels.data(),
                std::min({ std::size_t(available), count - written, chunkLength }));
            for (std::size_t i = 0; i < taken; ++i)
                for (std::size_t c = 0; c < width; ++c)
                    storePreviewSample(m_sound, double(m_outputChannels[c][i]) * m_fullScale, out,
                        (written + i) * width + c, m_dither);
            written += taken;
            if (taken == 0)
                break;
            // Any output clears the count, so the limit only applies to one unbroken stretch of
            // feeding without output.
            fedSilently = 0;
        } else {
            // End of a non-looping play: the ramp is done and a further m_drainLength frames of
            // silence have been fed without output becoming available.
            if (m_pastEnd >= m_rampLength + m_drainLength)
                break;
            fedSilently += feed(loop);
        }
        // A library that takes this much and gives nothing has failed; end rather than spin.
        if (fedSilently > maximumSilentInput)
            break;
    }
    return written;
}

} // namespace helpers
