#pragma once

#include "master_reader.h"
#include "result.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

// The pitch value v is in hundredths of an octave; the slider and the converter accept this range.
constexpr int minimumPitch = -150;
constexpr int maximumPitch = 150;

// f = 2^(-v/100), computed in double and held in single precision. v = 100 gives 0.5.
float pitchFactor(int v);

// n = floor(dbufTop * f) as a signed 32-bit count. Fails when it does not fit.
Result<std::int32_t> outputLength(std::int64_t dbufTop, float f);

// The master indices [first, last) that output samples [firstOut, lastOut) read: from
// floor(firstOut / f) to floor((lastOut - 1) / f) + 1. An empty range gives an empty span at
// floor(firstOut / f).
std::pair<std::int64_t, std::int64_t> sourceSpan(
    float f, std::int64_t firstOut, std::int64_t lastOut);

// The conversion kernel: writes output samples [firstOut, lastOut) to out[0..]. `window` holds
// master samples starting at master index windowStart and must cover sourceSpan(f, firstOut,
// lastOut); nothing outside that span is read. Sample i reads dbuf[b] and dbuf[b+1] with x = i / f
// in double, b = floor(x) and t = x - b in single precision, and is s0*(1-t) + s1*t in double,
// rounded half to even. b is kept exact: below 2^24 that is the single-precision b, above it the
// right sample. Runs the fastest kernel the processor has; every kernel gives the same bytes.
void convertBlock(float f, std::int64_t firstOut, std::int64_t lastOut, const std::uint8_t *window,
    std::int64_t windowStart, std::uint8_t *out);

// The same conversion as convertBlock by the plain loop, one sample at a time: the reference that
// the vectorised kernel must match byte for byte. Same inputs and window rule as convertBlock.
void convertBlockScalar(float f, std::int64_t firstOut, std::int64_t lastOut,
    const std::uint8_t *window, std::int64_t windowStart, std::uint8_t *out);

// A conversion kernel, with convertBlock's parameters.
using ConvertKernel = void (*)(float f, std::int64_t firstOut, std::int64_t lastOut,
    const std::uint8_t *window, std::int64_t windowStart, std::uint8_t *out);

struct NamedKernel
{
    const char *name = "";
    ConvertKernel kernel = nullptr;
};

// Every kernel this processor can run, for tests and benchmarks: the plain loop ("scalar") first,
// then the vectorised ones ("avx2", "avx512", "avx512vbmi"). convertBlock runs the last.
std::vector<NamedKernel> availableKernels();

// The name of the kernel convertBlock runs on this processor, as listed by availableKernels().
const char *convertBlockKernelName();

// Patches the output image's two size fields in hbuf: the RIFF size at bytes 4..7 (n + 36 +
// 10*factf) and the data size in the last four bytes (n).
void patchHeader(std::vector<std::uint8_t> &hbuf, std::int32_t n, int factf);

// Converts the master at pitch v: fills obuf with n converted samples and one trailing 0, and
// patches master.hbuf. The output image is then master.hbuf followed by obuf. obuf's previous
// storage is reused when it is large enough. Fails (leaving both unchanged) when n does not fit a
// signed 32-bit integer, when obuf cannot be allocated, or when no master is loaded (empty dbuf).
Result<void> fconv(Master &master, int v, std::vector<std::uint8_t> &obuf);

} // namespace engine
