// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A plain spectrum for the tests and benchmarks of the clean mode: a radix-2 FFT over a
// Hann-windowed stretch, scaled so that a sine of amplitude A whose frequency falls on a bin reads
// A in that bin. Header-only, standard library only.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace spectrum {

// The amplitude of each bin 0..N/2 of the N = samples.size() samples (a power of two).
inline std::vector<double> amplitudes(const std::vector<double> &samples)
{
    const std::size_t n = samples.size();
    std::vector<std::complex<double>> x(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(k) / double(n));
        x[k] = samples[k] * hann;
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(x[i], x[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / double(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> even = x[start + k];
                const std::complex<double> odd = x[start + k + length / 2] * w;
                x[start + k] = even + odd;
                x[start + k + length / 2] = even - odd;
                w *= step;
            }
        }
    }
    // The Hann window keeps half of a sine's amplitude in its bin; a real sine splits it between
    // the positive and negative frequency.
    std::vector<double> result(n / 2 + 1);
    for (std::size_t k = 0; k < result.size(); ++k) {
        result[k] = std::abs(x[k]) * 4.0 / double(n);
    }
    return result;
}

// The largest amplitude among bins [first, last).
inline double largest(const std::vector<double> &amplitudes, std::size_t first, std::size_t last)
{
    double most = 0;
    for (std::size_t k = first; k < last && k < amplitudes.size(); ++k) {
        most = std::max(most, amplitudes[k]);
    }
    return most;
}

// An amplitude ratio in decibels.
inline double decibels(double ratio)
{
    return 20 * std::log10(ratio);
}

} // namespace spectrum
