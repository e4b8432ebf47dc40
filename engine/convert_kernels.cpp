// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert_kernels.h"

#include <cmath>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TONVARE_HAVE_X86_KERNELS 1
// GCC 12's AVX-512 intrinsics fill unused lanes from deliberately uninitialised variables, which
// its own -Wuninitialized and -Wmaybe-uninitialized then report inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace engine {

namespace {

    // The master index an output sample starts from: b = floor(i / f), with the division in double.
    // b is kept as an exact whole number. Below 2^24 that equals the single-precision b the
    // conversion is defined with; above, a single-precision b would be the wrong sample and could
    // run past the end of the master.
    std::int64_t sampleIndex(float f, std::int64_t i)
    {
        return static_cast<std::int64_t>(
            std::floor(static_cast<double>(i) / static_cast<double>(f)));
    }

    // One output sample. t = x - b is held in single precision; the interpolation is in double and
    // rounds half to even (nearbyint under the default rounding mode).
    inline std::uint8_t convertSample(
        float f, std::int64_t i, const std::uint8_t *window, std::int64_t windowStart)
    {
        const double x = static_cast<double>(i) / static_cast<double>(f);
        const double b = std::floor(x);
        const double t = static_cast<float>(x - b);
        const auto index = static_cast<std::int64_t>(b) - windowStart;
        const double s0 = window[index];
        const double s1 = window[index + 1];
        return static_cast<std::uint8_t>(std::nearbyint(s0 * (1.0 - t) + s1 * t));
    }

#ifdef TONVARE_HAVE_X86_KERNELS

    // The smallest factor for which the shuffling kernels fetch a group's samples with one load:
    // four outputs read within 3 / f + 2 <= 16 bytes of the first one's b (f >= 3/14), sixteen
    // within 15 / f + 2 <= 64 (f >= 15/62), and 0.25 is past both. Below it (v above 200, beyond
    // the slider) they hand the block to the gathering kernel of their width. Written as !(f >= it)
    // at the call sites so that a NaN goes the safe way too.
    constexpr float shuffleFetchMinimumFactor = 0.25f;

    // The vector kernels read whole words or vectors: up to `reach` bytes past an output sample's
    // b, at b - windowStart taken as a signed 32-bit offset. They run up to the output sample this
    // returns and leave the rest to the plain loop: past it, b + reach would leave the samples the
    // block reads, or the offset would not fit.
    std::int64_t gatherSafeEnd(float f, std::int64_t firstOut, std::int64_t lastOut,
        std::int64_t windowStart, std::int64_t reach = 3)
    {
        const std::int64_t lastRead = sampleIndex(f, lastOut - 1) + 1;
        if (lastRead - windowStart > std::numeric_limits<std::int32_t>::max() - reach)
            return firstOut;
        std::int64_t end = lastOut;
        while (end > firstOut && sampleIndex(f, end - 1) + reach > lastRead)
            --end;
        return end;
    }

    // The steps the AVX2 kernels share, eight output samples per step, each computed by exactly the
    // operations of convertSample, in the same order and precision: IEEE division and floor in
    // double, the conversion of x - b to single precision and back, the interpolation without fused
    // multiply-add, and rounding to nearest even. The target is AVX2 alone, without FMA, so the
    // compiler cannot fuse either. `fetch` gives the two samples of each output from b; the kernels
    // differ only in how. The vector steps run up to vectorEnd and the plain loop does the rest.
    template <typename Fetch>
    __attribute__((target("avx2"))) inline void runAvx2(float f, std::int64_t firstOut,
        std::int64_t lastOut, std::int64_t vectorEnd, const std::uint8_t *window,
        std::int64_t windowStart, std::uint8_t *out, Fetch fetch)
    {
        const __m256d factor = _mm256_set1_pd(static_cast<double>(f));
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d eight = _mm256_set1_pd(8.0);

        std::int64_t i = firstOut;
        const __m256d first = _mm256_set1_pd(static_cast<double>(i));
        __m256d index0 = _mm256_add_pd(first, _mm256_setr_pd(0, 1, 2, 3));
        __m256d index1 = _mm256_add_pd(first, _mm256_setr_pd(4, 5, 6, 7));
        for (; i + 8 <= vectorEnd; i += 8) {
            const __m256d x0 = _mm256_div_pd(index0, factor);
            const __m256d x1 = _mm256_div_pd(index1, factor);
            const __m256d b0 = _mm256_floor_pd(x0);
            const __m256d b1 = _mm256_floor_pd(x1);
            const __m256d t0 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_sub_pd(x0, b0)));
            const __m256d t1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_sub_pd(x1, b1)));

            __m256d s00, s10, s01, s11;
            fetch(b0, b1, s00, s10, s01, s11);

            const __m256d value0 =
                _mm256_add_pd(_mm256_mul_pd(s00, _mm256_sub_pd(one, t0)), _mm256_mul_pd(s10, t0));
            const __m256d value1 =
                _mm256_add_pd(_mm256_mul_pd(s01, _mm256_sub_pd(one, t1)), _mm256_mul_pd(s11, t1));
            const __m128i rounded0 = _mm256_cvtpd_epi32(
                _mm256_round_pd(value0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
            const __m128i rounded1 = _mm256_cvtpd_epi32(
                _mm256_round_pd(value1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
            const __m128i words = _mm_packs_epi32(rounded0, rounded1);
            _mm_storel_epi64(
                reinterpret_cast<__m128i *>(out + (i - firstOut)), _mm_packus_epi16(words, words));

            index0 = _mm256_add_pd(index0, eight);
            index1 = _mm256_add_pd(index1, eight);
        }
        for (; i < lastOut; ++i)
            out[i - firstOut] = convertSample(f, i, window, windowStart);
    }

    // Both samples of an output sample come from one 32-bit gather of the 4 bytes from b on.
    __attribute__((target("avx2"))) void convertBlockAvx2Gather(float f, std::int64_t firstOut,
        std::int64_t lastOut, const std::uint8_t *window, std::int64_t windowStart,
        std::uint8_t *out)
    {
        if (firstOut >= lastOut)
            return;
        const __m256d start = _mm256_set1_pd(static_cast<double>(windowStart));
        const __m256i byteMask = _mm256_set1_epi32(0xff);
        const auto *base = reinterpret_cast<const int *>(window);
        const auto fetch = [&](__m256d b0, __m256d b1, __m256d & s00, __m256d & s10, __m256d & s01,
            __m256d & s11) __attribute__((target("avx2")))
        {
            const __m128i offset0 = _mm256_cvttpd_epi32(_mm256_sub_pd(b0, start));
            const __m128i offset1 = _mm256_cvttpd_epi32(_mm256_sub_pd(b1, start));
            const __m256i pairs =
                _mm256_i32gather_epi32(base, _mm256_set_m128i(offset1, offset0), 1);
            const __m256i s0 = _mm256_and_si256(pairs, byteMask);
            const __m256i s1 = _mm256_and_si256(_mm256_srli_epi32(pairs, 8), byteMask);
            s00 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(s0));
            s01 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(s0, 1));
            s10 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(s1));
            s11 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(s1, 1));
        };
        runAvx2(f, firstOut, lastOut, gatherSafeEnd(f, firstOut, lastOut, windowStart), window,
            windowStart, out, fetch);
    }

    // The gathering AVX2 kernel with the gather replaced: the samples of four output samples lie
    // within 16 bytes from the first one's b when 3 / f + 2 <= 16, so each group of four fetches
    // them with one 16-byte load and one byte shuffle. Smaller factors go to the gathering kernel.
    __attribute__((target("avx2"))) void convertBlockAvx2(float f, std::int64_t firstOut,
        std::int64_t lastOut, const std::uint8_t *window, std::int64_t windowStart,
        std::uint8_t *out)
    {
        if (firstOut >= lastOut)
            return;
        if (!(f >= shuffleFetchMinimumFactor)) {
            convertBlockAvx2Gather(f, firstOut, lastOut, window, windowStart, out);
            return;
        }
        const __m128i nextByte = _mm_set1_epi8(1);
        // The two samples of each of four outputs from b: bytes 0..3 are the first samples, bytes
        // 4..7 the second ones, widened to double.
        const auto fetchFour = [&](__m256d b, __m256d & s0, __m256d & s1)
            __attribute__((target("avx2")))
        {
            const double firstB = _mm256_cvtsd_f64(b);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                window + (static_cast<std::int64_t>(firstB) - windowStart)));
            const __m128i offsets = _mm256_cvttpd_epi32(_mm256_sub_pd(b, _mm256_set1_pd(firstB)));
            const __m128i offsetBytes =
                _mm_packus_epi16(_mm_packs_epi32(offsets, offsets), _mm_setzero_si128());
            const __m128i control =
                _mm_unpacklo_epi32(offsetBytes, _mm_add_epi8(offsetBytes, nextByte));
            const __m128i pairs = _mm_shuffle_epi8(bytes, control);
            s0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(pairs));
            s1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(pairs, 4)));
        };
        const auto fetch = [&](__m256d b0, __m256d b1, __m256d & s00, __m256d & s10, __m256d & s01,
            __m256d & s11) __attribute__((target("avx2")))
        {
            fetchFour(b0, s00, s10);
            fetchFour(b1, s01, s11);
        };
        runAvx2(f, firstOut, lastOut, gatherSafeEnd(f, firstOut, lastOut, windowStart, 15), window,
            windowStart, out, fetch);
    }

    // The steps of runAvx2 on sixteen samples at a time, with 512-bit registers.
    template <typename Fetch>
    __attribute__((target("avx512f"))) inline void runAvx512(float f, std::int64_t firstOut,
        std::int64_t lastOut, std::int64_t vectorEnd, const std::uint8_t *window,
        std::int64_t windowStart, std::uint8_t *out, Fetch fetch)
    {
        constexpr int floorMode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
        constexpr int nearestMode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512d factor = _mm512_set1_pd(static_cast<double>(f));
        const __m512d one = _mm512_set1_pd(1.0);
        const __m512d sixteen = _mm512_set1_pd(16.0);

        std::int64_t i = firstOut;
        const __m512d first = _mm512_set1_pd(static_cast<double>(i));
        __m512d index0 = _mm512_add_pd(first, _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
        __m512d index1 = _mm512_add_pd(first, _mm512_setr_pd(8, 9, 10, 11, 12, 13, 14, 15));
        for (; i + 16 <= vectorEnd; i += 16) {
            const __m512d x0 = _mm512_div_pd(index0, factor);
            const __m512d x1 = _mm512_div_pd(index1, factor);
            const __m512d b0 = _mm512_roundscale_pd(x0, floorMode);
            const __m512d b1 = _mm512_roundscale_pd(x1, floorMode);
            const __m512d t0 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_sub_pd(x0, b0)));
            const __m512d t1 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_sub_pd(x1, b1)));

            __m512d s00, s10, s01, s11;
            fetch(b0, b1, s00, s10, s01, s11);

            const __m512d value0 =
                _mm512_add_pd(_mm512_mul_pd(s00, _mm512_sub_pd(one, t0)), _mm512_mul_pd(s10, t0));
            const __m512d value1 =
                _mm512_add_pd(_mm512_mul_pd(s01, _mm512_sub_pd(one, t1)), _mm512_mul_pd(s11, t1));
            const __m256i rounded0 = _mm512_cvtpd_epi32(_mm512_roundscale_pd(value0, nearestMode));
            const __m256i rounded1 = _mm512_cvtpd_epi32(_mm512_roundscale_pd(value1, nearestMode));
            const __m512i rounded =
                _mm512_inserti64x4(_mm512_castsi256_si512(rounded0), rounded1, 1);
            _mm_storeu_si128(
                reinterpret_cast<__m128i *>(out + (i - firstOut)), _mm512_cvtepi32_epi8(rounded));

            index0 = _mm512_add_pd(index0, sixteen);
            index1 = _mm512_add_pd(index1, sixteen);
        }
        for (; i < lastOut; ++i)
            out[i - firstOut] = convertSample(f, i, window, windowStart);
    }

    // The gathering AVX2 kernel's fetch on sixteen samples at a time.
    __attribute__((target("avx512f"))) void convertBlockAvx512(float f, std::int64_t firstOut,
        std::int64_t lastOut, const std::uint8_t *window, std::int64_t windowStart,
        std::uint8_t *out)
    {
        if (firstOut >= lastOut)
            return;
        const __m512d start = _mm512_set1_pd(static_cast<double>(windowStart));
        const __m512i byteMask = _mm512_set1_epi32(0xff);
        const auto fetch = [&](__m512d b0, __m512d b1, __m512d & s00, __m512d & s10, __m512d & s01,
            __m512d & s11) __attribute__((target("avx512f")))
        {
            const __m256i offset0 = _mm512_cvttpd_epi32(_mm512_sub_pd(b0, start));
            const __m256i offset1 = _mm512_cvttpd_epi32(_mm512_sub_pd(b1, start));
            const __m512i offsets = _mm512_inserti64x4(_mm512_castsi256_si512(offset0), offset1, 1);
            const __m512i pairs = _mm512_i32gather_epi32(offsets, window, 1);
            const __m512i s0 = _mm512_and_si512(pairs, byteMask);
            const __m512i s1 = _mm512_and_si512(_mm512_srli_epi32(pairs, 8), byteMask);
            s00 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(s0));
            s01 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(s0, 1));
            s10 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(s1));
            s11 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(s1, 1));
        };
        runAvx512(f, firstOut, lastOut, gatherSafeEnd(f, firstOut, lastOut, windowStart), window,
            windowStart, out, fetch);
    }

    // The AVX-512 kernel with the gather replaced: the samples of sixteen output samples lie within
    // 64 bytes from the first one's b when 15 / f + 2 <= 64, so one 64-byte load and two byte
    // permutes fetch them. Smaller factors go to the gathering kernel. It keeps a loop of its own:
    // its fetch needs more of the processor than runAvx512 may assume, so it could not be inlined
    // there.
    __attribute__((target("avx512f,avx512bw,avx512vbmi"))) void convertBlockAvx512Vbmi(float f,
        std::int64_t firstOut, std::int64_t lastOut, const std::uint8_t *window,
        std::int64_t windowStart, std::uint8_t *out)
    {
        if (firstOut >= lastOut)
            return;
        if (!(f >= shuffleFetchMinimumFactor)) {
            convertBlockAvx512(f, firstOut, lastOut, window, windowStart, out);
            return;
        }
        const std::int64_t vectorEnd = gatherSafeEnd(f, firstOut, lastOut, windowStart, 63);

        constexpr int floorMode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
        constexpr int nearestMode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512d factor = _mm512_set1_pd(static_cast<double>(f));
        const __m512d one = _mm512_set1_pd(1.0);
        const __m512d sixteen = _mm512_set1_pd(16.0);
        const __m128i nextByte = _mm_set1_epi8(1);

        std::int64_t i = firstOut;
        const __m512d first = _mm512_set1_pd(static_cast<double>(i));
        __m512d index0 = _mm512_add_pd(first, _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
        __m512d index1 = _mm512_add_pd(first, _mm512_setr_pd(8, 9, 10, 11, 12, 13, 14, 15));
        for (; i + 16 <= vectorEnd; i += 16) {
            const __m512d x0 = _mm512_div_pd(index0, factor);
            const __m512d x1 = _mm512_div_pd(index1, factor);
            const __m512d b0 = _mm512_roundscale_pd(x0, floorMode);
            const __m512d b1 = _mm512_roundscale_pd(x1, floorMode);
            const __m512d t0 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_sub_pd(x0, b0)));
            const __m512d t1 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_sub_pd(x1, b1)));

            const double firstB = _mm512_cvtsd_f64(b0);
            const __m512i bytes =
                _mm512_loadu_si512(window + (static_cast<std::int64_t>(firstB) - windowStart));
            const __m512d base = _mm512_set1_pd(firstB);
            const __m256i offset0 = _mm512_cvttpd_epi32(_mm512_sub_pd(b0, base));
            const __m256i offset1 = _mm512_cvttpd_epi32(_mm512_sub_pd(b1, base));
            const __m128i offsets = _mm512_cvtepi32_epi8(
                _mm512_inserti64x4(_mm512_castsi256_si512(offset0), offset1, 1));
            const __m128i s0 = _mm512_castsi512_si128(
                _mm512_permutexvar_epi8(_mm512_zextsi128_si512(offsets), bytes));
            const __m128i s1 = _mm512_castsi512_si128(_mm512_permutexvar_epi8(
                _mm512_zextsi128_si512(_mm_add_epi8(offsets, nextByte)), bytes));
            const __m512i s0Words = _mm512_cvtepu8_epi32(s0);
            const __m512i s1Words = _mm512_cvtepu8_epi32(s1);

            const __m512d s00 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(s0Words));
            const __m512d s01 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(s0Words, 1));
            const __m512d s10 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(s1Words));
            const __m512d s11 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(s1Words, 1));

            const __m512d value0 =
                _mm512_add_pd(_mm512_mul_pd(s00, _mm512_sub_pd(one, t0)), _mm512_mul_pd(s10, t0));
            const __m512d value1 =
                _mm512_add_pd(_mm512_mul_pd(s01, _mm512_sub_pd(one, t1)), _mm512_mul_pd(s11, t1));
            const __m256i rounded0 = _mm512_cvtpd_epi32(_mm512_roundscale_pd(value0, nearestMode));
            const __m256i rounded1 = _mm512_cvtpd_epi32(_mm512_roundscale_pd(value1, nearestMode));
            const __m512i rounded =
                _mm512_inserti64x4(_mm512_castsi256_si512(rounded0), rounded1, 1);
            _mm_storeu_si128(
                reinterpret_cast<__m128i *>(out + (i - firstOut)), _mm512_cvtepi32_epi8(rounded));

            index0 = _mm512_add_pd(index0, sixteen);
            index1 = _mm512_add_pd(index1, sixteen);
        }
        for (; i < lastOut; ++i)
            out[i - firstOut] = convertSample(f, i, window, windowStart);
    }

    bool processorHasAvx512Vbmi()
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vbmi");
    }

    bool processorHasAvx512()
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
    }

    bool processorHasAvx2()
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }

#endif

    const std::vector<NamedKernel> &kernels()
    {
        static const std::vector<NamedKernel> list = [] {
            std::vector<NamedKernel> found { { "scalar", convertBlockScalar } };
#ifdef TONVARE_HAVE_X86_KERNELS
            if (processorHasAvx2())
                found.push_back({ "avx2", convertBlockAvx2 });
            if (processorHasAvx512())
                found.push_back({ "avx512", convertBlockAvx512 });
            if (processorHasAvx512Vbmi())
                found.push_back({ "avx512vbmi", convertBlockAvx512Vbmi });
#endif
            return found;
        }();
        return list;
    }

} // namespace

std::pair<std::int64_t, std::int64_t> sourceSpan(
    float f, std::int64_t firstOut, std::int64_t lastOut)
{
    const std::int64_t first = sampleIndex(f, firstOut);
    if (firstOut >= lastOut)
        return { first, first };
    return { first, sampleIndex(f, lastOut - 1) + 2 };
}

void convertBlockScalar(float f, std::int64_t firstOut, std::int64_t lastOut,
    const std::uint8_t *window, std::int64_t windowStart, std::uint8_t *out)
{
    for (std::int64_t i = firstOut; i < lastOut; ++i)
        out[i - firstOut] = convertSample(f, i, window, windowStart);
}

void convertBlock(float f, std::int64_t firstOut, std::int64_t lastOut, const std::uint8_t *window,
    std::int64_t windowStart, std::uint8_t *out)
{
    kernels().back().kernel(f, firstOut, lastOut, window, windowStart, out);
}

std::vector<NamedKernel> availableKernels()
{
    return kernels();
}

const char *convertBlockKernelName()
{
    return kernels().back().name;
}

} // namespace engine
