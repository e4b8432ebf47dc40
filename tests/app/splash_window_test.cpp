// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/splash_window.h"
#include "fakes.h"
#include "tests/common/wav_builder_qt.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Qt Test runs each private slot below as a test, in declaration order; a slot ending in _data
// supplies the rows that the slot of the same name reads with QFETCH.
class SplashWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void frameAndSize();
    void pictureFillsTheInside();
    void labels();
    void labelFonts_data();
    void labelFonts();
    void centredOnOwnerOrScreen();
    void aboutSoundPath_data();
    void aboutSoundPath();
    void aboutSequence();
    void aboutEndsItsSoundWhenItsOwnerGoes();

private:
    // A media folder holding the preferred About sound, whose path it gives.
    static QString preferredSoundIn(const QTemporaryDir &media)
    {
        const QString path = QDir(media.path()).filePath(QStringLiteral("The Microsoft Sound.wav"));
        // Gives an empty string when the write fails, which aboutSequence checks with isEmpty
        // before it starts the About box.
        return writeFile(path, masterBytes(10, 0)) ? path : QString();
    }
};

namespace {

// Counts the paint events of the windows named `startup`.
class PaintCounter : public QObject
{
public:
    // Grows across every window named "startup", not just one, because the filter is installed on
    // the whole application.
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // "startup" is the object name that frameAndSize checks the splash carries, so only the
        // splash's paints are counted.
        if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("startup"))
            ++count;
        // Returning false lets the paint event go on to the window, so counting never stops it
        // from drawing.
        return false;
    }
};

} // namespace

void SplashWindowTest::frameAndSize()
{
    SplashWindow window;
    window.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.objectName(), QStringLiteral("startup"));
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(window.windowType(), Qt::Tool);
    // The frame adds 2 pixels on each side of the 320 x 200 inside: 320 + 2 + 2 = 324 and 200 + 2
    // + 2 = 204.
    QCOMPARE(window.frameGeometry().size(), QSize(324, 204));
    QCOMPARE(window.contentsRect(), QRect(2, 2, 320, 200));
    QCOMPARE(window.palette().color(QPalette::Window), QColor(192, 192, 192));
    QVERIFY(window.autoFillBackground());
}

void SplashWindowTest::pictureFillsTheInside()
{
    const QImage picture(QStringLiteral(":/splash.bmp"));
    QCOMPARE(picture.size(), QSize(320, 200));
    QCOMPARE(picture.format(), QImage::Format_Indexed8);

    SplashWindow window;
    window.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // grab() takes in the 2-pixel frame, so picture pixel (x, y) sits at (x + 2, y + 2). Both
    // images go to RGB32 so the indexed bitmap and the grab are compared by colour, not by palette
    // index.
    const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage expected = picture.convertToFormat(QImage::Format_RGB32);
    // Above Label1 and Label2 nothing covers the picture: pixel for pixel, inside the frame.
    const int top = 160;
    for (int y = 0; y < top; ++y) {
        for (int x = 0; x < 320; ++x) {
            if (shown.pixel(x + 2, y + 2) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("picture differs at %1,%2").arg(x).arg(y)));
        }
    }
}

void SplashWindowTest::labels()
{
    SplashWindow window;
    window.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *label1 = window.findChild<QLabel *>(QStringLiteral("Label1"));
    auto *label2 = window.findChild<QLabel *>(QStringLiteral("Label2"));
    QVERIFY(label1 != nullptr && label2 != nullptr);

    QCOMPARE(label1->text(), QStringLiteral("Quorbel ver1.0"));
    // Label1 stays hidden after showCentred and only appears with showTitle. Label2 shows at once.
    QVERIFY(!label1->isVisible());
    QVERIFY(label1->autoFillBackground());
    QCOMPARE(label1->palette().color(QPalette::Window), QColor(255, 255, 0));
    QCOMPARE(label1->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    QVERIFY(label2->text().endsWith(QStringLiteral("@example.org")));
    QVERIFY(label2->isVisible());
    QVERIFY(!label2->autoFillBackground());
    QCOMPARE(label2->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // The text's advance in the label's own font must fit the label's width, so neither line is
    // clipped.
    QVERIFY(QFontMetrics(label2->font()).horizontalAdvance(label2->text()) <= label2->width());
    QVERIFY(QFontMetrics(label1->font()).horizontalAdvance(label1->text()) <= label1->width());

    // Places inside the 2-pixel frame, at 15 twips per pixel: Label1 480, 2520, 4275 x 420 and
    // Label2 3120, 2760, 1575 x 255.
    QCOMPARE(window.logicalDpiX(), 96);
    // At 96 dpi there are 1440 / 96 = 15 twips per pixel. For Label1: 480 / 15 = 32, 2520 / 15 =
    // 168, 4275 / 15 = 285 and 420 / 15 = 28. For Label2: 3120 / 15 = 208, 2760 / 15 = 184, 1575 /
    // 15 = 105 and 255 / 15 = 17.
    QCOMPARE(label1->geometry(), QRect(2 + 32, 2 + 168, 285, 28));
    QCOMPARE(label2->geometry(), QRect(2 + 208, 2 + 184, 105, 17));

    // The version and licence line, About's only: on the picture's light band, right of its
    // caption and clear of the other labels, and whole in its width.
    auto *licence = window.findChild<QLabel *>(QStringLiteral("licenceLabel"));
    QVERIFY(licence != nullptr);
    QVERIFY(!licence->isVisible());
    QVERIFY(
        QRegularExpression(QStringLiteral("^Tonvare [0-9]+(\\.[0-9]+)* \u00b7 GPL-3\\.0-or-later$"))
            .match(licence->text())
            .hasMatch());
    // It spans x 102 to 319 and y 152 to 168, so it ends one row above Label1's top at y 170.
    QCOMPARE(licence->geometry(), QRect(2 + 100, 2 + 150, 218, 17));
    QVERIFY(!licence->geometry().intersects(label1->geometry()));
    QVERIFY(!licence->geometry().intersects(label2->geometry()));
    QVERIFY(QFontMetrics(licence->font()).horizontalAdvance(licence->text()) <= licence->width());

    // showTitle is the About path's call. It reveals Label1 and the licence line together, as
    // startAbout's box shows in aboutSequence.
    window.showTitle();
    QVERIFY(label1->isVisible());
    QVERIFY(licence->isVisible());
}

void SplashWindowTest::labelFonts_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");

    // QFontInfo reports the font actually matched, not the one asked for, so these rows pass only
    // where the named families are installed.
    QTest::newRow("title in IPAGothic") << "Label1"
                                        << "IPAGothic" << 12 << true;
    QTest::newRow("contact in IPAPGothic") << "Label2"
                                           << "IPAPGothic" << 9 << false;
}

void SplashWindowTest::labelFonts()
{
    QFETCH(QString, label);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);

    SplashWindow window;
    // The window is never shown, because its child labels and their fonts exist from construction.
    const QFontInfo font(window.findChild<QLabel *>(label)->font());
    QCOMPARE(font.family(), family);
    QCOMPARE(font.pointSize(), pointSize);
    QCOMPARE(font.bold(), bold);
}

void SplashWindowTest::centredOnOwnerOrScreen()
{
    QWidget owner;
    owner.setGeometry(100, 150, 600, 400);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    {
        // The scope destroys the owned box before the ownerless one appears. Given a parent, it is
        // still a top-level window, as isWindow confirms.
        SplashWindow owned(&owner);
        owned.showCentred();
        QVERIFY(QTest::qWaitForWindowExposed(&owned));
        QVERIFY(owned.isWindow());
        QCOMPARE(owned.parentWidget(), &owner);
        QCOMPARE(owned.frameGeometry().center(), owner.frameGeometry().center());
    }
    SplashWindow ownerless;
    ownerless.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&ownerless));
    // availableGeometry leaves out the screen's reserved areas, so centring is within the usable
    // part.
    QCOMPARE(ownerless.frameGeometry().center(), ownerless.screen()->availableGeometry().center());
}

void SplashWindowTest::aboutSoundPath_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the preferred sound")
        << QStringList { "The Microsoft Sound.wav", "tada.wav" } << "The Microsoft Sound.wav";
    QTest::newRow("the chime") << QStringList { "tada.wav" } << "tada.wav";
    // With neither file present the chime's path still comes back, so the caller always gets a
    // path.
    QTest::newRow("the chime even when missing") << QStringList() << "tada.wav";
}

void SplashWindowTest::aboutSoundPath()
{
    QFETCH(QStringList, present);
    QFETCH(QString, expected);
    QTemporaryDir media;
    QVERIFY(media.isValid());
    for (const QString &name : present)
        QVERIFY(writeFile(QDir(media.path()).filePath(name), masterBytes(10, 0)));
    // The leading :: calls the free function rather than this test slot of the same name.
    QCOMPARE(::aboutSoundPath(media.path()), QDir(media.path()).filePath(expected));
}

// The About box shows at once and draws itself while its sound plays on another thread: the
// caller's event loop goes on throughout. After the sound it stays up aboutHoldMs, then goes.
void SplashWindowTest::aboutSequence()
{
    QWidget owner;
    owner.resize(400, 100);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const QString preferred = preferredSoundIn(media);
    QVERIFY(!preferred.isEmpty());
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    HeldSoundService sound;

    // The QPointer turns null when the box is deleted, which is how the test sees the box go.
    const QPointer<SplashWindow> box = startAbout(&owner, sound, media.path());

    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->parentWidget(), &owner);
    QVERIFY(box->findChild<QLabel *>(QStringLiteral("Label1"))->isVisible());
    // HeldSoundService keeps the sound playing until release(), so the box stays in its playing
    // phase for the checks that follow.
    QTRY_VERIFY(sound.isPlaying());
    QCOMPARE(sound.requests(), QList<SoundRequest>({ { preferred, helpers::soundSync } }));
    // One request arrived from a thread other than the test's, which is what frees the window's
    // thread to paint.
    QCOMPARE(sound.requestsFromOtherThreads(), 1);
    // Painted while the sound plays: the window thread was not held by it.
    QTRY_VERIFY(paints.count > 0);
    QVERIFY(sound.isPlaying());
    qApp->removeEventFilter(&paints);

    QElapsedTimer sinceTheSound;
    sound.release();
    // The timer starts after release, so elapsed undercounts the time since the sound ended; the
    // check at the end is therefore a safe lower bound.
    sinceTheSound.start();
    QTRY_VERIFY(!sound.isPlaying());
    QVERIFY(box);
    QVERIFY(box->isVisible());
    // Four times the hold gives the box slack to close on a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT(box.isNull(), 4 * aboutHoldMs);
    QVERIFY(sinceTheSound.elapsed() >= aboutHoldMs);
    // Ending naturally adds no stop request, unlike when the owner is destroyed.
    QCOMPARE(sound.requests(), QList<SoundRequest>({ { preferred, helpers::soundSync } }));
}

// When the owner goes while the About sound plays, the box goes with it and stops the sound
// rather than waiting for it to end.
void SplashWindowTest::aboutEndsItsSoundWhenItsOwnerGoes()
{
    auto owner = std::make_unique<QWidget>();
    owner->show();
    QVERIFY(QTest::qWaitForWindowExposed(owner.get()));
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const QString preferred = preferredSoundIn(media);
    HeldSoundService sound;

    const QPointer<SplashWindow> box = startAbout(owner.get(), sound, media.path());
    QTRY_VERIFY(sound.isPlaying());
    // Destroying the owner deletes its child box at once, so the next checks need no QTRY wait.
    owner.reset();

    QVERIFY(box.isNull());
    QVERIFY(!sound.isPlaying());
    // The stop goes as a second request, in async mode, with the stop path.
    QCOMPARE(sound.requests(),
        QList<SoundRequest>({ { preferred, helpers::soundSync },
            { helpers::stopRequestPath, helpers::soundAsync } }));
}

// Creates the QApplication and runs the slots. The .moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(SplashWindowTest)
#include "splash_window_test.moc"
