// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tape rule written out plainly, one sample at a time: the tests' reference for conversions
// in double precision (masters in any format, and the musical units). Output frame i reads
// x = i / f, b = floor(x), t = x - b, and is, per channel, s[b] * (1 - t) + s[min(b + 1,
// frames - 1)] * t, for interleaved frames of `channels` samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tapeReference {

// The values unrounded, in double.
template <typename Sample>
std::vector<double> values(const std::vector<Sample> &s, int channels, double f)
{
    const std::int64_t frames = static_cast<std::int64_t>(s.size()) / channels;
    const auto n = static_cast<std::int64_t>(std::floor(static_cast<double>(frames) * f));
    std::vector<double> out;
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / f;
        const double b = std::floor(x);
        const double t = x - b;
        const auto b0 = static_cast<std::int64_t>(b);
        const std::int64_t b1 = std::min(b0 + 1, frames - 1);
        for (int c = 0; c < channels; ++c) {
            out.push_back(
                static_cast<double>(s[static_cast<std::size_t>(b0 * channels + c)]) * (1 - t)
                + static_cast<double>(s[static_cast<std::size_t>(b1 * channels + c)]) * t);
        }
    }
    return out;
}

// The values rounded half to even and clamped to [minimum, maximum].
template <typename Out, typename Sample>
std::vector<Out> rounded(
    const std::vector<Sample> &s, int channels, double f, double minimum, double maximum)
{
    std::vector<Out> out;
    for (const double value : values(s, channels, f)) {
        out.push_back(static_cast<Out>(std::clamp(std::nearbyint(value), minimum, maximum)));
    }
    return out;
}

} // namespace tapeReference
