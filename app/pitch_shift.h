// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A shift of pitch as the window holds it, to a tenth of a cent. The slider's pitch value v (in
// hundredths of an octave) is the shift of 12 * v cents; a shift between two of its steps is a fine
// one. A shift that is a pitch value converts as the slider always has (an 8-bit master byte for
// byte by the header rule); a fine one converts by the double-precision tape rule with the shift in
// cents, as the converter's --cents does, and is named as --cents names it.

#include <QString>

#include <optional>
#include <string>

class QLocale;

class PitchShift
{
public:
    // No shift.
    PitchShift() = default;
    // The shift of pitch value v: 12 * v cents.
    static PitchShift fromPitchValue(int v);
    // `cents` rounded to the nearest tenth (halves away from zero) and clamped to -1800..1800.
    static PitchShift fromCents(double cents);
    // A shift of `tenths` tenths of a cent, clamped to -18000..18000.
    static PitchShift fromTenths(int tenths);

    int tenths() const { return m_tenths; }
    double cents() const { return m_tenths / 10.0; }
    // Whether the shift lies between two of the slider's steps.
    bool isFine() const;
    // The slider's pitch value nearest to the shift (halves away from zero).
    int pitchValue() const;
    // The shift moved by `cents` whole cents, clamped to the range.
    PitchShift steppedBy(int cents) const;

    bool operator==(const PitchShift &other) const = default;

private:
    int m_tenths = 0;
};

// The most and least a shift may be, in cents: one and a half octaves, the slider's range.
constexpr double maximumShiftCents = 1800.0;

// Reads a shift as the user types it in the semitone readout: semitones, cents, or semitones then
// cents, each a decimal number with an optional sign (+, - or a true minus sign) and its unit
// ("st" for semitones, "ct" or "c" for cents); a number without a unit is semitones. "+3 st −12 ct"
// is 288 cents, "-0.35 st" -35 and "+400 ct" 400. The decimal separator is a full stop or the
// locale's. None when the text is none of these, or lies outside -1800..1800 cents.
std::optional<PitchShift> parseShift(const QString &text, const QLocale &locale);

// The semitone readout: a shift that is a pitch value as the slider's readout always showed it,
// two decimals ("+6.00 st"); a fine shift exactly, to the thousandth of a semitone ("+2.885 st",
// "−0.230 st"). The locale's decimal separator, and a true minus sign (U+2212).
QString shiftSemitoneReadout(const PitchShift &shift, const QLocale &locale);
// The octave readout of a fine shift: cents / 1200 to four decimals, trailing zeros cut, with a
// plain minus as the slider's octave readout has ("-0.0192" for -23 cents).
QString fineOctaveReadout(const PitchShift &shift, const QLocale &locale);
// The rate readout of a fine shift: 100 * 2^(cents / 1200) - 100 percent with one decimal and the
// sign always shown, as the slider's ("-1.3" for -23 cents).
QString fineRateReadout(const PitchShift &shift, const QLocale &locale);

// The mark a result's name starts with for a fine shift, as the converter's --cents names it: the
// cents in their shortest decimal form, then "c": "-23c", "12.5c", "0.1c".
std::string centsMark(const PitchShift &shift);
