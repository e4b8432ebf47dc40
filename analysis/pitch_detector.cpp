// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitch_detector.h"

#include "convert/sound_formats.h"
#include "engine/input_file.h"
#include "engine/master_check.h"
#include "engine/master_reader.h"

#include <algorithm>
#include <aubio/aubio.h>
#include <cmath>
#include <dlfcn.h>
#include <memory>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

namespace analysis {

namespace {

    // The lowest and highest fundamentals looked for: below the lowest note of a piano's bass
    // strings to above its top C.
    constexpr double lowestHz = 25.0;
    constexpr double highestHz = 4500.0;
    // Frames quieter than this under the loudest are the silent tail (or the silence before).
    constexpr double gateDecibels = 30.0;
    // The attack lasts at least this long after the onset, and at most the longer one.
    constexpr double shortestAttackSeconds = 0.04;
    constexpr double longestAttackSeconds = 0.3;
    // A frame whose aubio confidence is lower holds no pitch.
    constexpr double voicedFrameConfidence = 0.6;
    // Frames within this many cents of the median agree with it.
    constexpr double agreementCents = 35.0;
    // At most this many frames are analysed, spread evenly over the stable part, and of those
    // that agree, at most checkedFrames have their octave and fine period measured.
    constexpr std::size_t maximumFrames = 48;
    constexpr std::size_t checkedFrames = 24;
    // The normalised difference of a periodic sound with itself one period later is near 0, and
    // near 1 for an unrelated signal. A half period that repeats this well is the real period, as
    // is one that repeats nearly as well as the whole (its odd harmonics are under a tenth of the
    // sound's energy).
    constexpr double periodicDifference = 0.15;
    constexpr double nearlyPeriodicDifference = 0.2;
    // A pitch whose odd multiples (itself, three times, five times...) hold less than this share
    // of the energy at all its multiples has no evidence of its own: the sound is the octave up,
    // heard through its strong odd harmonics (a muted trumpet, a hollow flute-like tone). The
    // waveform may still repeat better after two periods than after one (a tremolo, a drifting
    // loop), which is how the octave down gets chosen without this check. The other way, a
    // pitch whose half passes this test is the upper half of a lower note (a bass whose second
    // harmonic is the strongest): the octave is the lowest one with evidence of its own, judged
    // by one rule, so that it does not change with a small shift of the sound.
    constexpr double lowestOddShare = 0.1;
    // A spectral peak at most this far under the strongest is a strong partial, and no note is
    // named more than an octave (and a semitone, for a partial measured on a few periods) below
    // the lowest one: a sound with nothing at or near its fundamental, a bell's inharmonic
    // partials for one, has a period only by coincidence of far-apart partials.
    constexpr double strongPartialDecibels = 25.0;
    constexpr double lowestPartialCents = 1300.0;

    // aubio is loaded when a pitch is first asked for, not when the program starts: the library
    // brings in some 120 others (its ffmpeg, JACK and codec readers, none of which is used here),
    // which would cost every start of the converter and the window about 80 ms and 25 MiB.
    struct Aubio
    {
        decltype(&new_aubio_pitch) newPitch = nullptr;
        decltype(&del_aubio_pitch) deletePitch = nullptr;
        decltype(&aubio_pitch_set_unit) setUnit = nullptr;
        decltype(&aubio_pitch_set_silence) setSilence = nullptr;
        decltype(&aubio_pitch_do) pitchDo = nullptr;
        decltype(&aubio_pitch_get_confidence) confidence = nullptr;
        decltype(&new_aubio_fft) newFft = nullptr;
        decltype(&del_aubio_fft) deleteFft = nullptr;
        decltype(&aubio_fft_do_complex) fftDoComplex = nullptr;
        // Why the library or one of its functions could not be had; empty when all are there.
        std::string failure;
    };

    const Aubio &aubio()
    {
        static const Aubio loaded = [] {
            Aubio functions;
            // Kept loaded for the rest of the run.
            void *library = dlopen(aubioLibraryName, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) {
                const char *reason = dlerror();
                functions.failure = reason != nullptr ? reason : aubioLibraryName;
                return functions;
            }
            const auto find = [&](auto &function, const char *name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                    dlsym(library, name));
                if (function == nullptr && functions.failure.empty()) {
                    functions.failure = std::string(aubioLibraryName) + " has no " + name;
                }
            };
            find(functions.newPitch, "new_aubio_pitch");
            find(functions.deletePitch, "del_aubio_pitch");
            find(functions.setUnit, "aubio_pitch_set_unit");
            find(functions.setSilence, "aubio_pitch_set_silence");
            find(functions.pitchDo, "aubio_pitch_do");
            find(functions.confidence, "aubio_pitch_get_confidence");
            find(functions.newFft, "new_aubio_fft");
            find(functions.deleteFft, "del_aubio_fft");
            find(functions.fftDoComplex, "aubio_fft_do_complex");
            return functions;
        }();
        return loaded;
    }

    struct PitchDeleter
    {
        void operator()(aubio_pitch_t *pitch) const { aubio().deletePitch(pitch); }
    };

    struct FftDeleter
    {
        void operator()(aubio_fft_t *fft) const { aubio().deleteFft(fft); }
    };

    double decibelsToLevel(double decibels)
    {
        return std::pow(10.0, decibels / 20.0);
    }

    // The analysis frame: about 85 ms, a power of two, so that two periods of the lowest
    // fundamental fit in it.
    std::size_t frameLength(int sampleRate)
    {
        std::size_t length = 256;
        while (static_cast<double>(length) < 0.085 * sampleRate) {
            length *= 2;
        }
        return length;
    }

    // The normalised squared difference of x[start..start+width) and the same stretch `lag` samples
    // later: 0 when the sound repeats exactly after `lag`, about 1 when the two are unrelated.
    double normalisedDifference(
        const float *x, std::size_t start, std::size_t width, std::size_t lag)
    {
        double difference = 0;
        double energy = 0;
        for (std::size_t j = start; j < start + width; ++j) {
            const double a = x[j];
            const double b = x[j + lag];
            difference += (a - b) * (a - b);
            energy += a * a + b * b;
        }
        return energy > 0 ? difference / energy : 1.0;
    }

    // The fractional lag near `lag` where the difference is least, by a parabola through the
    // least integer lag and its neighbours; `reach` integer lags are tried either side. Gives a
    // negative lag when the stretch does not fit in `count` samples.
    double finestLag(const float *x, std::size_t count, std::size_t start, std::size_t width,
        double lag, std::size_t reach, double *difference)
    {
        const auto centre = static_cast<std::size_t>(std::lround(lag));
        if (centre < reach + 2 || start + width + centre + reach + 1 > count) {
            return -1;
        }
        std::size_t best = centre;
        double bestDifference = 2;
        for (std::size_t k = centre - reach; k <= centre + reach; ++k) {
            const double d = normalisedDifference(x, start, width, k);
            if (d < bestDifference) {
                bestDifference = d;
                best = k;
            }
        }
        const double before = normalisedDifference(x, start, width, best - 1);
        const double after = normalisedDifference(x, start, width, best + 1);
        const double curvature = before - 2 * bestDifference + after;
        double offset = curvature > 0 ? 0.5 * (before - after) / curvature : 0;
        offset = std::clamp(offset, -0.5, 0.5);
        if (difference) {
            *difference = bestDifference;
        }
        return static_cast<double>(best) + offset;
    }

    struct Frame
    {
        std::size_t start = 0;
        double level = 0;
        double hz = 0;
        double confidence = 0;
    };

    double weightedMedian(std::vector<std::pair<double, double>> valuesAndWeights)
    {
        std::sort(valuesAndWeights.begin(), valuesAndWeights.end());
        double total = 0;
        for (const auto &entry : valuesAndWeights) {
            total += entry.second;
        }
        double running = 0;
        for (const auto &entry : valuesAndWeights) {
            running += entry.second;
            if (running >= total / 2) {
                return entry.first;
            }
        }
        return valuesAndWeights.empty() ? 0 : valuesAndWeights.back().first;
    }

    // The power spectrum of a sound: the Hann-windowed frames of `length` samples starting at
    // `starts`, zero-padded to spectrumPadding times their length, their powers added up, one
    // value per bin of binHz. A partial spreads over resolutionHz either side of its frequency.
    constexpr std::size_t spectrumPadding = 4;
    struct Spectrum
    {
        std::vector<double> power;
        double binHz = 0;
        double resolutionHz = 0;
    };

    Spectrum spectrumOf(const float *samples, const std::vector<std::size_t> &starts,
        std::size_t length, int sampleRate)
    {
        Spectrum spectrum;
        const std::size_t size = length * spectrumPadding;
        std::unique_ptr<aubio_fft_t, FftDeleter> fft(aubio().newFft(static_cast<uint_t>(size)));
        if (!fft) {
            return spectrum;
        }
        std::vector<float> windowed(size, 0.0f);
        std::vector<float> complex(size);
        fvec_t in { static_cast<uint_t>(size), windowed.data() };
        fvec_t out { static_cast<uint_t>(size), complex.data() };
        spectrum.power.assign(size / 2 + 1, 0.0);
        spectrum.binHz = double(sampleRate) / double(size);
        spectrum.resolutionHz = double(sampleRate) / double(length);
        std::vector<float> hann(length);
        for (std::size_t j = 0; j < length; ++j) {
            hann[j] =
                float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(j) / double(length)));
        }
        for (const std::size_t start : starts) {
            for (std::size_t j = 0; j < length; ++j) {
                windowed[j] = samples[start + j] * hann[j];
            }
            aubio().fftDoComplex(fft.get(), &in, &out);
            // aubio's packing: the real parts of bins 0 to size / 2, then the imaginary parts of
            // bins size / 2 - 1 down to 1.
            spectrum.power[0] += double(complex[0]) * complex[0];
            for (std::size_t k = 1; k < size / 2; ++k) {
                spectrum.power[k] +=
                    double(complex[k]) * complex[k] + double(complex[size - k]) * complex[size - k];
            }
            spectrum.power[size / 2] += double(complex[size / 2]) * complex[size / 2];
        }
        return spectrum;
    }

    // The power within resolutionHz of `hz`.
    double powerNear(const Spectrum &spectrum, double hz)
    {
        const auto first =
            static_cast<std::ptrdiff_t>(std::ceil((hz - spectrum.resolutionHz) / spectrum.binHz));
        const auto last =
            static_cast<std::ptrdiff_t>(std::floor((hz + spectrum.resolutionHz) / spectrum.binHz));
        double sum = 0;
        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(1, first);
             k <= last && k < std::ptrdiff_t(spectrum.power.size()); ++k) {
            sum += spectrum.power[std::size_t(k)];
        }
        return sum;
    }

    // The share of the power at the first 40 multiples of `hz` below `topHz` that lies at the
    // odd ones; 1 when there is none.
    double oddShare(const Spectrum &spectrum, double hz, double topHz)
    {
        double odd = 0;
        double all = 0;
        for (int k = 1; k <= 40 && k * hz <= topHz; ++k) {
            const double power = powerNear(spectrum, k * hz);
            all += power;
            odd += k % 2 == 1 ? power : 0;
        }
        return all > 0 ? odd / all : 1.0;
    }

    // The frequency of the lowest spectral peak within strongPartialDecibels of the strongest,
    // above `lowestPeakHz`, by a parabola through its bin and their neighbours; 0 for none.
    double lowestStrongPartial(const Spectrum &spectrum, double lowestPeakHz)
    {
        const std::vector<double> &power = spectrum.power;
        const auto first = std::max<std::size_t>(2, std::size_t(lowestPeakHz / spectrum.binHz));
        const auto isPeak = [&](std::size_t k) {
            return power[k] > 0 && power[k] >= power[k - 1] && power[k] > power[k + 1];
        };
        double strongest = 0;
        for (std::size_t k = first; k + 1 < power.size(); ++k) {
            if (isPeak(k)) {
                strongest = std::max(strongest, power[k]);
            }
        }
        const double floor = strongest * std::pow(10.0, -strongPartialDecibels / 10.0);
        for (std::size_t k = first; k + 1 < power.size(); ++k) {
            if (isPeak(k) && power[k] >= floor) {
                const double before = std::log(power[k - 1] + 1e-30);
                const double here = std::log(power[k]);
                const double after = std::log(power[k + 1] + 1e-30);
                const double curvature = before - 2 * here + after;
                const double offset =
                    curvature < 0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0;
                return (double(k) + offset) * spectrum.binHz;
            }
        }
        return 0;
    }

    double centsOf(double hz)
    {
        return 1200.0 * std::log2(hz / lowestHz);
    }

    // A sample as the analysis takes it: within full scale, NaN as silence. A float file's stray
    // 3e24 or infinity would otherwise swamp the levels and overflow aubio's sums.
    float analysedSample(float value)
    {
        return std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
    }

} // namespace

PitchEstimate detectPitch(
    const float *samples, std::size_t count, int sampleRate, std::stop_token stop)
{
    PitchEstimate none;
    if (sampleRate < 4000 || sampleRate > highestAnalysedRate || samples == nullptr) {
        return none;
    }
    const std::size_t length = frameLength(sampleRate);
    if (count < length && static_cast<double>(count) < 2.0 * sampleRate / lowestHz / 2.0) {
        return none;
    }
    // A sound shorter than a frame is analysed padded with silence.
    std::vector<float> analysed(std::max(count, length), 0.0f);
    std::transform(samples, samples + count, analysed.begin(), analysedSample);
    samples = analysed.data();
    count = analysed.size();

    // The level of every frame, a quarter frame apart.
    const std::size_t step = length / 4;
    const std::size_t frameCount = (count - length) / step + 1;
    std::vector<double> squares(count + 1, 0.0);
    for (std::size_t j = 0; j < count; ++j) {
        squares[j + 1] = squares[j] + double(samples[j]) * double(samples[j]);
    }
    std::vector<double> levels(frameCount);
    double loudest = 0;
    std::size_t loudestFrame = 0;
    for (std::size_t k = 0; k < frameCount; ++k) {
        const std::size_t start = k * step;
        levels[k] = std::sqrt((squares[start + length] - squares[start]) / double(length));
        if (levels[k] > loudest) {
            loudest = levels[k];
            loudestFrame = k;
        }
    }
    // Silence, or a level no recording has above its noise.
    if (loudest < decibelsToLevel(-90.0)) {
        return none;
    }
    const double gate = loudest * decibelsToLevel(-gateDecibels);
    std::size_t onset = 0;
    while (levels[onset] < gate) {
        ++onset;
    }
    const double attackSamples = std::clamp(double(loudestFrame - onset) * double(step),
        shortestAttackSeconds * sampleRate, longestAttackSeconds * sampleRate);
    const double attackEnd = double(onset * step) + attackSamples;

    std::vector<std::size_t> stable;
    for (std::size_t k = 0; k < frameCount; ++k) {
        if (double(k * step) >= attackEnd && levels[k] >= gate) {
            stable.push_back(k);
        }
    }
    // A sound that is all attack: take every frame above the gate.
    if (stable.size() < 3) {
        stable.clear();
        for (std::size_t k = onset; k < frameCount; ++k) {
            if (levels[k] >= gate) {
                stable.push_back(k);
            }
        }
    }

    if (!aubio().failure.empty()) {
        return none;
    }
    std::unique_ptr<aubio_pitch_t, PitchDeleter> detector(aubio().newPitch("yinfast",
        static_cast<uint_t>(length), static_cast<uint_t>(length), static_cast<uint_t>(sampleRate)));
    if (!detector) {
        return none;
    }
    aubio().setUnit(detector.get(), "Hz");
    aubio().setSilence(detector.get(), -120.0f);
    std::vector<float> input(length);
    fvec_t in { static_cast<uint_t>(length), input.data() };
    float result = 0;
    fvec_t out { 1, &result };

    const std::size_t used = std::min(stable.size(), maximumFrames);
    std::vector<Frame> frames;
    frames.reserve(used);
    for (std::size_t i = 0; i < used; ++i) {
        if (stop.stop_requested()) {
            return none;
        }
        const std::size_t k = stable[i * stable.size() / used];
        Frame frame;
        frame.start = k * step;
        frame.level = levels[k];
        std::copy(samples + frame.start, samples + frame.start + length, input.begin());
        aubio().pitchDo(detector.get(), &in, &out);
        frame.hz = result;
        frame.confidence = aubio().confidence(detector.get());
        frames.push_back(frame);
    }

    // The confidence-weighted median of the voiced frames, and how much of the sound agrees.
    std::vector<std::pair<double, double>> voiced;
    double totalLevel = 0;
    for (const Frame &frame : frames) {
        totalLevel += frame.level;
        if (frame.confidence >= voicedFrameConfidence && frame.hz >= lowestHz
            && frame.hz <= highestHz) {
            voiced.emplace_back(centsOf(frame.hz), frame.confidence * frame.level);
        }
    }
    if (voiced.size() < 2 || totalLevel <= 0) {
        return none;
    }
    const double median = weightedMedian(voiced);
    // A frame an octave from the median agrees too: YIN often takes a strong second harmonic for
    // the fundamental (or the reverse) in some frames of a note and not in others, and whether it
    // does changes with a shift of a few cents. The octave is judged afterwards, on the waveform
    // and the spectrum of all the agreeing frames.
    const auto agrees = [&](const Frame &frame) {
        if (frame.confidence < voicedFrameConfidence || frame.hz < lowestHz) {
            return false;
        }
        const double apart = centsOf(frame.hz) - median;
        return std::abs(apart - 1200.0 * std::round(apart / 1200.0)) <= agreementCents
            && std::abs(apart) <= 1200.0 + agreementCents;
    };
    double agreeingLevel = 0;
    double agreeingConfidence = 0;
    std::vector<const Frame *> agreeing;
    for (const Frame &frame : frames) {
        if (agrees(frame)) {
            agreeingLevel += frame.level;
            agreeingConfidence += frame.confidence * frame.level;
            agreeing.push_back(&frame);
        }
    }
    if (agreeing.size() < 2) {
        return none;
    }
    // aubio's confidence of a frame may stray a little past 1.
    const double confidence =
        std::clamp((agreeingLevel / totalLevel) * (agreeingConfidence / agreeingLevel), 0.0, 1.0);
    none.confidence = confidence;
    if (confidence < clearPitchConfidence) {
        return none;
    }

    // The octave, judged on the waveform: a period whose half repeats as well is an octave too low,
    // and one that repeats badly while its double repeats well is an octave too high.
    double period = sampleRate / (lowestHz * std::exp2(median / 1200.0));
    const std::size_t width = length / 2;
    std::vector<const Frame *> checked;
    for (std::size_t i = 0; i < std::min(agreeing.size(), checkedFrames); ++i) {
        checked.push_back(agreeing[i * agreeing.size() / std::min(agreeing.size(), checkedFrames)]);
    }
    const auto medianDifference = [&](double lag) {
        std::vector<double> differences;
        for (const Frame *frame : checked) {
            double difference = 1;
            if (finestLag(samples, count, frame->start, width, lag, 1, &difference) > 0) {
                differences.push_back(difference);
            }
        }
        if (differences.empty()) {
            return 1.0;
        }
        std::nth_element(
            differences.begin(), differences.begin() + differences.size() / 2, differences.end());
        return differences[differences.size() / 2];
    };
    // At most two octaves, both the same way: a half period that repeats well after a doubling
    // is the period just left.
    int moved = 0;
    for (int turn = 0; turn < 2; ++turn) {
        const double here = medianDifference(period);
        if (moved <= 0 && sampleRate / (period / 2) <= highestHz) {
            const double half = medianDifference(period / 2);
            if (half <= periodicDifference
                || (half <= nearlyPeriodicDifference && half <= here + 0.05)) {
                period /= 2;
                moved = -1;
                continue;
            }
        }
        // A period that repeats badly while its double repeats well is half the real one. A
        // period that repeats well is kept even when its double repeats better still: two cycles
        // that differ a little are heard at the pitch of one.
        if (moved >= 0 && here > 0.35 && sampleRate / (period * 2) >= lowestHz) {
            const double twice = medianDifference(period * 2);
            if (twice < 0.5 * here) {
                period *= 2;
                moved = 1;
                continue;
            }
        }
        break;
    }

    // The fine period: the lag of as many whole periods as fit in half a frame, measured on each
    // agreeing frame. The count grows by fours, so that each guess lies well within a period of
    // the lag it finds; the mean of the frames that agree with the rest.
    const double mostPeriods = std::max(1.0, std::floor((length / 2.0) / period));
    std::vector<double> fine;
    for (const Frame *frame : checked) {
        double framePeriod = period;
        bool found = true;
        for (double periods = 1;; periods = std::min(mostPeriods, periods * 4)) {
            // The first guess may be off by the agreement; each later one by four times the
            // error of a parabola's vertex, well under two samples.
            const std::size_t reach =
                periods == 1 ? std::size_t(framePeriod * agreementCents / 1200.0) + 1 : 2;
            const double lag = finestLag(
                samples, count, frame->start, width, periods * framePeriod, reach, nullptr);
            if (lag <= 0) {
                found = false;
                break;
            }
            framePeriod = lag / periods;
            if (periods == mostPeriods) {
                break;
            }
        }
        if (found) {
            fine.push_back(framePeriod);
        }
    }
    if (!fine.empty()) {
        std::vector<double> sorted = fine;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double middle = sorted[sorted.size() / 2];
        double sum = 0;
        int n = 0;
        for (const double value : fine) {
            if (std::abs(1200.0 * std::log2(value / middle)) <= agreementCents) {
                sum += value;
                ++n;
            }
        }
        // The fine period must confirm the octave's choice: a lag that wandered to another
        // multiple of the period measures nothing.
        const double moved = 1200.0 * std::log2((sum / n) / period);
        if (std::abs(moved) > agreementCents) {
            return none;
        }
        period = sum / n;
    }
    double hz = sampleRate / period;

    // The octave and the partials, judged on the spectrum of the frames measured.
    std::vector<std::size_t> starts;
    for (const Frame *frame : checked) {
        starts.push_back(frame->start);
    }
    const Spectrum spectrum = spectrumOf(samples, starts, length, sampleRate);
    if (spectrum.power.empty()) {
        return none;
    }
    const double topHz = 0.45 * sampleRate;
    int spectralMoves = 0;
    for (; spectralMoves < 2 && 2 * hz <= highestHz; ++spectralMoves) {
        if (oddShare(spectrum, hz, topHz) >= lowestOddShare) {
            break;
        }
        hz *= 2;
    }
    for (int turn = 0; spectralMoves == 0 && turn < 2 && hz / 2 >= lowestHz; ++turn) {
        if (oddShare(spectrum, hz / 2, topHz) < lowestOddShare) {
            break;
        }
        hz /= 2;
    }
    const double lowestPartial = lowestStrongPartial(spectrum, lowestHz);
    if (lowestPartial > 0 && 1200.0 * std::log2(lowestPartial / hz) > lowestPartialCents) {
        none.confidence = confidence * 2 * hz / lowestPartial;
        return none;
    }
    if (hz < lowestHz || hz > highestHz) {
        return none;
    }
    return PitchEstimate { true, hz, confidence };
}

engine::Result<PitchEstimate> detectFilePitch(const std::string &path, std::stop_token stop)
{
    if (const std::string &failure = aubio().failure; !failure.empty()) {
        return engine::Error { "cannot analyse the pitch of " + engine::quoted(path)
                + ": the analysis library cannot be loaded (" + failure + ")",
            engine::ErrorKind::Other, path };
    }
    auto sound = convert::readMonoMix(path, analysedSeconds);
    if (sound) {
        const convert::MonoSound &mono = sound.value();
        return detectPitch(mono.samples.data(), mono.samples.size(), mono.sampleRate, stop);
    }
    // An 8-bit mono WAV file with a header only the header rule reads (a sample rate of 0, for
    // one): the window loads it, so it gets an answer too.
    if (!engine::checkMaster(path)) {
        return sound.error();
    }
    auto header = engine::readMasterHeader(path);
    if (!header) {
        return header.error();
    }
    if (header.value().size <= 0) {
        return sound.error();
    }
    const int sampleRate = engine::headerSampleRate(header.value());
    auto file = engine::InputFile::open(path);
    if (!file) {
        return file.error();
    }
    // A header may claim far more samples than the file holds.
    const auto wanted = static_cast<std::size_t>(
        std::min<double>({ double(header.value().size), std::max(0, sampleRate) * analysedSeconds,
            std::max(0.0, double(file.value().length() - header.value().dataOffset)) }));
    std::vector<std::uint8_t> codes(wanted);
    auto read = file.value().readAt(header.value().dataOffset, codes.data(), codes.size());
    if (!read) {
        return read.error();
    }
    std::vector<float> samples(read.value());
    for (std::size_t j = 0; j < samples.size(); ++j) {
        samples[j] = (float(codes[j]) - 128.0f) / 128.0f;
    }
    return detectPitch(samples.data(), samples.size(), sampleRate, stop);
}

} // namespace analysis
