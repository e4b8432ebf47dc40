// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The measures the keep-length tests and benchmark hold a result to: a tone's frequency from its
// rising zero crossings, a level, the onsets of a click track, and a synthetic vowel with the
// centroid of its spectral envelope. Signals are one value per frame in -1..1. Header-only,
// standard library only.

#include "spectrum.h"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace keepLengthChecks {

// The frequency in Hz of a tone over frames [first, last): the rising zero crossings, placed
// between samples by a straight line, counted against the time between the first and the last.
// 0 when there are fewer than two.
inline double crossingHertz(
    const std::vector<double> &signal, std::size_t first, std::size_t last, int sampleRate)
{
    double firstAt = -1;
    double lastAt = -1;
    int crossings = 0;
    for (std::size_t i = first + 1; i < last && i < signal.size(); ++i) {
        const double a = signal[i - 1];
        const double b = signal[i];
        if (a < 0 && b >= 0) {
            const double at = double(i - 1) + a / (a - b);
            firstAt = crossings == 0 ? at : firstAt;
            lastAt = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * sampleRate / (lastAt - firstAt);
}

// The root mean square of frames [first, last).
inline double rms(const std::vector<double> &signal, std::size_t first, std::size_t last)
{
    double sum = 0;
    for (std::size_t i = first; i < last; ++i)
        sum += signal[i] * signal[i];
    return last > first ? std::sqrt(sum / double(last - first)) : 0;
}

// A click track: a 2 ms burst of a 3 kHz tone under a fast decay at every `spacing` frames from
// frame `spacing / 2` on.
inline std::vector<double> clickTrack(std::size_t frames, std::size_t spacing, int sampleRate)
{
    std::vector<double> signal(frames, 0.0);
    const auto length = static_cast<std::size_t>(sampleRate / 500);
    for (std::size_t start = spacing / 2; start + length < frames; start += spacing)
        for (std::size_t k = 0; k < length; ++k)
            signal[start + k] = 0.8 * std::exp(-double(k) * 5.0 / double(length))
                * std::sin(2 * std::numbers::pi * 3000.0 * double(k) / sampleRate);
    return signal;
}

// The onsets of a click track: the first frame of each run whose magnitude passes `threshold`,
// after at least `quiet` frames below it.
inline std::vector<std::size_t> onsets(
    const std::vector<double> &signal, double threshold, std::size_t quiet)
{
    std::vector<std::size_t> found;
    std::size_t below = quiet;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (std::fabs(signal[i]) >= threshold) {
            if (below >= quiet)
                found.push_back(i);
            below = 0;
        } else {
            ++below;
        }
    }
    return found;
}

// A synthetic vowel: a pulse train at `hertz` (one impulse a period, periods rounded to whole
// frames) through two resonators in series at about 700 and 1200 Hz, 100 Hz wide, scaled to a
// peak of 0.5.
inline std::vector<double> vowel(double hertz, std::size_t frames, int sampleRate)
{
    std::vector<double> signal(frames, 0.0);
    const auto period = static_cast<std::size_t>(std::lround(sampleRate / hertz));
    for (std::size_t i = 0; i < frames; i += period)
        signal[i] = 1.0;
    for (const double centre : { 700.0, 1200.0 }) {
        const double r = std::exp(-std::numbers::pi * 100.0 / sampleRate);
        const double a1 = 2 * r * std::cos(2 * std::numbers::pi * centre / sampleRate);
        const double a2 = -r * r;
        double y1 = 0;
        double y2 = 0;
        for (double &value : signal) {
            const double y = value + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            value = y;
        }
    }
    double peak = 0;
    for (const double value : signal)
        peak = std::max(peak, std::fabs(value));
    for (double &value : signal)
        value *= 0.5 / peak;
    return signal;
}

// The centroid in Hz of the amplitude spectrum between lowHertz and highHertz, over the 2^k
// frames that start at `first` (a power of two that the signal holds).
inline double centroid(const std::vector<double> &signal, std::size_t first, std::size_t length,
    int sampleRate, double lowHertz = 200, double highHertz = 3000)
{
    const std::vector<double> part(signal.begin() + static_cast<std::ptrdiff_t>(first),
        signal.begin() + static_cast<std::ptrdiff_t>(first + length));
    const std::vector<double> bins = spectrum::amplitudes(part);
    const double binHertz = double(sampleRate) / double(length);
    double weighted = 0;
    double total = 0;
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const double hertz = double(k) * binHertz;
        if (hertz < lowHertz || hertz > highHertz)
            continue;
        weighted += hertz * bins[k];
        total += bins[k];
    }
    return total > 0 ? weighted / total : 0;
}

} // namespace keepLengthChecks
