#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Scores pitch estimates against the labels of pitch_bench_set.py.

usage: pitch_bench_score.py LABELS NAME=RESULTS...

Each RESULTS file holds lines "file<TAB>Hz", Hz being "-" for no clear pitch. A pitched sample
counts as right when the estimate lies within 10 cents of the labelled pitch class (any octave);
an octave error is a right pitch class in another octave; an unpitched sample should get no note.
Prints one table row per estimator and kind of sample, and with --list, every miss.
"""

import math
import sys


def load(path):
    found = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if len(fields) >= 2 and fields[0] != 'file':
                hz = None if fields[1] in ('-', '') else float(fields[1])
                found[fields[0]] = hz if hz and hz > 0 else None
    return found


def main():
    arguments = [a for a in sys.argv[1:] if a != '--list']
    listing = '--list' in sys.argv
    labels = []
    with open(arguments[0]) as f:
        for line in f:
            file, kind, source, hz, name = line.rstrip('\n').split('\t')
            labels.append((file, kind, source, float(hz), name))
    print(f'{"estimator":<18} {"set":<20} {"count":>5} {"within 10 ct":>12} {"octave err":>10} '
          f'{"no note":>8} {"|error| median":>14}')
    for named in arguments[1:]:
        name, path = named.split('=', 1)
        results = load(path)
        for source in ('real', 'synthetic'):
            rows = [l for l in labels if l[1] == 'pitched' and l[2] == source]
            right = octave = none = 0
            errors, misses = [], []
            for file, _, _, hz, label in rows:
                got = results.get(file)
                if got is None:
                    none += 1
                    misses.append((file, label, hz, got, None))
                    continue
                cents = 1200 * math.log2(got / hz)
                octaves = round(cents / 1200)
                folded = cents - 1200 * octaves
                errors.append(abs(folded))
                if abs(folded) <= 10:
                    right += 1
                    octave += octaves != 0
                    if octaves != 0:
                        misses.append((file, label, hz, got, cents))
                else:
                    misses.append((file, label, hz, got, cents))
            errors.sort()
            median = errors[len(errors) // 2] if errors else float('nan')
            n = max(1, len(rows))
            print(f'{name:<18} {"pitched, " + source:<20} {len(rows):>5} {100 * right / n:>11.1f}% '
                  f'{100 * octave / n:>9.1f}% {100 * none / n:>7.1f}% {median:>11.1f} ct')
            if listing:
                for miss in misses:
                    print('    miss', *miss)
        rows = [l for l in labels if l[1] == 'unpitched']
        noted = [l for l in rows if results.get(l[0]) is not None]
        print(f'{name:<18} {"unpitched":<20} {len(rows):>5} {"":>12} {"":>10} '
              f'{100 * (len(rows) - len(noted)) / max(1, len(rows)):>7.1f}%')
        if listing:
            for l in noted:
                print('    noted', l[0], l[4], results.get(l[0]))


if __name__ == '__main__':
    main()
