// SPDX-License-Identifier: GPL-3.0-or-later
// The window's shift to a tenth of a cent: what the user types in the semitone readout, the shift
// in cents it gives, the readouts of it, the slider's nearest pitch value, the mark a saved name
// starts with (as the converter's --cents names its results), and the fine steps.

#include "app/pitch_shift.h"

#include <QLocale>
#include <QTest>

// Tests how the window's pitch shift is stored as an integer count of tenths of a cent and how it
// is parsed, shown and stepped. Each typedShift row parses text under a locale. It then checks the
// tenths, whether the shift is fine, the nearest slider value, the readout and the cents mark.
// Finally it parses the readout again to close the loop. Other cases cover text that must be
// refused, every slider value from -150 to 150, and one-cent steps that stop at ±18000 tenths.
class PitchShiftTest : public QObject
{
    Q_OBJECT

private slots:
    void typedShift_data();
    void typedShift();
    void refusedText_data();
    void refusedText();
    void pitchValuesKeepTheSlidersReadout();
    void fineSteps_data();
    void fineSteps();
};

void PitchShiftTest::typedShift_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("tenths");
    // In every row, fine is true exactly when tenths is not a multiple of 120. The readout then
    // shows three decimals, and two otherwise: 2880 = 24 * 120 gives "+2.88 st", while 350 gives
    // "−0.350 st".
    QTest::addColumn<bool>("fine");
    QTest::addColumn<int>("pitchValue");
    QTest::addColumn<QString>("readout");
    QTest::addColumn<QString>("mark");

    // tenths = 10 * (100 * semitones + cents); the pitch value is tenths / 120 rounded, half away
    // from zero; the mark is the cents' shortest decimal and "c".
    QTest::newRow("semitones and cents, true minus")
        << "C" << QStringLiteral("+3 st \u221212 ct") << 2880 << false << 24
        << QStringLiteral("+2.88 st") << "288c";
    // -350 / 120 = -2.92, which is nearest to -3; the mark drops the trailing zero of -35.0 cents.
    QTest::newRow("negative semitones")
        << "C"
        << "-0.35 st" << -350 << true << -3 << QStringLiteral("\u22120.350 st") << "-35c";
    QTest::newRow("cents alone") << "C"
                                 << "+400 ct" << 4000 << true << 33 << "+4.000 st"
                                 << "400c";
    QTest::newRow("cents as c, no spaces")
        << "C"
        << "-23c" << -230 << true << -2 << QStringLiteral("\u22120.230 st") << "-23c";
    QTest::newRow("a bare number is semitones") << "C"
                                                << "7" << 7000 << true << 58 << "+7.000 st"
                                                << "700c";
    // One tenth of a cent is 1 tenth: fine, slider value 0, and a readout of 0.001 semitones.
    QTest::newRow("tenth of a cent") << "C"
                                     << "0.1 ct" << 1 << true << 0 << "+0.001 st"
                                     << "0.1c";
    QTest::newRow("rounded to the tenth") << "C"
                                          << "12.46 ct" << 125 << true << 1 << "+0.125 st"
                                          << "12.5c";
    // 60 / 120 = 0.5 exactly, so the half-away-from-zero rule gives 1.
    QTest::newRow("half a step rounds up") << "C"
                                           << "6 ct" << 60 << true << 1 << "+0.060 st"
                                           << "6c";
    QTest::newRow("one step") << "C"
                              << "12 ct" << 120 << false << 1 << "+0.12 st"
                              << "12c";
    QTest::newRow("top of the range") << "C"
                                      << "+18 st" << 18000 << false << 150 << "+18.00 st"
                                      << "1800c";
    QTest::newRow("bottom in cents")
        << "C"
        << "-1800 ct" << -18000 << false << -150 << QStringLiteral("\u221218.00 st") << "-1800c";
    // -1500 / 120 = -12.5 rounds away from zero to -13. The German readout uses a decimal comma
    // and the true minus.
    QTest::newRow("German comma") << "de_DE"
                                  << "-1,5 st" << -1500 << true << -13
                                  << QStringLiteral("\u22121,500 st") << "-150c";
    // Under de_DE a full stop is still accepted as the decimal point. The mark keeps a full stop
    // whatever the locale, while the readout follows it.
    QTest::newRow("German full stop too") << "de_DE"
                                          << "2.5 ct" << 25 << true << 0 << "+0,025 st"
                                          << "2.5c";
    QTest::newRow("zero") << "C"
                          << "0" << 0 << false << 0 << "+0.00 st"
                          << "0c";
}

void PitchShiftTest::typedShift()
{
    QFETCH(QString, locale);
    QFETCH(QString, typed);
    QFETCH(int, tenths);
    QFETCH(bool, fine);
    QFETCH(int, pitchValue);
    QFETCH(QString, readout);
    QFETCH(QString, mark);
    const QLocale inUse(locale);
    const std::optional<PitchShift> shift = parseShift(typed, inUse);
    QVERIFY(shift.has_value());
    QCOMPARE(shift->tenths(), tenths);
    // cents() is tenths over ten, so 125 tenths gives 12.5.
    QCOMPARE(shift->cents(), tenths / 10.0);
    QCOMPARE(shift->isFine(), fine);
    QCOMPARE(shift->pitchValue(), pitchValue);
    QCOMPARE(shiftSemitoneReadout(*shift, inUse), readout);
    QCOMPARE(QString::fromStdString(centsMark(*shift)), mark);
    // What the readout shows reads back as the same shift.
    QCOMPARE(parseShift(readout, inUse), shift);
}

// Refused text breaks one of four rules: it is not a number, its units are out of order or
// repeated, it has two signs, or it lies outside -18000 to 18000 tenths.
void PitchShiftTest::refusedText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty") << "";
    QTest::newRow("words") << "three semitones";
    QTest::newRow("cents before semitones") << "12 ct 3 st";
    QTest::newRow("semitones twice") << "3 st 2 st";
    // 18.01 semitones is 18010 tenths, ten past the top.
    QTest::newRow("past the top") << "+18.01 st";
    QTest::newRow("past the bottom in cents") << "-1800.1 ct";
    QTest::newRow("no number") << "st";
    QTest::newRow("two signs") << "+-3 st";
}

void PitchShiftTest::refusedText()
{
    QFETCH(QString, typed);
    QVERIFY(!parseShift(typed, QLocale::c()).has_value());
}

void PitchShiftTest::pitchValuesKeepTheSlidersReadout()
{
    // Every slider value is a shift of 12 * v cents that is not fine, and its nearest value is v.
    for (int v = -150; v <= 150; ++v) {
        // v = -150 and 150 give the range ends of -18000 and 18000 tenths.
        const PitchShift shift = PitchShift::fromPitchValue(v);
        QVERIFY(!shift.isFine());
        QCOMPARE(shift.tenths(), 120 * v);
        QCOMPARE(shift.pitchValue(), v);
    }
}

void PitchShiftTest::fineSteps_data()
{
    QTest::addColumn<int>("fromTenths");
    QTest::addColumn<int>("cents");
    QTest::addColumn<int>("toTenths");
    QTest::addColumn<int>("pitchValue");

    // A step of one cent moves 10 tenths, so 600 becomes 610, whose nearest slider value is still
    // 610 / 120 = 5.08, so 5.
    QTest::newRow("up from a slider value") << 600 << 1 << 610 << 5;
    QTest::newRow("down from a slider value") << 600 << -1 << 590 << 5;
    QTest::newRow("up onto the next value") << 1110 << 1 << 1120 << 9;
    // -5 / 120 is nearest to 0, so crossing zero does not move the slider value.
    QTest::newRow("down through zero") << 5 << -1 << -5 << 0;
    // 17995 + 10 = 18005 is past the top and is held at 18000.
    QTest::newRow("stops at the top") << 17995 << 1 << 18000 << 150;
    QTest::newRow("stops at the bottom") << -18000 << -1 << -18000 << -150;
}

void PitchShiftTest::fineSteps()
{
    QFETCH(int, fromTenths);
    QFETCH(int, cents);
    QFETCH(int, toTenths);
    QFETCH(int, pitchValue);
    const PitchShift stepped = PitchShift::fromTenths(fromTenths).steppedBy(cents);
    QCOMPARE(stepped.tenths(), toTenths);
    QCOMPARE(stepped.pitchValue(), pitchValue);
}

QTEST_GUILESS_MAIN(PitchShiftTest)
#include "pitch_shift_test.moc"
