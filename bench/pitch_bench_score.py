#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Scores the pitch detection benchmark against the sound itself, and prints its targets.

usage: pitch_bench_score.py FOLDER [--list]

FOLDER holds what bench/pitch_bench.sh made there:
  labels.tsv          the set (pitch_bench_set.py): file, set, kind, labelled Hz, name
  reference.tsv       the benchmark's own measure of each file (pitch_bench_reference.py)
  tonvare.tsv         `tonvare-convert --detect` on every file
  aubio_default.tsv, aubio_yin.tsv   the median of aubiopitch's frames, per file
  shift_C.tsv         `--detect` on the verified samples moved by C cents with the tape rule
  tuned.tsv           the reference's measure of the verified samples after --to-nearest-note

Results files hold lines "file<TAB>Hz", Hz being "-" for no clear pitch. A detection is scored
against the reference's pitch on the verified samples: within 10 and 5 cents, and an octave error
being the right pitch class in another octave. The same against the labels is information only,
as are the labels that disagree with the sound. Prints the targets met and missed; exits 1 when
any is missed.
"""

import math
import os
import re
import statistics
import sys

SHIFTS = (37, -23, 150, -280)
# The detector looks for fundamentals from 25 to 4500 Hz: a copy moved outside is not scored
# for the shift.
LOWEST_HZ, HIGHEST_HZ = 25.0, 4500.0


def load(path):
    found = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if len(fields) >= 2 and fields[0] != 'file':
                name = os.path.basename(fields[0])
                hz = None if fields[1] in ('-', '') else float(fields[1])
                found[name] = hz if hz and hz > 0 else None
    return found


def cents(a, b):
    return 1200 * math.log2(a / b)


def table(title, rows):
    print(title)
    for row in rows:
        print('  ' + '  '.join(f'{c:>{w}}' if i else f'{c:<{w}}'
                               for i, (c, w) in enumerate(zip(row, (34, 6, 10, 10, 10, 9, 12)))))


def scored(name, results, truth, files):
    """One row: within 10 and 5 cents of the truth, octave errors, no note, median |error|."""
    right10 = right5 = octave = none = 0
    errors, misses = [], []
    for f in files:
        got = results.get(f)
        if got is None:
            none += 1
            misses.append((f, truth[f], None, None))
            continue
        c = cents(got, truth[f])
        octaves = round(c / 1200)
        folded = c - 1200 * octaves
        errors.append(abs(c))
        right10 += abs(c) <= 10
        right5 += abs(c) <= 5
        octave += octaves != 0 and abs(folded) <= 10
        if abs(c) > 5:
            misses.append((f, truth[f], got, c))
    errors.sort()
    n = max(1, len(files))
    median = f'{errors[len(errors) // 2]:.1f} ct' if errors else '-'
    row = (name, len(files), f'{100 * right10 / n:.1f}%', f'{100 * right5 / n:.1f}%',
           f'{100 * octave / n:.1f}%', f'{100 * none / n:.1f}%', median)
    return row, (100 * right10 / n, 100 * right5 / n, 100 * octave / n), misses


def main():
    folder = sys.argv[1]
    listing = '--list' in sys.argv
    at = lambda name: os.path.join(folder, name)
    labels = {}
    with open(at('labels.tsv')) as f:
        for line in f:
            file, kind, source, hz, name = line.rstrip('\n').split('\t')
            labels[file] = (kind, source, float(hz), name)
    reference, verified = {}, []
    with open(at('reference.tsv')) as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'file':
                continue
            file = os.path.basename(fields[0])
            reference[file] = (None if fields[1] == '-' else float(fields[1]), float(fields[2]),
                               fields[3] == '1', fields[4])
            if labels[file][0] == 'pitched' and fields[3] == '1':
                verified.append(file)
    ours = load(at('tonvare.tsv'))
    others = {'aubiopitch': load(at('aubio_default.tsv')),
              'aubiopitch -p yin': load(at('aubio_yin.tsv'))}
    pitched = [f for f, l in labels.items() if l[0] == 'pitched']
    real = [f for f in pitched if labels[f][1] == 'real']
    unpitched = [f for f, l in labels.items() if l[0] == 'unpitched']
    failed = []

    def check(description, ok):
        print(f'  {"met:   " if ok else "MISSED:"} {description}')
        if not ok:
            failed.append(description)

    # The set and what the reference makes of it.
    reasons = {}
    for f in pitched:
        reason = reference[f][3] or 'verified'
        reasons[reason] = reasons.get(reason, 0) + 1
    print(f'pitched samples: {len(pitched)} ({len(real)} real), unpitched: {len(unpitched)}')
    print(f'verified by the reference: {len(verified)} '
          f'({sum(labels[f][1] == "real" for f in verified)} real); the others, by first test '
          'failed: ' + ', '.join(f'{k} {v}' for k, v in sorted(reasons.items()) if k != 'verified'))
    truth = {f: reference[f][0] for f in verified}
    disagree = [f for f in verified if abs(cents(truth[f], labels[f][2])) > 10]
    octave_labels = [f for f in disagree
                     if abs(cents(truth[f], labels[f][2]) - 1200 * round(
                         cents(truth[f], labels[f][2]) / 1200)) <= 10]
    print(f'labels that disagree with the sound by more than 10 cents: {len(disagree)} of '
          f'{len(verified)} verified ({len(octave_labels)} by whole octaves)')
    if listing:
        for f in disagree:
            print(f'    label {f} {labels[f][3]!r}: label {labels[f][2]:.2f} Hz, sound '
                  f'{truth[f]:.2f} Hz ({cents(truth[f], labels[f][2]):+.1f} ct)')
    print()

    header = ('estimator', 'count', '<=10 ct', '<=5 ct', 'octave', 'no note', 'median |err|')
    rows, figures, misses = [], None, []
    for name, results in [('tonvare', ours)] + list(others.items()):
        row, numbers, missed = scored(name, results, truth, verified)
        rows.append(row)
        if name == 'tonvare':
            figures, misses = numbers, missed
    table('against the sound, verified samples:', [header] + rows)
    if listing:
        for f, want, got, c in misses:
            shown = '-' if got is None else f'{got:.2f} Hz ({c:+.1f} ct)'
            print(f'    miss {f} {labels[f][3]!r}: sound {want:.2f} Hz, tonvare {shown}')
    label_truth = {f: labels[f][2] for f in pitched}
    rows = []
    for name, results in [('tonvare', ours)] + list(others.items()):
        for kind, files in (('real', real), ('synthetic', [f for f in pitched if f not in real])):
            rows.append(scored(f'{name}, {kind}', results, label_truth, files)[0])
    table('against the raw labels, all pitched samples (information):', [header] + rows)
    rows = []
    for name, results in [('tonvare', ours)] + list(others.items()):
        quiet = sum(results.get(f) is None for f in unpitched)
        rows.append((name, len(unpitched), '', '', '', f'{100 * quiet / max(1, len(unpitched)):.1f}%',
                     ''))
    table('unpitched samples (drums, noise, bells, silence):', [header] + rows)
    noted = [f for f in unpitched if ours.get(f) is not None]
    for f in noted:
        print(f'    noted {f} {labels[f][3]!r}: {ours[f]:.2f} Hz')
    print()

    # Shifts: each verified sample moved with the tape rule; the change detected against the
    # change applied.
    consistent = total = flips = jumps = outside = 0
    worst = []
    for shift in SHIFTS:
        moved = load(at(f'shift_{shift}.tsv'))
        for f in verified:
            before = ours.get(f)
            after = moved.get(f)
            expected = truth[f] * 2 ** (shift / 1200)
            if not LOWEST_HZ <= expected <= HIGHEST_HZ:
                outside += 1
                continue
            total += 1
            if (before is None) != (after is None):
                flips += 1
                worst.append((f, shift, before, after, None))
                continue
            if before is None:
                continue
            change = cents(after, before) - shift
            if abs(change) > 600:
                jumps += 1
            if abs(change) <= 2:
                consistent += 1
            else:
                worst.append((f, shift, before, after, change))
    share = 100 * consistent / max(1, total)
    print(f'shift consistency: {total} copies of the verified samples moved by '
          f'{", ".join(f"{s:+d}" for s in SHIFTS)} cents ({outside} moved outside '
          f'{LOWEST_HZ:.0f}-{HIGHEST_HZ:.0f} Hz left out): {share:.1f}% within 2 cents of the '
          f'change, {jumps} octave jumps, {flips} pitch/no-pitch flips')
    if listing:
        for f, shift, before, after, change in worst:
            shown = 'flip' if change is None else f'{change:+.1f} ct'
            print(f'    shift {f} {shift:+d}: {before} -> {after} ({shown})')

    # Tuned, then measured again by the reference.
    tuned = {}
    with open(at('tuned.tsv')) as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'file':
                continue
            name = os.path.basename(fields[0]).split('_', 1)[1]
            tuned[name] = None if fields[1] == '-' else float(fields[1])
    off = []
    for f in verified:
        hz = tuned.get(f)
        if hz is None:
            off.append(float('inf'))
            continue
        note = 69 + 12 * math.log2(hz / 440)
        off.append(abs(100 * (note - round(note))))
    n = max(1, len(off))
    within5 = 100 * sum(c <= 5 for c in off) / n
    within3 = 100 * sum(c <= 3 for c in off) / n
    skipped = sum(c == float('inf') for c in off)
    print(f'tuned with --to-nearest-note, then measured by the reference: {len(off)} verified '
          f'samples, {within5:.1f}% within 5 cents of a note, {within3:.1f}% within 3 cents '
          f'({skipped} not tuned)')
    print()

    # Plucked and struck strings: where the detector and the reference lie above the first
    # partial, on the samples the reference would verify but for the definition tests (the
    # stretched partials of a stiff string are what those tests see).
    strings = re.compile(r'piano|\bep\b|e\.? ?piano|clav|harpsi|gtr|guitar|bass|harp|pizz|banjo|'
                         r'sitar|koto|dulcimer|nylon|steel|shamisen', re.I)
    print('plucked and struck strings, cents above the first partial (information):')
    print(f'  {"family":<12} {"count":>5} {"tonvare median":>15} {"range":>16} '
          f'{"reference median":>17}')
    for family in ('clav', 'piano', 'ep', 'harpsi', 'guitar', 'bass', 'harp', 'pizz'):
        pattern = {'ep': r'\bep\b|e\.? ?piano', 'guitar': r'gtr|guitar|nylon|steel',
                   'piano': r'(?<!e)(?<!e\.)(?<!e )piano'}.get(family, family)
        rows = []
        for f in pitched:
            hz, first, _, why = reference[f]
            got = ours.get(f)
            if (not strings.search(labels[f][3]) or not re.search(pattern, labels[f][3], re.I)
                    or why not in ('', 'harmonics disagree', 'first partial apart')
                    or hz is None or first <= 0 or got is None
                    or abs(cents(got, first)) > 50):
                continue
            rows.append((cents(got, first), cents(hz, first)))
        if rows:
            print(f'  {family:<12} {len(rows):>5} {statistics.median(r[0] for r in rows):>14.1f}c '
                  f'{min(r[0] for r in rows):>7.1f} to {max(r[0] for r in rows):>4.1f}c '
                  f'{statistics.median(r[1] for r in rows):>16.1f}c')
    print()

    within10, within5v, octaves = figures
    quiet = 100 * sum(ours.get(f) is None for f in unpitched) / max(1, len(unpitched))
    check(f'verified samples within 10 cents of the sound: {within10:.1f} % (>= 99)',
          within10 >= 99)
    check(f'  within 5 cents: {within5v:.1f} % (>= 97)', within5v >= 97)
    check(f'  octave errors: {octaves:.1f} % (<= 0.5)', octaves <= 0.5)
    check(f'no note on the unpitched samples: {quiet:.1f} % (100)', quiet >= 100)
    check(f'shifted copies within 2 cents of the change: {share:.1f} % (>= 99), '
          f'{jumps} octave jumps and {flips} flips (0)', share >= 99 and jumps == 0 and flips == 0)
    check(f'tuned samples within 5 cents of a note: {within5:.1f} % (>= 99)', within5 >= 99)
    check(f'  within 3 cents: {within3:.1f} % (>= 97)', within3 >= 97)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
