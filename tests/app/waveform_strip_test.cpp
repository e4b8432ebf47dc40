// SPDX-License-Identifier: GPL-3.0-or-later
// The waveform strip drawn offscreen: the test reads the pixels of its picture for masters whose
// extremes it knows, and drives it with the mouse and a position source of its own. Run at a
// device pixel ratio of 1 and, as waveform_strip_test_scaled, of 2.

#include "app/waveform_strip.h"
#include "engine/waveform_summary.h"

#include <QApplication>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

namespace {

constexpr std::int64_t testFrames = 100'000;

// What each channel holds at frame i, as a fraction of full scale.
using Signal = std::function<double(std::int64_t)>;

// ±0.5 with a period of 100 frames: every column shows both.
const Signal squareWave = [](std::int64_t i) { return (i / 50) % 2 == 0 ? 0.5 : -0.5; };
// Silence for the first half, then full scale both ways.
const Signal silenceThenFull = [](std::int64_t i) {
    return i < testFrames / 2 ? 0.0 : (i % 2 == 0 ? 1.0 : -1.0);
};
// The extremes the test expects a signal to show at a point of the width, 0..1.
using Extremes = std::function<std::pair<double, double>(double)>;
const Extremes squareExtremes = [](double) { return std::pair { -0.5, 0.5 }; };
const Extremes silenceThenFullExtremes = [](double at) {
    return at < 0.5 ? std::pair { 0.0, 0.0 } : std::pair { -1.0, 1.0 };
};

// A 16-bit master of the given channels.
std::shared_ptr<engine::SoundSamples> makeSound(const std::vector<Signal> &channels)
{
    auto sound = std::make_shared<engine::SoundSamples>();
    sound->channels = static_cast<int>(channels.size());
    sound->frames = testFrames;
    sound->sampleRate = 44100;
    for (std::int64_t i = 0; i < testFrames; ++i) {
        for (const Signal &channel : channels)
            sound->shorts.push_back(static_cast<std::int16_t>(
                std::clamp(std::lround(channel(i) * 32768), -32768L, 32767L)));
    }
    return sound;
}

// The summary of `sound`, which keeps the sound alive with it.
std::shared_ptr<const engine::WaveformSummary> summarise(
    const std::shared_ptr<engine::SoundSamples> &sound)
{
    auto summary = engine::WaveformSummary::build(*sound);
    if (!summary)
        return {};
    auto held =
        std::make_shared<std::pair<std::shared_ptr<engine::SoundSamples>, engine::WaveformSummary>>(
            sound, std::move(summary.value()));
    return { held, &held->second };
}

QPalette testPalette(bool dark)
{
    QPalette palette;
    palette.setColor(QPalette::Base, dark ? QColor(20, 20, 20) : QColor(255, 255, 255));
    palette.setColor(QPalette::Text, dark ? QColor(230, 230, 230) : QColor(0, 0, 0));
    palette.setColor(QPalette::Mid, QColor(128, 128, 128));
    palette.setColor(QPalette::Link, dark ? QColor(80, 160, 255) : QColor(0, 0, 255));
    palette.setColor(QPalette::Highlight, QColor(255, 0, 0));
    return palette;
}

// The rows of `column` in device pixels [top, bottom) of `image` that have `colour`.
std::vector<int> rowsOf(const QImage &image, int column, int top, int bottom, QRgb colour)
{
    std::vector<int> rows;
    for (int y = top; y < bottom; ++y) {
        if ((image.pixel(column, y) & 0xffffff) == (colour & 0xffffff))
            rows.push_back(y);
    }
    return rows;
}

// The columns of row `y` that have `colour`.
std::set<int> columnsOf(const QImage &image, int y, QRgb colour)
{
    std::set<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff))
            columns.insert(x);
    }
    return columns;
}

QImage picture(WaveformStrip &strip)
{
    return strip.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Gives `strip` the test palette, a size, and a master of the given channels with its loops.
void prepare(WaveformStrip &strip, const std::vector<Signal> &channels, QSize size,
    std::vector<engine::SoundLoop> loops = {}, bool dark = false)
{
    strip.setPalette(testPalette(dark));
    strip.resize(size);
    strip.setSound(summarise(makeSound(channels)), std::move(loops));
}

} // namespace

class WaveformStripTest : public QObject
{
    Q_OBJECT

private slots:
    void drawsEachChannelsExtremes_data();
    void drawsEachChannelsExtremes();
    void marksTheLoops_data();
    void marksTheLoops();
    void clickPutsTheLineAtItsFrame();
    void dragLeavesTheSliderAlone();
    void lineFollowsThePositionWhileThereIsOne();
    void captionShowsInTheCorner();
};

void WaveformStripTest::drawsEachChannelsExtremes_data()
{
    QTest::addColumn<std::vector<Signal>>("channels");
    QTest::addColumn<std::vector<Extremes>>("extremes");
    QTest::addColumn<bool>("dark");

    QTest::newRow("square wave") << std::vector { squareWave } << std::vector { squareExtremes }
                                 << false;
    QTest::newRow("half silence, then full scale")
        << std::vector { silenceThenFull } << std::vector { silenceThenFullExtremes } << false;
    QTest::newRow("stereo: square wave left, half silence right")
        << std::vector { squareWave, silenceThenFull }
        << std::vector { squareExtremes, silenceThenFullExtremes } << false;
    QTest::newRow("stereo, dark palette")
        << std::vector { silenceThenFull, squareWave }
        << std::vector { silenceThenFullExtremes, squareExtremes } << true;
}

void WaveformStripTest::drawsEachChannelsExtremes()
{
    QFETCH(std::vector<Signal>, channels);
    QFETCH(std::vector<Extremes>, extremes);
    QFETCH(bool, dark);
    WaveformStrip strip;
    prepare(strip, channels, { 200, 120 }, {}, dark);
    const QImage image = picture(strip);
    QCOMPARE(image.size(), QSize(200, 120) * strip.devicePixelRatioF());
    const QRgb ink = testPalette(dark).color(QPalette::Text).rgb();
    const int lanes = static_cast<int>(channels.size());
    for (int lane = 0; lane < lanes; ++lane) {
        // Lanes split the height evenly; a rule may take the first row of a lane.
        const int top = lane * image.height() / lanes + 1;
        const int bottom = (lane + 1) * image.height() / lanes;
        const double height = bottom - top;
        for (const double at : { 0.1, 0.3, 0.45, 0.55, 0.7, 0.95 }) {
            const int column = static_cast<int>(at * image.width());
            const auto [low, high] = extremes[lane](at);
            const std::vector<int> rows = rowsOf(image, column, top, bottom, ink);
            const QString where = QStringLiteral("lane %1 at %2: ").arg(lane).arg(at);
            QVERIFY2(!rows.empty(), qPrintable(where + QStringLiteral("no ink")));
            // One unbroken run from the maximum down to the minimum, nothing above or below it.
            QVERIFY2(rows.back() - rows.front() + 1 == static_cast<int>(rows.size()),
                qPrintable(where + QStringLiteral("ink in pieces")));
            const double expectedTop = top + (1.0 - high) / 2.0 * height;
            const double expectedBottom = top + (1.0 - low) / 2.0 * height;
            QVERIFY2(std::abs(rows.front() - expectedTop) <= 2.0,
                qPrintable(where
                    + QStringLiteral("top at %1, not %2").arg(rows.front()).arg(expectedTop)));
            QVERIFY2(std::abs(rows.back() - expectedBottom) <= 2.0,
                qPrintable(where
                    + QStringLiteral("bottom at %1, not %2").arg(rows.back()).arg(expectedBottom)));
        }
    }
}

void WaveformStripTest::marksTheLoops_data()
{
    QTest::addColumn<std::vector<engine::SoundLoop>>("loops");
    QTest::newRow("no loops") << std::vector<engine::SoundLoop> {};
    QTest::newRow("one loop") << std::vector<engine::SoundLoop> { { 10'000, 30'000 } };
    QTest::newRow("two loops, the second to the end")
        << std::vector<engine::SoundLoop> { { 0, 25'000 }, { 60'000, testFrames } };
}

void WaveformStripTest::marksTheLoops()
{
    QFETCH(std::vector<engine::SoundLoop>, loops);
    WaveformStrip strip;
    prepare(strip, { squareWave }, { 200, 60 }, loops);
    const QImage image = picture(strip);
    const int ratio = qRound(strip.devicePixelRatioF());
    // A marker is one pixel wide from its frame's column; the end of the sound in the last pixel.
    std::set<int> expected;
    for (const engine::SoundLoop &loop : loops) {
        for (const std::int64_t frame : { loop.start, loop.end }) {
            const auto column =
                std::min<std::int64_t>(frame * image.width() / testFrames, image.width() - ratio);
            for (int x = 0; x < ratio; ++x)
                expected.insert(static_cast<int>(column) + x);
        }
    }
    // Above the square wave's ink and in the middle of it.
    for (const int y : { image.height() / 10, image.height() / 2 }) {
        const std::set<int> marked = columnsOf(image, y, QColor(0, 0, 255).rgb());
        QCOMPARE(marked, expected);
    }
}

void WaveformStripTest::clickPutsTheLineAtItsFrame()
{
    WaveformStrip strip;
    prepare(strip, { squareWave }, { 200, 60 });
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));
    QSignalSpy clicked(&strip, &WaveformStrip::frameClicked);
    QVERIFY(!strip.lineFrame());
    for (const int x : { 0, 50, 150, 199 }) {
        QTest::mouseClick(&strip, Qt::LeftButton, {}, QPoint(x, 30));
        const std::int64_t frame = x * testFrames / 200;
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.takeFirst().at(0).value<std::int64_t>(), frame);
        QCOMPARE(strip.lineFrame(), std::optional<double>(double(frame)));
        const QImage image = picture(strip);
        const std::set<int> lined = columnsOf(image, image.height() / 10, QColor(255, 0, 0).rgb());
        QVERIFY(!lined.empty());
        QCOMPARE(*lined.begin(), qRound(x * strip.devicePixelRatioF()));
    }
    // Another button neither moves the line nor says anything.
    QTest::mouseClick(&strip, Qt::RightButton, {}, QPoint(20, 30));
    QCOMPARE(clicked.size(), 0);
    QCOMPARE(strip.lineFrame(), std::optional<double>(double(199 * testFrames / 200)));
}

void WaveformStripTest::dragLeavesTheSliderAlone()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *slider = new QScrollBar(Qt::Horizontal, &window);
    slider->setRange(-150, 150);
    slider->setFocusPolicy(Qt::StrongFocus);
    auto *strip = new WaveformStrip(&window);
    layout->addWidget(slider);
    layout->addWidget(strip);
    strip->setSound(summarise(makeSound({ squareWave })), {});
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    slider->setFocus();
    QSignalSpy clicked(strip, &WaveformStrip::frameClicked);
    const QPoint from = strip->rect().center() - QPoint(100, 0);
    QTest::mousePress(strip, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(strip, from + QPoint(step * 20, step % 3));
    QTest::mouseRelease(strip, Qt::LeftButton, {}, from + QPoint(200, 0));
    QWheelEvent wheel(QPointF(from), strip->mapToGlobal(QPointF(from)), {}, QPoint(0, 120),
        Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(strip, &wheel);
    QCOMPARE(slider->value(), 0);
    QVERIFY(slider->hasFocus());
    // The press put the line; the drag added nothing.
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(strip->lineFrame(), std::optional<double>(double(strip->frameAt(from.x()))));
}

void WaveformStripTest::lineFollowsThePositionWhileThereIsOne()
{
    WaveformStrip strip;
    prepare(strip, { squareWave }, { 200, 60 });
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));
    // The frame the test says is heard.
    struct
    {
        std::optional<double> frame;
    } position;
    const FunctionPosition source([&position] { return position.frame; });
    // Without a source, or with one that has no position, nothing runs.
    strip.followPosition();
    QVERIFY(!strip.isFollowing());
    strip.setPositionSource(&source);
    strip.followPosition();
    QVERIFY(!strip.isFollowing());

    position.frame = 1000.0;
    strip.followPosition();
    QVERIFY(strip.isFollowing());
    QCOMPARE(strip.lineFrame(), std::optional<double>(1000.0));
    // What the screen shows, painted bit by bit as the line moves: the line where it is now, and
    // nothing left where it was. (The offscreen platform's grab gives the window's size in device
    // pixels from the top left, so at a ratio of 2 it shows the left half: the positions below are
    // all in it.)
    const auto shownLine = [&] {
        const QImage shown = strip.screen()
                                 ->grabWindow(strip.winId())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        return columnsOf(shown, 5, QColor(255, 0, 0).rgb());
    };
    const int ratio = qRound(strip.devicePixelRatioF());
    for (const double frame : { 30'000.0, 31'000.5, 45'000.0, 45'600.0, 500.0 }) {
        position.frame = frame;
        QTRY_COMPARE_WITH_TIMEOUT(strip.lineFrame(), std::optional<double>(frame), 2000);
        const int column = static_cast<int>(frame * 200 * ratio / testFrames);
        std::set<int> expected;
        for (int x = 0; x < ratio; ++x)
            expected.insert(column + x);
        QTRY_COMPARE_WITH_TIMEOUT(shownLine(), expected, 2000);
    }
    // The source has no position any more: the timer stops and the line stays where it was.
    position.frame.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!strip.isFollowing(), 2000);
    QCOMPARE(strip.lineFrame(), std::optional<double>(500.0));
    // A new sound takes the line away.
    strip.setSound(summarise(makeSound({ squareWave })), {});
    QVERIFY(!strip.lineFrame());
    QVERIFY(columnsOf(picture(strip), 5, QColor(255, 0, 0).rgb()).empty());
}

void WaveformStripTest::captionShowsInTheCorner()
{
    WaveformStrip strip;
    prepare(strip, { squareWave }, { 200, 60 });
    const QRgb base = testPalette(false).color(QPalette::Base).rgb();
    // What is drawn in the top right corner, above the square wave's ink (text is smoothed: any
    // shade but the background's).
    const auto inkInCorner = [&] {
        const QImage image = picture(strip);
        int count = 0;
        for (int x = image.width() * 3 / 4; x < image.width(); ++x) {
            for (int y = 0; y < image.height() / 5; ++y)
                count += (image.pixel(x, y) & 0xffffff) != (base & 0xffffff) ? 1 : 0;
        }
        return count;
    };
    QCOMPARE(inkInCorner(), 0);
    strip.setCaption(QStringLiteral("0:08.83"));
    QCOMPARE(strip.caption(), QStringLiteral("0:08.83"));
    QVERIFY(inkInCorner() > 10);
    strip.setCaption(QString());
    QCOMPARE(inkInCorner(), 0);
}

QTEST_MAIN(WaveformStripTest)
#include "waveform_strip_test.moc"
