#include "tape_rule.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

    // Interpolates one output frame's worth of every channel; `store` receives channel and value.
    template <typename Sample, typename Store>
    void interpolate(double f, int channels, std::int64_t frames, std::int64_t firstOut,
        std::int64_t lastOut, const Sample *window, std::int64_t windowStart, Store store)
    {
        const std::int64_t lastFrame = frames - 1;
        std::int64_t outIndex = 0;
        for (std::int64_t i = firstOut; i < lastOut; ++i) {
            const double x = static_cast<double>(i) / f;
            const double b = std::floor(x);
            const double t = x - b;
            const auto index = static_cast<std::int64_t>(b);
            const Sample *s0 = window + (index - windowStart) * channels;
            const Sample *s1 = window + (std::min(index + 1, lastFrame) - windowStart) * channels;
            for (int c = 0; c < channels; ++c, ++outIndex) {
                store(outIndex,
                    static_cast<double>(s0[c]) * (1.0 - t) + static_cast<double>(s1[c]) * t);
            }
        }
    }

} // namespace

double tapeFactorForPitch(double v)
{
    return std::exp2(-v / 100.0);
}

double tapeFactorForSemitones(double semitones)
{
    return std::exp2(-semitones / 12.0);
}

double tapeFactorForCents(double cents)
{
    return std::exp2(-cents / 1200.0);
}

double tapeFactorForRatio(double ratio)
{
    return 1.0 / ratio;
}

std::int64_t tapeLength(std::int64_t frames, double f)
{
    return static_cast<std::int64_t>(std::floor(static_cast<double>(frames) * f));
}

std::pair<std::int64_t, std::int64_t> tapeSourceSpan(
    double f, std::int64_t frames, std::int64_t firstOut, std::int64_t lastOut)
{
    const auto first = static_cast<std::int64_t>(std::floor(static_cast<double>(firstOut) / f));
    if (lastOut <= firstOut) {
        return { first, first };
    }
    const auto lastRead =
        static_cast<std::int64_t>(std::floor(static_cast<double>(lastOut - 1) / f)) + 1;
    return { first, std::min(lastRead, frames - 1) + 1 };
}

IntegerRange signedRange(int bits)
{
    const std::int64_t half = std::int64_t(1) << (bits - 1);
    return { static_cast<std::int32_t>(-half), static_cast<std::int32_t>(half - 1) };
}

void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const std::int32_t *window, std::int64_t windowStart, IntegerRange range,
    std::int32_t *out)
{
    const double minimum = range.minimum;
    const double maximum = range.maximum;
    // nearbyint rounds in the default mode, to nearest with ties to even.
    interpolate(f, channels, frames, firstOut, lastOut, window, windowStart,
        [&](std::int64_t k, double value) {
            out[k] = static_cast<std::int32_t>(std::clamp(std::nearbyint(value), minimum, maximum));
        });
}

void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const double *window, std::int64_t windowStart, double *out)
{
    interpolate(f, channels, frames, firstOut, lastOut, window, windowStart,
        [&](std::int64_t k, double value) { out[k] = value; });
}

std::int64_t tapePosition(std::int64_t position, double f, std::int64_t n)
{
    // std::round rounds halves away from zero.
    const double scaled = std::round(static_cast<double>(position) * f);
    return static_cast<std::int64_t>(std::clamp(scaled, 0.0, static_cast<double>(n)));
}

} // namespace engine
