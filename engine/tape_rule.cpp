// SPDX-License-Identifier: GPL-3.0-or-later
#include "tape_rule.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace engine {

namespace {

    // Adding and subtracting 1.5 * 2^52 leaves no bits below the units, so the sum is rounded to
    // an integer in the default rounding mode: to nearest, ties to even. Exact for |value| < 2^51,
    // far beyond any 32-bit sample. Done inline; std::nearbyint is a library call per sample.
    constexpr double roundingShift = 6755399441055744.0;

    inline double roundHalfToEven(double value)
    {
        return (value + roundingShift) - roundingShift;
    }

    // Interpolates every output frame; `store` receives the output index and the value. `Channels`
    // fixes the channel count at compile time for the common counts (0: use `channels`).
    template <int Channels, typename Sample, typename Store>
    void interpolate(double f, int channels, std::int64_t frames, std::int64_t firstOut,
        std::int64_t lastOut, const Sample *window, std::int64_t windowStart, Store store)
    {
        const int count = Channels > 0 ? Channels : channels;
        const std::int64_t lastFrame = frames - 1;
        std::int64_t outIndex = 0;
        for (std::int64_t i = firstOut; i < lastOut; ++i) {
            const double x = static_cast<double>(i) / f;
            // x is never negative, so truncation is the floor.
            const auto index = static_cast<std::int64_t>(x);
            const double t = x - static_cast<double>(index);
            const Sample *s0 = window + (index - windowStart) * count;
            const Sample *s1 = window + (std::min(index + 1, lastFrame) - windowStart) * count;
            for (int c = 0; c < count; ++c, ++outIndex) {
                store(outIndex,
                    static_cast<double>(s0[c]) * (1.0 - t) + static_cast<double>(s1[c]) * t);
            }
        }
    }

    template <typename Sample, typename Store>
    void interpolateAny(double f, int channels, std::int64_t frames, std::int64_t firstOut,
        std::int64_t lastOut, const Sample *window, std::int64_t windowStart, Store store)
    {
        switch (channels) {
        case 1:
            interpolate<1>(f, 1, frames, firstOut, lastOut, window, windowStart, store);
            break;
        case 2:
            interpolate<2>(f, 2, frames, firstOut, lastOut, window, windowStart, store);
            break;
        default:
            interpolate<0>(f, channels, frames, firstOut, lastOut, window, windowStart, store);
            break;
        }
    }

    // Rounds two interpolated values half to even and clamps them to a range: the two lanes of
    // the plain loop's store.
    struct IntegerLanes
    {
        explicit IntegerLanes(IntegerRange range)
            : minimum(_mm_set1_pd(range.minimum))
            , maximum(_mm_set1_pd(range.maximum))
            , shift(_mm_set1_pd(roundingShift))
        {
        }

        __m128i integers(__m128d value) const
        {
            value = _mm_sub_pd(_mm_add_pd(value, shift), shift);
            return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(value, minimum), maximum));
        }

        __m128d minimum;
        __m128d maximum;
        __m128d shift;
    };

    // Integer mono and stereo, the common cases, two lanes at a time with SSE2 (every x86-64
    // processor has it). The same operations in the same order as interpolate, so the same
    // values: IEEE double arithmetic gives one result whether done one lane or two at a time.
    // Frame indices are taken as 32-bit integers, so the caller keeps x below 2^31.
    void stereoIntegers(double f, std::int64_t frames, std::int64_t firstOut, std::int64_t lastOut,
        const std::int32_t *window, std::int64_t windowStart, IntegerRange range, std::int32_t *out)
    {
        const IntegerLanes lanes(range);
        const __m128d factor = _mm_set1_pd(f);
        const __m128d one = _mm_set1_pd(1.0);
        const std::int64_t lastFrame = frames - 1;
        const auto frame = [&](std::int64_t index, __m128d t, std::int32_t *to) {
            const std::int32_t *s0 = window + (index - windowStart) * 2;
            const std::int32_t *s1 = window + (std::min(index + 1, lastFrame) - windowStart) * 2;
            const __m128d a =
                _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s0)));
            const __m128d b =
                _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s1)));
            const __m128d value = _mm_add_pd(_mm_mul_pd(a, _mm_sub_pd(one, t)), _mm_mul_pd(b, t));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to), lanes.integers(value));
        };
        std::int64_t i = firstOut;
        // The positions of two frames in one division.
        for (; i + 1 < lastOut; i += 2, out += 4) {
            const __m128d x =
                _mm_div_pd(_mm_set_pd(static_cast<double>(i + 1), static_cast<double>(i)), factor);
            const __m128i indices = _mm_cvttpd_epi32(x);
            const __m128d t = _mm_sub_pd(x, _mm_cvtepi32_pd(indices));
            frame(_mm_cvtsi128_si32(indices), _mm_unpacklo_pd(t, t), out);
            frame(_mm_cvtsi128_si32(_mm_srli_si128(indices, 4)), _mm_unpackhi_pd(t, t), out + 2);
        }
        if (i < lastOut) {
            const double x = static_cast<double>(i) / f;
            const auto index = static_cast<std::int64_t>(x);
            frame(index, _mm_set1_pd(x - static_cast<double>(index)), out);
        }
    }

    void monoIntegers(double f, std::int64_t frames, std::int64_t firstOut, std::int64_t lastOut,
        const std::int32_t *window, std::int64_t windowStart, IntegerRange range, std::int32_t *out)
    {
        const IntegerLanes lanes(range);
        const __m128d factor = _mm_set1_pd(f);
        const __m128d one = _mm_set1_pd(1.0);
        const std::int64_t lastFrame = frames - 1;
        std::int64_t i = firstOut;
        for (; i + 1 < lastOut; i += 2, out += 2) {
            const __m128d x =
                _mm_div_pd(_mm_set_pd(static_cast<double>(i + 1), static_cast<double>(i)), factor);
            const __m128i indices = _mm_cvttpd_epi32(x);
            const __m128d t = _mm_sub_pd(x, _mm_cvtepi32_pd(indices));
            const std::int64_t index0 = _mm_cvtsi128_si32(indices);
            const std::int64_t index1 = _mm_cvtsi128_si32(_mm_srli_si128(indices, 4));
            const __m128d a =
                _mm_set_pd(window[index1 - windowStart], window[index0 - windowStart]);
            const __m128d b = _mm_set_pd(window[std::min(index1 + 1, lastFrame) - windowStart],
                window[std::min(index0 + 1, lastFrame) - windowStart]);
            const __m128d value = _mm_add_pd(_mm_mul_pd(a, _mm_sub_pd(one, t)), _mm_mul_pd(b, t));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), lanes.integers(value));
        }
        if (i < lastOut) {
            const double x = static_cast<double>(i) / f;
            const auto index = static_cast<std::int64_t>(x);
            const double t = x - static_cast<double>(index);
            const double value = static_cast<double>(window[index - windowStart]) * (1.0 - t)
                + static_cast<double>(window[std::min(index + 1, lastFrame) - windowStart]) * t;
            *out = static_cast<std::int32_t>(std::clamp(roundHalfToEven(value),
                static_cast<double>(range.minimum), static_cast<double>(range.maximum)));
        }
    }

    // Samples of `bits` bits held left-justified in 16-bit words. Interpolating the words gives
    // the value at the format's width times 2^(16 - bits) exactly, as scaling by a power of two
    // loses nothing; `down` takes it to the format's width for rounding and `up` back.
    struct ShortLayout
    {
        explicit ShortLayout(int bits)
            : down(std::ldexp(1.0, bits - 16))
            , up(std::ldexp(1.0, 16 - bits))
            , range(signedRange(bits))
        {
        }

        std::int16_t word(double value) const
        {
            const double rounded = std::clamp(roundHalfToEven(value * down),
                static_cast<double>(range.minimum), static_cast<double>(range.maximum));
            return static_cast<std::int16_t>(rounded * up);
        }

        double down;
        double up;
        IntegerRange range;
    };

    // Rounds four interpolated words at the layout's width, clamps them and takes them back to
    // the layout: the four lanes of ShortLayout::word.
    struct ShortLanes
    {
        __attribute__((target("avx2"))) explicit ShortLanes(const ShortLayout &layout)
            : down(_mm256_set1_pd(layout.down))
            , up(_mm256_set1_pd(layout.up))
            , minimum(_mm256_set1_pd(layout.range.minimum))
            , maximum(_mm256_set1_pd(layout.range.maximum))
            , shift(_mm256_set1_pd(roundingShift))
        {
        }

        __attribute__((target("avx2"))) __m128i words(__m256d value) const
        {
            value = _mm256_mul_pd(value, down);
            value = _mm256_sub_pd(_mm256_add_pd(value, shift), shift);
            value = _mm256_min_pd(_mm256_max_pd(value, minimum), maximum);
            return _mm256_cvttpd_epi32(_mm256_mul_pd(value, up));
        }

        __m256d down;
        __m256d up;
        __m256d minimum;
        __m256d maximum;
        __m256d shift;
    };

    // The positions of output frames i .. i + 3: x = i / f, its truncation (the floor, as x is
    // never negative) as 32-bit frame indices, and t = x - b.
    struct FourPositions
    {
        __m128i indices;
        __m256d t;
    };

    __attribute__((target("avx2"))) inline FourPositions fourPositions(
        std::int64_t i, __m256d factor)
    {
        const __m256d x = _mm256_div_pd(
            _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i)), _mm256_setr_pd(0, 1, 2, 3)),
            factor);
        const __m128i indices = _mm256_cvttpd_epi32(x);
        return { indices, _mm256_sub_pd(x, _mm256_cvtepi32_pd(indices)) };
    }

    // Runs `step` on output frames i .. i + 3 for i = firstOut, firstOut + 4, ... while all four
    // fit before lastOut and the last of them reads no further than the master's last frame but
    // one, so that every b + 1 is in the window as it is. Returns the first frame not written;
    // the caller finishes the rest, where b + 1 is clamped. Frame indices are 32-bit, so the
    // caller keeps x below 2^31.
    template <int Channels, typename Step>
    __attribute__((target("avx2"))) inline std::int64_t fourAtATime(double f, std::int64_t frames,
        std::int64_t firstOut, std::int64_t lastOut, std::int16_t *out, Step step)
    {
        const __m256d factor = _mm256_set1_pd(f);
        const std::int64_t lastFrame = frames - 1;
        std::int64_t i = firstOut;
        for (; i + 4 <= lastOut; i += 4, out += 4 * Channels) {
            const FourPositions at = fourPositions(i, factor);
            if (_mm_extract_epi32(at.indices, 3) >= lastFrame) {
                break;
            }
            step(at, out);
        }
        return i;
    }

    // 16-bit mono and stereo four output frames at a time, in the same operations as the plain
    // loop lane by lane.
    __attribute__((target("avx2"))) std::int64_t monoShortsAvx2(double f, std::int64_t frames,
        std::int64_t firstOut, std::int64_t lastOut, const std::int16_t *window,
        std::int64_t windowStart, const ShortLayout &layout, std::int16_t *out)
    {
        const ShortLanes lanes(layout);
        const __m256d one = _mm256_set1_pd(1.0);
        // A frame's sample and the next one's, as one 32-bit word.
        const auto pair = [&](int index) {
            std::int32_t word = 0;
            std::memcpy(&word, window + (index - windowStart), sizeof word);
            return word;
        };
        return fourAtATime<1>(
            f, frames, firstOut, lastOut,
            out, [&](const FourPositions &at, std::int16_t *to) __attribute__((target("avx2"))) {
                const __m128i pairs = _mm_setr_epi32(pair(_mm_extract_epi32(at.indices, 0)),
                    pair(_mm_extract_epi32(at.indices, 1)), pair(_mm_extract_epi32(at.indices, 2)),
                    pair(_mm_extract_epi32(at.indices, 3)));
                const __m256d s0 =
                    _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16));
                const __m256d s1 = _mm256_cvtepi32_pd(_mm_srai_epi32(pairs, 16));
                const __m128i words = lanes.words(_mm256_add_pd(
                    _mm256_mul_pd(s0, _mm256_sub_pd(one, at.t)), _mm256_mul_pd(s1, at.t)));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_packs_epi32(words, words));
            });
    }

    __attribute__((target("avx2"))) std::int64_t stereoShortsAvx2(double f, std::int64_t frames,
        std::int64_t firstOut, std::int64_t lastOut, const std::int16_t *window,
        std::int64_t windowStart, const ShortLayout &layout, std::int16_t *out)
    {
        const ShortLanes lanes(layout);
        const __m256d one = _mm256_set1_pd(1.0);
        // A frame and the next one, both channels: four words.
        const auto frames2 = [&](int index) {
            return _mm_loadl_epi64(
                reinterpret_cast<const __m128i *>(window + (index - windowStart) * 2));
        };
        // Two output frames from the neighbours of each ([s0 s1] of the first, then the second),
        // with t in the order t0 t0 t1 t1.
        const auto twoFrames = [&](__m128i first, __m128i second, __m256d t)
            __attribute__((target("avx2")))
        {
            // As 32-bit frames: s0 of the first, s0 of the second, s1 of the first, s1 of the
            // second.
            const __m128i both = _mm_shuffle_epi32(_mm_unpacklo_epi64(first, second), 0xD8);
            const __m256d s0 = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(both));
            const __m256d s1 =
                _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(both, both)));
            return lanes.words(
                _mm256_add_pd(_mm256_mul_pd(s0, _mm256_sub_pd(one, t)), _mm256_mul_pd(s1, t)));
        };
        return fourAtATime<2>(
            f, frames, firstOut, lastOut,
            out, [&](const FourPositions &at, std::int16_t *to) __attribute__((target("avx2"))) {
                const __m128i words01 = twoFrames(frames2(_mm_extract_epi32(at.indices, 0)),
                    frames2(_mm_extract_epi32(at.indices, 1)), _mm256_permute4x64_pd(at.t, 0x50));
                const __m128i words23 = twoFrames(frames2(_mm_extract_epi32(at.indices, 2)),
                    frames2(_mm_extract_epi32(at.indices, 3)), _mm256_permute4x64_pd(at.t, 0xFA));
                _mm_storeu_si128(
                    reinterpret_cast<__m128i *>(to), _mm_packs_epi32(words01, words23));
            });
    }

} // namespace

double doublePrecisionPitchFactor(double v)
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

std::optional<std::int64_t> tapeLength(std::int64_t frames, double f)
{
    const double n = std::floor(static_cast<double>(frames) * f);
    // 2^63, the first value that no 64-bit frame count holds. The negated test also refuses NaN.
    if (!(n >= 0.0 && n < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(n);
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
    // The two-lane kernels take frame indices as 32-bit integers.
    if (lastOut > firstOut && static_cast<double>(lastOut) / f < 2147483000.0) {
        if (channels == 2) {
            stereoIntegers(f, frames, firstOut, lastOut, window, windowStart, range, out);
            return;
        }
        if (channels == 1) {
            monoIntegers(f, frames, firstOut, lastOut, window, windowStart, range, out);
            return;
        }
    }
    const double minimum = range.minimum;
    const double maximum = range.maximum;
    interpolateAny(f, channels, frames, firstOut, lastOut, window, windowStart,
        [&](std::int64_t k, double value) {
            out[k] =
                static_cast<std::int32_t>(std::clamp(roundHalfToEven(value), minimum, maximum));
        });
}

void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const std::int16_t *window, std::int64_t windowStart, int bits,
    std::int16_t *out, bool vectorised)
{
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    const ShortLayout layout(bits);
    if (vectorised && hasAvx2 && (channels == 1 || channels == 2) && lastOut > firstOut
        && static_cast<double>(lastOut) / f < 2147483000.0) {
        const std::int64_t done = channels == 2
            ? stereoShortsAvx2(f, frames, firstOut, lastOut, window, windowStart, layout, out)
            : monoShortsAvx2(f, frames, firstOut, lastOut, window, windowStart, layout, out);
        out += (done - firstOut) * channels;
        firstOut = done;
    }
    interpolateAny(f, channels, frames, firstOut, lastOut, window, windowStart,
        [&](std::int64_t k, double value) { out[k] = layout.word(value); });
}

void tapeBlock(double f, int channels, std::int64_t frames, std::int64_t firstOut,
    std::int64_t lastOut, const double *window, std::int64_t windowStart, double *out)
{
    interpolateAny(f, channels, frames, firstOut, lastOut, window, windowStart,
        [&](std::int64_t k, double value) { out[k] = value; });
}

std::int64_t tapePosition(std::int64_t position, double f, std::int64_t n)
{
    // std::round rounds halves away from zero.
    const double scaled = std::round(static_cast<double>(position) * f);
    return static_cast<std::int64_t>(std::clamp(scaled, 0.0, static_cast<double>(n)));
}

} // namespace engine
