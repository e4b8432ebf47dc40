#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The pitch benchmark's own measure of what a sound sounds at, and whether it is sure of it.

usage: pitch_bench_reference.py FILE...

Written for the benchmark and sharing nothing with the detector it checks: the detector follows
the waveform frame by frame (YIN, then lags of the sound against itself); this looks once at the
whole steady part through one long spectrum. The steady part is where the level stays within
20 dB of its loudest, from 60 ms after the onset and 30 ms after the loudest moment (the attack
is over) to at most 1.5 s later. It is windowed (4-term Blackman-Harris, side lobes 92 dB down,
so that a weak partial beside a strong one still shows) and zero-padded eightfold; each spectral
peak's frequency is refined by a parabola through the log magnitudes around it.

The fundamental is the highest frequency whose harmonics hold as much of the peaks' energy as the
best candidate does, so that a sound with strong odd harmonics is not put an octave down (every
frequency half as high explains its peaks too) and one with a missing fundamental is not put an
octave up (the double explains only the even ones). The pitch reported is the energy-weighted
mean of the peaks' offsets from the exact harmonics, in cents, over harmonics 1 to 12: for a
string whose partials are stretched, where its partials as a whole lie; the first partial's own
frequency is reported beside it.

The measure is "sure" (verified) only when all of these hold:
  - the steady part lasts at least 0.1 s and ten periods;
  - the harmonics found hold at least 95 % of the peaks' energy, and the peaks at least 70 % of
    the steady part's energy between 20 Hz and 10 kHz (a tone, not noise);
  - the octave is clear: the odd multiples (fundamental, third, fifth, ...) hold at least 20 %
    of the harmonic energy, so that the octave up is no equally good answer;
  - the fundamental is sounded: no peak within 20 dB of the strongest lies under its third
    harmonic, and the heard pitch is not a residue far below every partial (a bell, a guitar's
    flageolet note);
  - the pitch holds: the four quarters of the steady part (two halves when it is shorter than
    0.4 s), measured alone, lie within 3 cents of each other;
  - the harmonics agree with each other: their energy-weighted spread about the pitch is at most
    5 cents, and the first partial lies within 3 cents of the pitch, so that where the partials
    of a stiff string are stretched, every usual definition of its pitch gives the same note;
  - the level is steady: the 10 ms levels stray at most 1 dB (RMS) from a straight line in dB,
    which a plain decay follows and beating, tremolo or a badly joined loop does not.

Prints a header and one line per file: file, Hz (- when the sound has no harmonic series at
all), first partial Hz, verified (1 or 0), the first test that failed, and the figures tested:
the harmonics' spread, the pitch's distance above the first partial and the drift (cents), and
the level's wobble (dB).
"""

import math
import sys
import wave

import numpy as np

LOWEST_HZ, HIGHEST_HZ = 25.0, 4500.0
TOP_HZ = 10000.0
PADDING = 8
# How far a peak may lie from an exact harmonic, in cents, and still count as that harmonic:
# wide enough for a stretched string's upper partials.
HARMONIC_TOLERANCE_CENTS = 40.0
FITTED_HARMONICS = 12


def read_wav(path):
    with wave.open(path, 'rb') as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(w.getnframes())
    if width == 1:
        x = (np.frombuffer(data, np.uint8).astype(np.float64) - 128) / 128
    elif width == 2:
        x = np.frombuffer(data, '<i2').astype(np.float64) / 32768
    elif width == 3:
        b = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v).astype(np.float64) / (1 << 23)
    else:
        x = np.frombuffer(data, '<i4').astype(np.float64) / 2 ** 31
    return rate, x.reshape(-1, channels).mean(axis=1)


def steady_part(x, rate):
    frame = max(1, int(0.01 * rate))
    count = len(x) // frame
    if count < 3:
        return None
    levels = np.sqrt(np.mean(x[:count * frame].reshape(count, frame) ** 2, axis=1))
    loudest = int(np.argmax(levels))
    if levels[loudest] < 1e-5:
        return None
    loud = levels >= levels[loudest] * 10 ** (-20 / 20)
    onset = int(np.argmax(loud))
    start = max(onset + 6, loudest + 3)
    end = start
    while end < count and loud[end] and end - start < 150:
        end += 1
    if end - start < 10:
        # All attack: take what is loud from the onset on.
        start, end = onset, onset
        while end < count and loud[end] and end - start < 150:
            end += 1
    return x[start * frame:end * frame]


def blackman_harris(n):
    t = 2 * np.pi * np.arange(n) / n
    return 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)


def spectral_peaks(segment, rate):
    """The peaks of the segment's spectrum: arrays of frequency (Hz) and power, the strongest
    first, and the share of the energy between 20 Hz and 10 kHz that lies in them."""
    n = len(segment)
    size = 1 << int(math.ceil(math.log2(n * PADDING)))
    spectrum = np.abs(np.fft.rfft((segment - segment.mean()) * blackman_harris(n), size)) ** 2
    hz = np.arange(len(spectrum)) * rate / size
    band = (hz >= 20) & (hz <= min(TOP_HZ, rate / 2 - 1))
    total = spectrum[band].sum()
    if total <= 0:
        return np.array([]), np.array([]), 0.0
    decibels = 10 * np.log10(spectrum + 1e-30)
    # A peak is the highest point within a main lobe's half-width either side.
    lobe = 4 * size // n
    padded = np.pad(decibels, lobe, constant_values=-400)
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * lobe + 1)
    highest = windows.max(axis=1)
    floor = np.median(decibels[band])
    strongest = decibels[band].max()
    found = np.nonzero(band & (decibels == highest) & (decibels > strongest - 60)
                       & (decibels > floor + 15))[0]
    found = found[(found > 0) & (found < len(spectrum) - 1)]
    a, b, c = decibels[found - 1], decibels[found], decibels[found + 1]
    curvature = a - 2 * b + c
    offset = np.where(curvature < 0, 0.5 * (a - c) / np.where(curvature < 0, curvature, -1), 0)
    frequencies = (found + np.clip(offset, -0.5, 0.5)) * rate / size
    # A peak's power: the energy of its main lobe.
    powers = np.array([spectrum[max(0, k - lobe):k + lobe + 1].sum() for k in found])
    order = np.argsort(-powers)
    frequencies, powers = frequencies[order], powers[order]
    return frequencies, powers, float(powers.sum() / total)


def harmonic_match(frequencies, powers, f0):
    """For each peak, its harmonic number of f0 and its offset in cents (harmonic 0: none)."""
    numbers = np.rint(frequencies / f0)
    offsets = 1200 * np.log2(frequencies / np.maximum(numbers, 1) / f0)
    # Also within a tenth of the spacing of the harmonics: otherwise a low enough candidate has a
    # harmonic near every peak of any sound.
    matched = ((numbers >= 1) & (np.abs(offsets) <= HARMONIC_TOLERANCE_CENTS)
               & (np.abs(frequencies - numbers * f0) <= 0.1 * f0))
    return np.where(matched, numbers, 0), offsets


def explained(frequencies, powers, f0):
    numbers, _ = harmonic_match(frequencies, powers, f0)
    return powers[numbers > 0].sum() / powers.sum()


def fitted_pitch(frequencies, powers, f0):
    """The energy-weighted harmonic pitch near f0, its spread in cents, the first partial's Hz
    (0 when there is none) and the share of harmonic energy in the odd harmonics."""
    for _ in range(3):
        numbers, offsets = harmonic_match(frequencies, powers, f0)
        used = (numbers >= 1) & (numbers <= FITTED_HARMONICS)
        if not used.any():
            return None
        weights = powers[used]
        mean = float((weights * offsets[used]).sum() / weights.sum())
        f0 *= 2 ** (mean / 1200)
    numbers, offsets = harmonic_match(frequencies, powers, f0)
    used = (numbers >= 1) & (numbers <= FITTED_HARMONICS)
    weights = powers[used]
    spread = float(np.sqrt((weights * offsets[used] ** 2).sum() / weights.sum()))
    first = frequencies[numbers == 1]
    harmonic = numbers >= 1
    odd = powers[harmonic & (numbers % 2 == 1)].sum() / powers[harmonic].sum()
    return f0, spread, float(first[0]) if len(first) else 0.0, float(odd)


def fundamental(frequencies, powers):
    candidates = []
    for p in frequencies[:10]:
        for k in range(1, 11):
            f = p / k
            if LOWEST_HZ <= f <= HIGHEST_HZ:
                candidates.append(f)
    if not candidates:
        return None
    scores = [(explained(frequencies, powers, f), f) for f in candidates]
    best = max(score for score, _ in scores)
    return max(f for score, f in scores if score >= best - 0.03)


def level_wobble(segment, rate):
    """How far the level of the segment strays from a steady rise or fall: the RMS distance, in
    dB, of its 10 ms levels from the straight line through them. Beating reeds, tremolo and a
    loop that does not join show here."""
    frame = max(1, int(0.01 * rate))
    count = len(segment) // frame
    if count < 4:
        return 0.0
    levels = np.sqrt(np.mean(segment[:count * frame].reshape(count, frame) ** 2, axis=1))
    decibels = 20 * np.log10(levels + 1e-12)
    t = np.arange(count)
    line = np.polyval(np.polyfit(t, decibels, 1), t)
    return float(np.sqrt(np.mean((decibels - line) ** 2)))


def measure(path):
    """The pitch of the sound at `path` (None when it has no harmonic series), its first
    partial's frequency, the figures of the tests, and the first test failed ('' for none)."""
    rate, x = read_wav(path)
    figures = {}
    segment = steady_part(x, rate)
    if segment is None or len(segment) < 0.02 * rate:
        return None, 0.0, figures, 'no steady part'
    frequencies, powers, tonal = spectral_peaks(segment, rate)
    if len(frequencies) == 0:
        return None, 0.0, figures, 'no peaks'
    f0 = fundamental(frequencies, powers)
    if f0 is None:
        return None, 0.0, figures, 'no fundamental in range'
    fit = fitted_pitch(frequencies, powers, f0)
    if fit is None:
        return None, 0.0, figures, 'no harmonics'
    hz, spread, first, odd = fit
    figures['spread'] = spread
    figures['first'] = 1200 * math.log2(hz / first) if first > 0 else 0.0
    figures['wobble'] = level_wobble(segment, rate)
    parts = 4 if len(segment) >= 0.4 * rate else 2
    pitches = []
    for k in range(parts):
        part = segment[k * len(segment) // parts:(k + 1) * len(segment) // parts]
        f, p, _ = spectral_peaks(part, rate)
        fit_part = fitted_pitch(f, p, hz) if len(f) else None
        if fit_part is not None:
            pitches.append(fit_part[0])
    figures['drift'] = (1200 * math.log2(max(pitches) / min(pitches))
                        if len(pitches) == parts else float('inf'))
    tests = (
        (len(segment) >= max(0.1 * rate, 10 * rate / hz), 'steady part too short'),
        (explained(frequencies, powers, hz) >= 0.95, 'not harmonic'),
        (tonal >= 0.7, 'noisy'),
        (odd >= 0.2, 'octave unclear'),
        (frequencies[powers >= 0.01 * powers.max()].min() <= 2.5 * hz,
         'fundamental not sounded'),
        (figures['drift'] <= 3, 'pitch drifts'),
        (spread <= 5, 'harmonics disagree'),
        (abs(figures['first']) <= 3, 'first partial apart'),
        (figures['wobble'] <= 1.0, 'level wobbles'),
    )
    failed = [why for passed, why in tests if not passed]
    return hz, first, figures, failed[0] if failed else ''


def main():
    print('file\thz\tfirst_partial_hz\tverified\twhy_not\tspread\tfirst\tdrift\twobble')
    for path in sys.argv[1:]:
        try:
            hz, first, figures, why = measure(path)
        except (wave.Error, EOFError, ValueError) as error:
            hz, first, figures, why = None, 0.0, {}, f'unreadable: {error}'
        shown = '-' if hz is None else f'{hz:.4f}'
        numbers = '\t'.join(f'{figures.get(k, float("nan")):.2f}'
                            for k in ('spread', 'first', 'drift', 'wobble'))
        print(f'{path}\t{shown}\t{first:.4f}\t{0 if why else 1}\t{why}\t{numbers}')


if __name__ == '__main__':
    main()
