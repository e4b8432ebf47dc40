#include "clean_resampler.h"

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
    return quality == Quality::Clean ? "clean" : "tape";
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
    const double rounded = std::nearbyint(value);
    return static_cast<std::int32_t>(std::clamp(
        rounded, static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
}

engine::Result<void> resampleClean(double f, int channels, std::int64_t n, std::int64_t blockFrames,
    const CleanRead &read, const CleanWrite &write)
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

engine::Result<void> resampleCleanCodes(
    std::span<const std::uint8_t> codes, double f, std::span<std::uint8_t> out)
{
    std::size_t read = 0;
    std::size_t written = 0;
    TpdfDither dither;
    const engine::IntegerRange range { -128, 127 };
    return resampleClean(
        f, 1, static_cast<std::int64_t>(out.size()), 64 * 1024,
        [&](double *frames, std::int64_t count) -> engine::Result<std::int64_t> {
            const std::size_t taken =
                std::min(codes.size() - read, static_cast<std::size_t>(count));
            for (std::size_t k = 0; k < taken; ++k)
                frames[k] = static_cast<double>(codes[read + k]) - 128.0;
            read += taken;
            return static_cast<std::int64_t>(taken);
        },
        [&](const double *frames, std::int64_t count) -> engine::Result<void> {
            for (std::int64_t k = 0; k < count; ++k)
                out[written++] =
                    static_cast<std::uint8_t>(quantised(frames[k], range, &dither) + 128);
            return {};
        });
}

} // namespace helpers
