// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitch_shift.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// Tenths of a cent in one pitch value step, so each step of v is 12 cents: v = 50 gives 6000
// tenths.
constexpr int tenthsPerStep = 120;
// The widest shift either way, in tenths of a cent: 1800 cents, or 150 whole steps.
constexpr int maximumTenths = 18000;

// A true minus sign, as the semitone readout shows negative numbers.
constexpr QChar minusSign = QChar(0x2212);

// One number with an optional sign and unit; the unit is captured apart.
const QString numberPattern =
    QStringLiteral("([+\\-\\x{2212}]?\\s*\\d+(?:[.,]\\d*)?|[+\\-\\x{2212}]?"
                   "\\s*[.,]\\d+)\\s*(st|ct|c)?");

// A signed decimal as typed, with "," or the locale's separator as the decimal point.
std::optional<double> readNumber(QString text, const QLocale &locale)
{
    text.remove(QLatin1Char(' '));
    text.replace(minusSign, QLatin1Char('-'));
    text.replace(locale.decimalPoint(), QStringLiteral("."));
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// The product is clamped by fromTenths(), so any v beyond ±150 steps lands on the limit.
PitchShift PitchShift::fromPitchValue(int v)
{
    return fromTenths(v * tenthsPerStep);
}

PitchShift PitchShift::fromCents(double cents)
{
    // Clamped before rounding to tenths, so a value out of range never reaches the int cast.
    const double clamped = std::clamp(cents, -maximumShiftCents, maximumShiftCents);
    return fromTenths(static_cast<int>(std::lround(clamped * 10.0)));
}

PitchShift PitchShift::fromTenths(int tenths)
{
    PitchShift shift;
    shift.m_tenths = std::clamp(tenths, -maximumTenths, maximumTenths);
    return shift;
}

bool PitchShift::isFine() const
{
    // Fine means off the grid of whole steps: 240 tenths is v = 2, but 250 tenths is fine.
    return m_tenths % tenthsPerStep != 0;
}

int PitchShift::pitchValue() const
{
    // C++ division truncates toward zero, so the rest keeps the sign of the tenths and the
    // rounding below is half away from zero: -180 gives whole -1 and rest -60, hence -2; 59 gives
    // 0.
    const int whole = m_tenths / tenthsPerStep;
    const int rest = m_tenths % tenthsPerStep;
    if (2 * std::abs(rest) >= tenthsPerStep)
        return whole + (rest < 0 ? -1 : 1);
    return whole;
}

PitchShift PitchShift::steppedBy(int cents) const
{
    // Steps in whole cents and clamps at the limits like every other way of making a shift.
    return fromTenths(m_tenths + 10 * cents);
}

std::optional<PitchShift> parseShift(const QString &text, const QLocale &locale)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*") + numberPattern
        + QStringLiteral("(?:\\s*") + numberPattern + QStringLiteral(")?\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    double cents = 0;
    bool semitonesSeen = false;
    bool centsSeen = false;
    for (int part = 0; part < 2; ++part) {
        // Each part has two groups: the number, then its unit. A second part left out captures
        // empty.
        const QString number = match.captured(1 + 2 * part);
        if (number.isEmpty())
            continue;
        const std::optional<double> value = readNumber(number, locale);
        if (!value)
            return std::nullopt;
        // "c" and "ct" mean cents; "st" or no unit means semitones, worth 100 cents each: "1 st
        // 5c" gives 105.
        const bool inCents = match.captured(2 + 2 * part).startsWith(QLatin1Char('c'));
        // Semitones come first, once; cents once.
        if (inCents ? centsSeen : (semitonesSeen || centsSeen))
            return std::nullopt;
        (inCents ? centsSeen : semitonesSeen) = true;
        cents += inCents ? *value : 100.0 * *value;
    }
    // A tolerance of a millionth of a cent keeps 18.000 semitones in range after the sum.
    if (!(std::fabs(cents) <= maximumShiftCents + 1e-6))
        return std::nullopt;
    return PitchShift::fromCents(cents);
}

QString shiftSemitoneReadout(const PitchShift &shift, const QLocale &locale)
{
    // A semitone is 1000 tenths of a cent: 6000 tenths read "+6.00 st", -1234 read "−1.234 st",
    // and zero reads "+0.00 st".
    const int tenths = shift.tenths();
    // Whole steps are 0.12 semitones: two decimals hold them exactly; tenths of a cent need three.
    const QString digits = shift.isFine() ? locale.toString(std::abs(tenths) / 1000.0, 'f', 3)
                                          : locale.toString(std::abs(tenths) / 1000.0, 'f', 2);
    return (tenths < 0 ? QString(minusSign) : QStringLiteral("+")) + digits + QStringLiteral(" st");
}

QString fineOctaveReadout(const PitchShift &shift, const QLocale &locale)
{
    // An octave is 1200 cents; trailing zeros and a bare decimal point are trimmed: 600 cents
    // gives "0.5".
    QString digits = locale.toString(std::fabs(shift.cents()) / 1200.0, 'f', 4);
    while (digits.endsWith(QLatin1Char('0')))
        digits.chop(1);
    if (digits.endsWith(locale.decimalPoint()))
        digits.chop(1);
    // A shift too small to show in four decimals reads "0", without a minus.
    return shift.tenths() < 0 && digits != QStringLiteral("0") ? QLatin1Char('-') + digits : digits;
}

QString fineRateReadout(const PitchShift &shift, const QLocale &locale)
{
    // The change of playback rate in percent: 1200 cents gives +100.0, -1200 gives -50.0.
    const double rate = 100.0 * std::exp2(shift.cents() / 1200.0) - 100.0;
    const QString digits = locale.toString(std::fabs(rate), 'f', 1);
    return (rate < 0.0 ? QLatin1Char('-') : QLatin1Char('+')) + digits;
}

std::string centsMark(const PitchShift &shift)
{
    const double cents = shift.cents();
    // Also true for -0.0, which would otherwise print as "-0".
    if (cents == 0)
        return "0c";
    // The converter's shortest fixed form of the number it read.
    std::array<char, 64> text {};
    const auto [end, error] =
        std::to_chars(text.data(), text.data() + text.size(), cents, std::chars_format::fixed);
    return std::string(text.data(), error == std::errc() ? end : text.data()) + "c";
}
