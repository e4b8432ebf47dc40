// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The conversion kernels: the arithmetic that turns master samples into output samples, as a plain
// loop and as vectorised versions chosen at run time, and the rule for which master samples a run
// of output samples reads. pitch_converter.h builds the conversion of a whole master on them.

#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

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

} // namespace engine
