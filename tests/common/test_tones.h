// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Test sounds whose pitch is known by construction: tones, noise, a drum hit, written as WAV files
// of 8, 16 or 24 bits and any channel count. Values are in -1..1, one per frame. Plain C++, so
// that the analysis, converter and window tests share them.

#include "wav_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace testTones {

using Signal = std::vector<double>;

constexpr double twoPi = 2 * std::numbers::pi;

// A sum of harmonics of `hz`: harmonic k (1 = the fundamental) has amplitude amplitudes[k - 1].
inline Signal harmonics(
    double hz, const std::vector<double> &amplitudes, double seconds, int sampleRate)
{
    Signal signal(static_cast<std::size_t>(seconds * sampleRate));
    for (std::size_t j = 0; j < signal.size(); ++j) {
        double value = 0;
        for (std::size_t k = 0; k < amplitudes.size(); ++k) {
            value += amplitudes[k] * std::sin(twoPi * hz * double(k + 1) * double(j) / sampleRate);
        }
        signal[j] = value;
    }
    return signal;
}

inline Signal sine(double hz, double seconds, int sampleRate, double amplitude = 0.5)
{
    return harmonics(hz, { amplitude }, seconds, sampleRate);
}

// A sawtooth's harmonics 2 to 20 (amplitude 1/k), without its fundamental: the ear, and a good
// detector, still hear the fundamental.
inline Signal sawtoothWithoutFundamental(double hz, double seconds, int sampleRate)
{
    std::vector<double> amplitudes(20);
    for (std::size_t k = 1; k < amplitudes.size(); ++k) {
        amplitudes[k] = 0.25 / double(k + 1);
    }
    return harmonics(hz, amplitudes, seconds, sampleRate);
}

// A tone of `hz` whose pitch swings `depthCents` either way `rateHz` times a second, with three
// harmonics.
inline Signal vibrato(double hz, double depthCents, double rateHz, double seconds, int sampleRate)
{
    Signal signal(static_cast<std::size_t>(seconds * sampleRate));
    double phase = 0;
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        const double now = hz * std::exp2(depthCents / 1200 * std::sin(twoPi * rateHz * t));
        phase += twoPi * now / sampleRate;
        signal[j] = 0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase);
    }
    return signal;
}

// White noise of the given RMS level, the same for the same seed.
inline Signal whiteNoise(double seconds, int sampleRate, double level, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, level);
    Signal signal(static_cast<std::size_t>(seconds * sampleRate));
    for (double &value : signal) {
        value = std::clamp(normal(generator), -1.0, 1.0);
    }
    return signal;
}

// `signal` with white noise `decibels` under its own RMS level added.
inline Signal withNoise(Signal signal, double decibels, int sampleRate)
{
    double power = 0;
    for (const double value : signal) {
        power += value * value;
    }
    const double level = std::sqrt(power / double(signal.size())) * std::pow(10, -decibels / 20);
    const Signal noise = whiteNoise(double(signal.size()) / sampleRate, sampleRate, level, 11);
    for (std::size_t j = 0; j < signal.size(); ++j) {
        signal[j] = std::clamp(signal[j] + noise[j], -1.0, 1.0);
    }
    return signal;
}

// A snare-like hit: a burst of noise over a body whose pitch falls from 220 to 90 Hz, both dying
// away within a quarter of a second, then silence.
inline Signal drumHit(double seconds, int sampleRate)
{
    Signal signal = whiteNoise(seconds, sampleRate, 0.3, 5);
    double phase = 0;
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        phase += twoPi * (90 + 130 * std::exp(-t / 0.03)) / sampleRate;
        signal[j] = (signal[j] * std::exp(-t / 0.04) + 0.6 * std::sin(phase) * std::exp(-t / 0.06));
    }
    return signal;
}

// Fades in over the first `attackSeconds` and dies away exponentially with `decaySeconds`.
inline Signal shaped(Signal signal, double attackSeconds, double decaySeconds, int sampleRate)
{
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        signal[j] *= std::min(1.0, t / attackSeconds) * std::exp(-t / decaySeconds);
    }
    return signal;
}

// A PCM WAV file of `bits` (8, 16 or 24) with `channels` channels, every channel holding `signal`
// (or, with `invertSecond`, the second one holding it upside down).
inline wavBuilder::Bytes pcmWav(
    const Signal &signal, int sampleRate, int bits, int channels, bool invertSecond = false)
{
    wavBuilder::Bytes samples;
    for (const double value : signal) {
        for (int channel = 0; channel < channels; ++channel) {
            const double v = (invertSecond && channel == 1) ? -value : value;
            if (bits == 8) {
                samples.push_back(
                    static_cast<std::uint8_t>(std::clamp(std::lround(128 + 127 * v), 0L, 255L)));
                continue;
            }
            const double scale = bits == 16 ? 32767.0 : 8388607.0;
            const auto code =
                static_cast<std::int32_t>(std::lround(std::clamp(v, -1.0, 1.0) * scale));
            for (int byte = 0; byte < bits / 8; ++byte) {
                samples.push_back(static_cast<std::uint8_t>(code >> (8 * byte)));
            }
        }
    }
    wavBuilder::Format format;
    format.channels = static_cast<std::uint16_t>(channels);
    format.sampleRate = static_cast<std::uint32_t>(sampleRate);
    format.bitsPerSample = static_cast<std::uint16_t>(bits);
    return wavBuilder::canonicalWav(samples, format);
}

} // namespace testTones
