#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds the labelled set of the pitch detection benchmark in a folder.

Real recordings: the instrument samples of one or more General MIDI SoundFonts (SoundFont 2
files), each written as a 16-bit mono WAV file named after its font's file and its sample number. A SoundFont's sample headers carry each sample's root key and
pitch correction: the sample sounds at MIDI note `root - correction / 100`. Samples that the
melodic presets (bank 0, programs 0 to 111: the instruments, not the percussive ones and the sound
effects) play are the pitched set; the samples that the standard drum kit (bank 128, program 0)
plays for its noise-like keys (snares, hand claps, hi-hats, cymbals, shakers, maracas, cabasa,
guiro) are the unpitched set.

Synthetic cases: harmonic tones with a weak or missing fundamental, vibrato, a tone of strong odd
harmonics over a faint undertone (a muted trumpet), low notes of 41 to 45 Hz whose fundamental
fades under the second harmonic, noise, inharmonic bells, a drum hit and silence, made here with
a fixed seed.

Writes labels.tsv: file, set ("pitched" or "unpitched"), kind ("real" or "synthetic"), the labelled
frequency in Hz (0 for unpitched), and the name. Plain Python 3 (no numpy).
"""

import math
import os
import random
import struct
import sys
import wave

# GM drum keys whose sounds have no pitch to name.
NOISE_DRUM_KEYS = {38, 39, 40, 42, 44, 46, 49, 51, 52, 53, 55, 57, 59, 69, 70, 73, 74, 82}
# Generators of the SoundFont 2 format, by number.
KEY_RANGE, INSTRUMENT, SAMPLE_ID = 43, 41, 53
COARSE_TUNE, FINE_TUNE, ROOT_KEY, SAMPLE_MODES = 51, 52, 58, 54
# Each looped sample is played for this long, as a sampler plays it: up to the loop's end, then
# the loop over and over.
PLAYED_SECONDS = 1.0
# Shorter unlooped samples are left out: a few periods are no recording to name a note by.
SHORTEST_SECONDS = 0.05


def chunks(data, start, end):
    while start + 8 <= end:
        tag = data[start:start + 4].decode('latin-1')
        size = struct.unpack_from('<I', data, start + 4)[0]
        yield tag, start + 8, size
        start += 8 + size + (size & 1)


def read_soundfont(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'RIFF' or data[8:12] != b'sfbk':
        sys.exit(f'{path}: not a SoundFont 2 file')
    lists = {}
    for tag, at, size in chunks(data, 12, len(data)):
        if tag == 'LIST':
            kind = data[at:at + 4].decode('latin-1')
            lists[kind] = {t: (a, s) for t, a, s in chunks(data, at + 4, at + size)}
    sdta, pdta = lists['sdta'], lists['pdta']
    if 'smpl' not in sdta:
        sys.exit(f'{path}: no 16-bit sample data (a compressed SoundFont?)')
    smpl_at, smpl_size = sdta['smpl']

    def records(name, fmt):
        at, size = pdta[name]
        width = struct.calcsize(fmt)
        return [struct.unpack_from(fmt, data, at + k * width) for k in range(size // width)]

    phdr = records('phdr', '<20sHHHIII')
    pbag = records('pbag', '<HH')
    pgen = records('pgen', '<HH')
    inst = records('inst', '<20sH')
    ibag = records('ibag', '<HH')
    igen = records('igen', '<HH')
    shdr = records('shdr', '<20sIIIIIBbHH')
    return data, smpl_at, smpl_size, phdr, pbag, pgen, inst, ibag, igen, shdr


def zones(bags, gens, first, last, last_operator):
    """The generator lists of bags first..last-1, as dicts (a key range as (low, high), tunings
    signed). A first zone without `last_operator` is the global zone: its generators are the
    defaults of the others, and it is not given itself."""
    listed = []
    for b in range(first, last):
        found = {}
        for g in range(bags[b][0], bags[b + 1][0]):
            operator, amount = gens[g]
            if operator == KEY_RANGE:
                amount = (amount & 0xff, amount >> 8)
            elif operator in (COARSE_TUNE, FINE_TUNE) and amount >= 0x8000:
                amount -= 0x10000
            found[operator] = amount
        listed.append(found)
    if listed and last_operator not in listed[0]:
        defaults = listed.pop(0)
        listed = [{**defaults, **zone} for zone in listed]
    return listed


def samples_of_preset(sf, preset, only_keys=None):
    """The samples the preset plays (for `only_keys`, when given), each with the MIDI note it
    sounds at: the instrument zone's root key (else the sample's), less the sample's pitch
    correction and the coarse and fine tuning of the instrument zone and the preset zone, which
    the format adds up when it plays the sample."""
    data, smpl_at, smpl_size, phdr, pbag, pgen, inst, ibag, igen, shdr = sf
    found = {}
    for zone in zones(pbag, pgen, phdr[preset][3], phdr[preset + 1][3], INSTRUMENT):
        i = zone[INSTRUMENT]
        for izone in zones(ibag, igen, inst[i][1], inst[i + 1][1], SAMPLE_ID):
            low, high = izone.get(KEY_RANGE, (0, 127))
            if only_keys is not None and not any(low <= k <= high for k in only_keys):
                continue
            s = izone[SAMPLE_ID]
            root = izone.get(ROOT_KEY, shdr[s][6])
            note = (root - shdr[s][7] / 100.0 - izone.get(COARSE_TUNE, 0)
                    - izone.get(FINE_TUNE, 0) / 100.0 - zone.get(COARSE_TUNE, 0)
                    - zone.get(FINE_TUNE, 0) / 100.0)
            found.setdefault(s, set()).add(round(note, 2) if 0 <= root <= 127 else None)
            if izone.get(SAMPLE_MODES, 0) in (1, 3):
                LOOPED.add(s)
    return found


# The samples some zone plays looped.
LOOPED = set()


def write_wav(path, values, rate):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f'<{len(values)}h', *values))


def real_set(soundfont, folder, labels, prefix):
    sf = read_soundfont(soundfont)
    data, smpl_at, smpl_size, phdr, pbag, pgen, inst, ibag, igen, shdr = sf
    pitched, unpitched = {}, set()
    for p in range(len(phdr) - 1):
        program, bank = phdr[p][1], phdr[p][2]
        if bank == 0 and program < 112:
            for s, notes in samples_of_preset(sf, p).items():
                pitched.setdefault(s, set()).update(notes)
        elif bank == 128 and program == 0:
            unpitched |= set(samples_of_preset(sf, p, NOISE_DRUM_KEYS))
    # A sample whose zones disagree on its note has no label to trust.
    pitched = {s: notes.pop() for s, notes in pitched.items() if len(notes) == 1 and None not in notes}
    unpitched -= set(pitched)
    for s in sorted(set(pitched) | unpitched):
        name, start, end, loop_start, loop_end, rate, root, correction, _, kind = shdr[s]
        # ROM samples and the terminal record are not in the file.
        if kind & 0x8000 or end <= start or rate <= 0:
            continue
        values = list(struct.unpack_from(f'<{end - start}h', data, smpl_at + 2 * start))
        if s in LOOPED and start <= loop_start and loop_start + 8 <= loop_end <= end:
            values = values[:loop_end - start]
            loop = values[loop_start - start:]
            while len(values) < PLAYED_SECONDS * rate:
                values.extend(loop)
        if len(values) < SHORTEST_SECONDS * rate:
            continue
        file = f'{prefix}-{s:04d}.wav'
        write_wav(os.path.join(folder, file), values, rate)
        label = name.split(b'\0')[0].decode('latin-1').strip().replace('\t', ' ')
        if s in pitched:
            hz = 440.0 * 2 ** ((pitched[s] - 69) / 12)
            labels.append((file, 'pitched', 'real', hz, label))
        else:
            labels.append((file, 'unpitched', 'real', 0.0, label))


def synthetic_set(folder, labels):
    rate = 44100
    rng = random.Random(17)

    def tone(name, hz, harmonics, seconds=1.5, vibrato_cents=0.0, decay=None):
        values, phase = [], 0.0
        for j in range(int(seconds * rate)):
            t = j / rate
            now = hz * 2 ** (vibrato_cents / 1200 * math.sin(2 * math.pi * 5.5 * t))
            phase += 2 * math.pi * now / rate
            v = sum(a * math.sin(k * phase) for k, a in harmonics)
            if decay:
                v *= math.exp(-t / decay) * min(1.0, t / 0.005)
            values.append(v)
        return name, hz, values

    def noise(seconds, level):
        return [rng.gauss(0, level) for _ in range(int(seconds * rate))]

    cases = []
    for hz in (55.0, 110.0, 233.08, 392.0, 880.0, 1760.0):
        sawtooth = [(k, 0.3 / k) for k in range(1, 16)]
        cases.append(tone(f'sawtooth {hz} Hz', hz, sawtooth))
        cases.append(tone(f'missing fundamental {hz} Hz', hz, sawtooth[1:]))
        cases.append(tone(f'weak fundamental {hz} Hz', hz, [(1, 0.02)] + sawtooth[1:]))
        cases.append(tone(f'vibrato 20 cents {hz} Hz', hz, sawtooth[:4], vibrato_cents=20))
        cases.append(tone(f'plucked {hz} Hz', hz, sawtooth[:6], decay=0.4))
    # The muted-trumpet case: odd harmonics of 524 Hz, breath noise, and a faint sound at half
    # the frequency and its odd multiples (about 4 % of the energy).
    name, hz, values = tone('odd harmonics 524 Hz', 524.0, [(1, 1), (3, 0.7), (5, 0.5), (7, 0.35),
                                                           (9, 0.2), (0.5, 0.2), (1.5, 0.2)])
    cases.append((name, hz, [v + rng.gauss(0, 0.3) for v in values]))
    # Low notes whose fundamental fades within 0.2 s under a second harmonic that lasts.
    for hz in (41.2, 42.0, 43.0, 44.0, 45.0):
        values = []
        for j in range(int(1.5 * rate)):
            t = j / rate
            values.append(sum(a * math.exp(-t / d) * math.sin(2 * math.pi * k * hz * t)
                              for k, a, d in ((1, 1, 0.2), (2, 1, 0.8), (3, 0.2, 0.5),
                                              (4, 0.1, 0.5))))
        cases.append((f'low fading fundamental {hz} Hz', hz, values))
    for name, hz, values in cases:
        file = 'syn-' + name.replace(' ', '-') + '.wav'
        peak = max(abs(v) for v in values) or 1.0
        write_wav(os.path.join(folder, file), [int(28000 * v / peak) for v in values], rate)
        labels.append((file, 'pitched', 'synthetic', hz, name))

    # Unpitched: white noise, a noise burst, a snare-like hit with a falling body, an inharmonic
    # bell (partials at the ratios of a struck bar), and silence.
    unpitched = {
        'white noise': noise(1.0, 0.3),
        'noise burst': [v * math.exp(-j / rate / 0.1) for j, v in enumerate(noise(1.0, 0.5))],
        'silence': [0.0] * rate,
    }
    hit, phase = noise(0.6, 0.3), 0.0
    for j in range(len(hit)):
        t = j / rate
        phase += 2 * math.pi * (90 + 130 * math.exp(-t / 0.03)) / rate
        hit[j] = hit[j] * math.exp(-t / 0.04) + 0.6 * math.sin(phase) * math.exp(-t / 0.06)
    unpitched['drum hit'] = hit
    bell = []
    for j in range(int(2.0 * rate)):
        t = j / rate
        bell.append(sum(math.sin(2 * math.pi * 300 * r * t) * math.exp(-t / (0.8 / r))
                        for r in (1.0, 2.756, 5.404, 8.933)))
    unpitched['inharmonic bell'] = bell
    # Church bells: a bell's partials from the prime up (tierce, quint, nominal and above).
    for lowest in (300.0, 700.0, 1310.0):
        bell = []
        for j in range(int(2.0 * rate)):
            t = j / rate
            bell.append(sum(math.sin(2 * math.pi * lowest * r * t) * math.exp(-t * r / 1.2)
                            for r in (1, 1.183, 1.506, 2.0, 2.514, 2.662, 3.011, 4.166)))
        unpitched[f'church bell from {lowest:.0f} Hz'] = bell
    for name, values in unpitched.items():
        file = 'syn-' + name.replace(' ', '-') + '.wav'
        peak = max(abs(v) for v in values) or 1.0
        write_wav(os.path.join(folder, file), [int(28000 * v / peak) for v in values], rate)
        labels.append((file, 'unpitched', 'synthetic', 0.0, name))


def main():
    if len(sys.argv) < 3:
        sys.exit('usage: pitch_bench_set.py FOLDER SOUNDFONT...')
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    labels = []
    for soundfont in sys.argv[2:]:
        LOOPED.clear()
        prefix = os.path.splitext(os.path.basename(soundfont))[0].replace('_', '-')
        real_set(soundfont, folder, labels, prefix)
    synthetic_set(folder, labels)
    with open(os.path.join(folder, 'labels.tsv'), 'w') as out:
        for file, kind, source, hz, name in labels:
            out.write(f'{file}\t{kind}\t{source}\t{hz:.4f}\t{name}\n')


if __name__ == '__main__':
    main()
