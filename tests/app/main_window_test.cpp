// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/live_preview.h"
#include "app/main_window.h"
#include "app/splash_window.h"
#include "app/waveform_strip.h"
#include "engine/waveform_summary.h"
#include "fakes.h"
#include "tests/common/wav_builder_qt.h"
#include "tests/modal_answer.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <sndfile.h>

namespace {

// The files the tests drop and open. Masters are 8-bit mono; the others are refused.
const QString masterA = QStringLiteral("a.wav");
const QString masterB = QStringLiteral("b.wav");
const QString masterC = QStringLiteral("c.wav");
const QString nineChannels = QStringLiteral("nine.wav");
const QString notes = QStringLiteral("notes.txt");
const QString missing = QStringLiteral("missing.wav");

const QString designText = QStringLiteral("Drop Master Wavfile");

// Delivers a drag of `mime` onto `target` and, unless the drag was refused on entering, drops it.
// Returns whether the drag was accepted.
bool dragAndDrop(QWidget *target, QMimeData *mime)
{
    const QPoint position = target->rect().center();
    QDragEnterEvent enter(position, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    // Events start out accepted, so the enter event is ignored first: afterwards only a handler
    // that accepts it, or its proposed action, makes isAccepted() true.
    enter.ignore();
    QApplication::sendEvent(target, &enter);
    // A drag refused on entering gets no move and no drop, as in a real drag. The "text without
    // files" rows rely on this and expect false here.
    if (!enter.isAccepted())
        return false;
    // A move event comes between enter and drop, as in a real drag, for targets that check the
    // position again before the drop.
    QDragMoveEvent move(position, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(position), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // The result tells only whether the enter event was accepted. A drop that loads nothing, such
    // as a missing file, still counts as accepted.
    return true;
}

// Mime data as a file manager gives it: the files as URLs and their paths as text.
std::unique_ptr<QMimeData> fileDrag(const QStringList &paths)
{
    // The caller owns the returned mime data and must keep it alive until dragAndDrop has sent all
    // three events.
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    // The paths also go in as text, one per line, so a drop of files carries text as well. The
    // text-only rows then show that text alone is not enough.
    mime->setText(paths.join(QLatin1Char('\n')));
    return mime;
}

// Mime data with text and no URLs. A drop of only this is expected to be refused at the enter
// event.
std::unique_ptr<QMimeData> textDrag(const QString &text)
{
    auto mime = std::make_unique<QMimeData>();
    mime->setText(text);
    return mime;
}

using DialogAnswer = ModalAnswerFor<QFileDialog>;

// Picks `name` in Qt's own file dialog, in its folder `folder`, typing the bare name into its name
// field. A cancel when `name` is empty. Only the one test of the real dialog uses it.
std::function<void(QFileDialog *)> pick(const QString &folder, const QString &name)
{
    // The lambda captures by value because it runs later, when the window's Open action brings up
    // the dialog.
    return [folder, name](QFileDialog *dialog) {
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // A missing name field is treated like an empty name: Escape cancels, so the modal dialog
        // cannot block the test.
        if (name.isEmpty() || edit == nullptr) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
        // Typed before the folder's files are listed, the name selects the folder itself.
        dialog->setDirectory(folder);
        // The list view's rows under its root index stand for the folder listing. Typing only
        // starts once it has at least one row.
        auto *list = dialog->findChild<QListView *>(QStringLiteral("listView"));
        QTRY_VERIFY(list != nullptr && list->model()->rowCount(list->rootIndex()) > 0);
        edit->clear();
        QTest::keyClicks(edit, name);
        // Return in the name field accepts the dialog with the typed name.
        QTest::keyClick(edit, Qt::Key_Return);
    };
}

// Builds a style option that mirrors the bar's range, position, steps and direction, so the style
// returns the rectangle it would paint for `part`. The slider test clicks the centres of the
// add-line arrow (+1) and the add-page trough (+pageStep, here 10).
QRect subControlRect(QScrollBar *bar, QStyle::SubControl part)
{
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

} // namespace

// Each test gets a fresh temporary tree from init(): app/media, files with the five sample files,
// and a window built over the reused sound and message services and a new dialog service.
// cleanup() takes them down in reverse order.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test: sets the C locale, makes the folders and files, clears what the
    // services recorded, and builds m_window.
    void init();
    // Destroys the window before the dialog service it was given, and the temporary tree last. It
    // then puts the C locale back after the readouts test changed it.
    void cleanup();

    void firstShowState();
    void iconHasTwoSixteenColourImages();
    void menuBar();
    void screenHasTheExpectedDpi();
    // Picks the pixel rectangles for the resolution named by expectedDpi().
    void controlGeometry_data();
    void controlGeometry();
    void readoutsFitTheirLabels_data();
    void readoutsFitTheirLabels();
    void controlsStayPutOnResize();
    void statusLineSitsUnderTheControls();
    void smallestSizeKeepsEveryControlWhole();
    void waveformTakesTheRestOfALargeWindow();
    void dragOverTheWaveformLeavesTheSlider();
    void statusTexts_data();
    void statusTexts();
    void statusLineSaysWhatWasLoaded();
    void largeLoadRunsOnTheWorkerAndCancelKeepsTheMasterBefore();
    void readouts_data();
    void readouts();
    void sliderChangesAfterArrowPageKeyAndDragEnd();
    void drop_data();
    void drop();
    void openSequence_data();
    void openSequence();
    void realOpenDialogRemembersTheLastName();
    void attention();
    void stopRequestsTheStopSound();
    void endClosesTheWindowAndKeepsTheWorkFile();
    void workFolder_data();
    void workFolder();
    void about();

private:
    // Every test file name resolves inside the temporary "files" folder.
    QString filePath(const QString &name) const { return m_files.filePath(name); }
    // Looks the widget up by object name anywhere below the window, giving null if there is none.
    QWidget *control(const char *name) const
    {
        return m_window->findChild<QWidget *>(QLatin1String(name));
    }
    QLineEdit *text1() const { return m_window->findChild<QLineEdit *>(QStringLiteral("Text1")); }
    // The label must exist: the result of findChild is used without a check.
    QString labelText(const char *name) const
    {
        return m_window->findChild<QLabel *>(QLatin1String(name))->text();
    }
    QScrollBar *pitchc() const
    {
        return m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    }
    // No message when `mentions` is empty; otherwise one "Tonvare" message box that mentions it.
    void checkReported(const QString &mentions)
    {
        if (mentions.isEmpty()) {
            QCOMPARE(m_messages.messages.size(), 0);
            return;
        }
        QCOMPARE(m_messages.messages.size(), 1);
        QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
        QVERIFY2(m_messages.messages[0].text.contains(mentions),
            qPrintable(m_messages.messages[0].text));
    }

    // Change and SAVE are expected to be enabled together. A mismatch is warned about, and only
    // both enabled counts as enabled.
    bool commandsEnabled() const
    {
        const bool change = control("Command1")->isEnabled();
        const bool save = control("Command4")->isEnabled();
        if (change != save)
            qWarning("Change and SAVE disagree");
        return change && save;
    }
    // Gives an empty array when the file cannot be opened. That differs from any sample file here,
    // so a wrong `loaded` name makes the comparison fail.
    QByteArray fileBytes(const QString &name) const
    {
        QFile file(filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Clicks the action's place on the menu bar itself rather than triggering it, so the click
    // goes through the bar's own mouse handling.
    void clickMenuBarItem(const char *name)
    {
        QMenuBar *bar = m_window->menuBar();
        QAction *action = m_window->findChild<QAction *>(QLatin1String(name));
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(action).center());
    }

    // Owns the whole temporary tree. It is reset after the window so that files stay in place
    // while the window is torn down.
    std::unique_ptr<QTemporaryDir> m_dir;
    QDir m_files;
    // The application folder is passed with a trailing slash; the work folder is made inside it.
    QString m_applicationFolder;
    // Not created by init(). The workFolder test expects the window to fall back to "data/Wav_tmp"
    // when the program folder cannot be written.
    QString m_userDataFolder;
    // The sound and message services live for the whole run; init() clears their requests, onPlay
    // hook and messages so that no test sees another's.
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    // Rebuilt by init() for each test, so its answers, presets and file name start empty.
    std::unique_ptr<FakeCommonDialog> m_dialog;
    // Declared after the services it is built over, so as the last member it is destroyed first.
    std::unique_ptr<MainWindow> m_window;
};

void MainWindowTest::init()
{
    // Number readouts and status lengths are formatted in the default locale. C gives "0.05" and
    // "44.1 kHz"; the German rows switch it themselves.
    QLocale::setDefault(QLocale::c());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    // The media folder is where the About test expects the window to find tada.wav.
    QVERIFY(root.mkpath(QStringLiteral("app/media")));
    QVERIFY(root.mkpath(QStringLiteral("files")));
    m_applicationFolder = root.filePath(QStringLiteral("app"));
    m_userDataFolder = root.filePath(QStringLiteral("data"));
    m_files = QDir(root.filePath(QStringLiteral("files")));

    // The first argument is the number of samples: masterB's 30 and masterC's 20 are the sample
    // counts other tests rely on.
    QVERIFY(writeFile(filePath(masterA), masterBytes(50, 10)));
    QVERIFY(writeFile(filePath(masterB), masterBytes(30, 100)));
    QVERIFY(writeFile(filePath(masterC), masterBytes(20, 200)));
    // More channels than a master may have: refused, though libsndfile reads it.
    QVERIFY(writeFile(filePath(nineChannels), wavBytes(9, 16, QByteArray(72, '\x11'))));
    // A text file with a .txt name: dropping it must be refused with a message that names it.
    QVERIFY(writeFile(filePath(notes), "hello, this is no sound\n"));

    m_sound.requests.clear();
    m_sound.onPlay = nullptr;
    m_messages.messages.clear();
    m_dialog = std::make_unique<FakeCommonDialog>();
    // Built only after the files exist. The services struct binds the sound, dialog and message
    // services that the window then uses.
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, *m_dialog, m_messages },
        m_applicationFolder + QLatin1Char('/'), m_userDataFolder);
}

void MainWindowTest::cleanup()
{
    // The window goes first because it keeps the dialog and other services it was given.
    m_window.reset();
    m_dialog.reset();
    m_dir.reset();
    QLocale::setDefault(QLocale::c());
}

void MainWindowTest::firstShowState()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    // The object names checked here and below are the ones every other test finds the controls by.
    QCOMPARE(m_window->objectName(), QStringLiteral("Form1"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Tonvare"));
    QCOMPARE(text1()->text(), designText);
    QVERIFY(!text1()->isReadOnly());
    QCOMPARE(qobject_cast<QPushButton *>(control("Command1"))->text(), QStringLiteral("Change"));
    QCOMPARE(qobject_cast<QPushButton *>(control("Command2"))->text(), QStringLiteral("STOP"));
    QCOMPARE(qobject_cast<QPushButton *>(control("Command3"))->text(), QStringLiteral("END"));
    QCOMPARE(qobject_cast<QPushButton *>(control("Command4"))->text(), QStringLiteral("SAVE"));
    // With no master loaded, Change and SAVE start disabled while STOP and END work at once.
    QVERIFY(!control("Command1")->isEnabled());
    QVERIFY(!control("Command4")->isEnabled());
    QVERIFY(control("Command2")->isEnabled());
    QVERIFY(control("Command3")->isEnabled());
    QCOMPARE(labelText("Label2"), QStringLiteral("Pitch(oct)"));
    QCOMPARE(labelText("Label1"), QStringLiteral("0"));
    QCOMPARE(labelText("Label3"), QStringLiteral("0"));
    QCOMPARE(labelText("Label4"), QStringLiteral("%"));
    // The percent readout is right-aligned so that its figures end against the "%" label beside
    // it.
    QVERIFY(m_window->findChild<QLabel *>(QStringLiteral("Label3"))->alignment() & Qt::AlignRight);
    for (const char *name : { "Label1", "Label2", "Label3", "Label4" })
        QVERIFY2(!m_window->findChild<QLabel *>(QLatin1String(name))->autoFillBackground(), name);

    QScrollBar *bar = pitchc();
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    // The slider counts hundredths of an octave: 150 reads as 1.5 octaves, and pitch() gives the
    // raw value.
    QCOMPARE(bar->minimum(), -150);
    QCOMPARE(bar->maximum(), 150);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->singleStep(), 1);
    QCOMPARE(bar->pageStep(), 10);
    QCOMPARE(m_window->pitch(), 0);
    QVERIFY(!m_window->hasMaster());

    const Qt::WindowFlags flags = m_window->windowFlags();
    // No maximize button, since the controls sit at fixed places.
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(m_window->acceptDrops());
    QVERIFY(text1()->acceptDrops());

    // The window is centred on the screen's available area. Two pixels of Manhattan distance allow
    // for an odd width or height.
    const QPoint screenCentre = m_window->screen()->availableGeometry().center();
    const QPoint windowCentre = m_window->frameGeometry().center();
    QVERIFY2((screenCentre - windowCentre).manhattanLength() <= 2,
        qPrintable(QStringLiteral("window centre %1,%2, screen centre %3,%4")
                       .arg(windowCentre.x())
                       .arg(windowCentre.y())
                       .arg(screenCentre.x())
                       .arg(screenCentre.y())));

    // Without any preparation, the work folder is "Wav_tmp" inside the application folder, and it
    // has been made by the time the constructor returns.
    QCOMPARE(m_window->workFolder(), QDir(m_applicationFolder).filePath(QStringLiteral("Wav_tmp")));
    QVERIFY(QFileInfo(m_window->workFolder()).isDir());
}

void MainWindowTest::iconHasTwoSixteenColourImages()
{
    // Both icon sizes must be in the window icon. Each image is also checked to be palette-based
    // with at most 16 colours.
    const QList<QSize> sizes = m_window->windowIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(32, 32)));
    QVERIFY(sizes.contains(QSize(16, 16)));
    for (const QString &name :
        { QStringLiteral(":/icon_32.png"), QStringLiteral(":/icon_16.png") }) {
        const QImage image(name);
        QVERIFY2(!image.isNull(), qPrintable(name));
        QCOMPARE(image.format(), QImage::Format_Indexed8);
        QVERIFY2(image.colorCount() <= 16, qPrintable(name));
    }
    QCOMPARE(QImage(QStringLiteral(":/icon_32.png")).size(), QSize(32, 32));
    QCOMPARE(QImage(QStringLiteral(":/icon_16.png")).size(), QSize(16, 16));
}

void MainWindowTest::menuBar()
{
    QMenuBar *bar = m_window->menuBar();
    const QList<QAction *> top = bar->actions();
    // Four top-level entries: File, Play, Attention and About.
    QCOMPARE(top.size(), 4);
    auto *fl = m_window->findChild<QMenu *>(QStringLiteral("fl"));
    QVERIFY(fl != nullptr);
    QCOMPARE(top[0], fl->menuAction());
    QCOMPARE(fl->title(), QStringLiteral("&File"));
    // The Play menu (live preview) sits between File and Attention.
    auto *play = m_window->findChild<QMenu *>(QStringLiteral("play"));
    QVERIFY(play != nullptr);
    QCOMPARE(top[1], play->menuAction());
    QCOMPARE(top[2]->objectName(), QStringLiteral("att"));
    QCOMPARE(top[2]->text(), QStringLiteral("Attention"));
    // Attention and About are plain actions with no submenu, so clicking them on the bar acts at
    // once.
    QVERIFY(top[2]->menu() == nullptr);
    QCOMPARE(top[3]->objectName(), QStringLiteral("abt"));
    QCOMPARE(top[3]->text(), QStringLiteral("About"));
    QVERIFY(top[3]->menu() == nullptr);

    const QList<QAction *> items = fl->actions();
    // File holds just Open and Save as, in that order.
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0]->objectName(), QStringLiteral("opn"));
    QCOMPARE(items[0]->text(), QStringLiteral("Open"));
    QCOMPARE(items[1]->objectName(), QStringLiteral("sva"));
    QCOMPARE(items[1]->text(), QStringLiteral("Save as"));
}

// The geometry rows hold for one resolution; ctest runs this test at 96 and at 120 dots per inch
// and says which in TONVARE_TEST_DPI.
static int expectedDpi()
{
    // An unset or non-positive value falls back to 96.
    const int dpi = qEnvironmentVariableIntValue("TONVARE_TEST_DPI");
    return dpi > 0 ? dpi : 96;
}

void MainWindowTest::screenHasTheExpectedDpi()
{
    // Guards the geometry rows: at any other logical resolution their pixel values would not
    // apply.
    QCOMPARE(m_window->logicalDpiX(), expectedDpi());
    QCOMPARE(m_window->logicalDpiY(), expectedDpi());
}

void MainWindowTest::controlGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("pixels");

    // The controls' twip places (x, y, width, height) at 15 twips per pixel (96 dpi) and 12
    // (120 dpi), rounded to the nearest pixel.
    struct Row
    {
        const char *name;
        QRect at96;
        QRect at120;
    };
    // Each pixel value is its twips divided by twips per pixel and rounded. For Text1, 60 / 15 = 4
    // and 2295 / 15 = 153 at 96 dpi, and 60 / 12 = 5 and 2295 / 12 = 191.25 → 191 at 120 dpi.
    const Row rows[] = {
        { "Text1", QRect(4, 0, 153, 21), QRect(5, 0, 191, 26) }, // 60, 0, 2295, 315
        { "Command1", QRect(168, 0, 73, 21), QRect(210, 0, 91, 26) }, // 2520, 0, 1095, 315
        { "Command2", QRect(252, 0, 73, 21), QRect(315, 0, 91, 26) }, // 3780, 0, 1095, 315
        { "Label2", QRect(4, 24, 57, 17), QRect(5, 30, 71, 21) }, // 60, 360, 855, 255
        { "Label1", QRect(60, 24, 40, 17), QRect(75, 30, 50, 21) }, // 900, 360, 600, 255
        { "Label3", QRect(104, 24, 33, 13), QRect(130, 30, 41, 16) }, // 1560, 360, 495, 195
        { "Label4", QRect(140, 24, 17, 13), QRect(175, 30, 21, 16) }, // 2100, 360, 255, 195
        { "Command4", QRect(168, 32, 73, 21), QRect(210, 40, 91, 26) }, // 2520, 480, 1095, 315
        { "Command3", QRect(252, 32, 73, 21), QRect(315, 40, 91, 26) }, // 3780, 480, 1095, 315
        { "pitchc", QRect(4, 36, 153, 13), QRect(5, 45, 191, 16) }, // 60, 540, 2295, 195
        { "semitones", QRect(4, 52, 57, 13), QRect(5, 65, 71, 16) }, // 60, 780, 855, 195
        { "masterNote", QRect(64, 52, 180, 13), QRect(80, 65, 225, 16) }, // 960, 780, 2700, 195
        { "tunedNote", QRect(252, 52, 73, 13), QRect(315, 65, 91, 16) }, // 3780, 780, 1095, 195
        // Under the controls' area of 4965 by 1020 twips, and at first as tall as it.
        { "waveform", QRect(0, 68, 331, 68), QRect(0, 85, 414, 85) },
    };
    // Read once here, so every row uses one resolution; controlGeometry itself never looks at the
    // dpi.
    const int dpi = expectedDpi();
    // Any other resolution fails here rather than comparing against the wrong table.
    QVERIFY2(dpi == 96 || dpi == 120, "no geometry rows for this resolution");
    for (const Row &row : rows)
        QTest::newRow(row.name) << QString::fromLatin1(row.name)
                                << (dpi == 96 ? row.at96 : row.at120);
}

void MainWindowTest::controlGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, pixels);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The row name is the object name, including "waveform" for the strip below the controls.
    auto *widget = m_window->findChild<QWidget *>(name);
    QVERIFY(widget != nullptr);
    // geometry() is relative to the parent, so these are places within the client area, below the
    // menu bar.
    QCOMPARE(widget->geometry(), pixels);
}

void MainWindowTest::readoutsFitTheirLabels_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");

    // Each row pairs a readout with the widest text it is expected to show, so no value gets
    // clipped.
    QTest::newRow("caption") << "Label2"
                             << "Pitch(oct)";
    QTest::newRow("octaves, widest") << "Label1"
                                     << "-0.05";
    QTest::newRow("percent, widest") << "Label3"
                                     << "+182.8";
    QTest::newRow("percent, negative") << "Label3"
                                       << "-64.6";
    QTest::newRow("percent sign") << "Label4"
                                  << "%";
    // U+2212 is the minus sign. Its width can differ from the ASCII hyphen that Label1 and Label3
    // use.
    QTest::newRow("semitones, widest") << "semitones" << QStringLiteral("\u221218.00 st");
    QTest::newRow("semitones, widest fine") << "semitones" << QStringLiteral("\u221217.999 st");
    QTest::newRow("octaves, widest fine") << "Label1"
                                          << "-1.4999";
    QTest::newRow("master's note, widest")
        << "masterNote" << QStringLiteral("Master: C#7 \u221250 ct (2217.5 Hz)");
    QTest::newRow("master without a pitch") << "masterNote"
                                            << "Master: no clear pitch";
    QTest::newRow("tuned note, widest") << "tunedNote" << QStringLiteral("\u2192 C#4 \u221250 ct");
}

void MainWindowTest::readoutsFitTheirLabels()
{
    QFETCH(QString, label);
    QFETCH(QString, text);
    // The semitone readout is a frameless line edit, whose text has a margin of 2 pixels a side.
    auto *widget = m_window->findChild<QWidget *>(label);
    QVERIFY(widget != nullptr);
    // A margin of 4 is the two 2-pixel sides of a line edit; labels get none.
    const int margin = qobject_cast<QLineEdit *>(widget) != nullptr ? 4 : 0;
    const QFontMetrics metrics(widget->font());
    QVERIFY2(metrics.horizontalAdvance(text) + margin <= widget->width(),
        qPrintable(QStringLiteral("%1 pixels wide in %2")
                       .arg(metrics.horizontalAdvance(text))
                       .arg(widget->width())));
    // Each text's line height must also fit in the widget's height.
    QVERIFY(metrics.height() <= widget->height());
}

void MainWindowTest::controlsStayPutOnResize()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QMap<QString, QRect> before;
    for (const char *name : { "Text1", "Command1", "Command3", "Label3", "pitchc" })
        before.insert(QLatin1String(name), control(name)->geometry());
    // Doubling the width and tripling the height must leave every sampled control at the same
    // place and size.
    m_window->resize(m_window->width() * 2, m_window->height() * 3);
    // Waits for the resize to land. Twice the initial width is 662 or more at either resolution,
    // so 600 is passed only once it has.
    QTRY_VERIFY(m_window->centralWidget()->width() > 600);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(m_window->findChild<QWidget *>(it.key())->geometry(), it.value());
}

void MainWindowTest::statusLineSitsUnderTheControls()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QStatusBar *status = m_window->statusBar();
    QVERIFY(status->isVisible());
    auto *line = m_window->findChild<QLabel *>(QStringLiteral("workFileStatus"));
    QVERIFY(line != nullptr);
    QCOMPARE(line->text(), noWorkFileStatusText);
    QVERIFY(line->isVisible());
    auto *master = m_window->findChild<QLabel *>(QStringLiteral("masterStatus"));
    QCOMPARE(master->text(), noMasterStatusText);
    QVERIFY(master->isVisible());
    // The master line sits above the work file line inside the status bar.
    QVERIFY(master->geometry().bottom() < line->geometry().top());
    // The window grew by the status line's height: menu bar, client area, status line.
    const QRect client = m_window->centralWidget()->geometry();
    // The status bar starts on the row right below the client area, so the window is the menu bar,
    // the client area and the status bar stacked.
    QCOMPARE(status->geometry().top(), client.bottom() + 1);
    QCOMPARE(
        m_window->height(), m_window->menuBar()->height() + client.height() + status->height());
}

namespace {

// Every control over the waveform strip, as the twip table places them.
const char *const controlNames[] = { "Text1", "Command1", "Command2", "Label2", "Label1", "Label3",
    "Label4", "Command4", "Command3", "pitchc", "semitones", "masterNote", "tunedNote" };

// The height of the controls' area, 1020 twips, in pixels.
int controlsHeight()
{
    // 1020 / 15 = 68 and 1020 / 12 = 85.
    return expectedDpi() == 96 ? 68 : 85;
}

} // namespace

void MainWindowTest::smallestSizeKeepsEveryControlWhole()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QMap<QString, QRect> before;
    for (const char *name : controlNames)
        before.insert(QLatin1String(name), control(name)->geometry());
    // Asks for 1 × 1; the window is expected to stop at a minimum size that still holds every
    // control.
    m_window->resize(1, 1);
    // Waits until the window is clearly smaller than its first size, meaning the resize has been
    // applied.
    QTRY_VERIFY(m_window->height() < m_window->menuBar()->height() + 2 * controlsHeight());
    const QRect client = m_window->centralWidget()->rect();
    const QRect strip = m_window->waveformStrip().geometry();
    // Even at the smallest size the strip keeps a positive height, starting right under the
    // controls.
    QVERIFY(strip.height() > 0);
    QCOMPARE(strip.top(), controlsHeight());
    for (const char *name : controlNames) {
        const QRect at = control(name)->geometry();
        QCOMPARE(at, before.value(QLatin1String(name)));
        QVERIFY2(client.contains(at), name);
        // Every control ends above the strip's top, so none is overlapped or cut off.
        QVERIFY2(at.bottom() < strip.top(), name);
    }
    // The status line stays under the client area, inside the window.
    const QRect status = m_window->statusBar()->geometry();
    QCOMPARE(status.top(), m_window->centralWidget()->geometry().bottom() + 1);
    // The status bar stays below the client area and inside the window.
    QVERIFY(status.bottom() < m_window->height());
}

void MainWindowTest::waveformTakesTheRestOfALargeWindow()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // A window larger than the first one: the strip takes the full client width and every row
    // below the controls.
    m_window->resize(1000, 700);
    QTRY_COMPARE(m_window->size(), QSize(1000, 700));
    const QRect client = m_window->centralWidget()->rect();
    QVERIFY(client.height() > 500);
    QTRY_COMPARE(m_window->waveformStrip().geometry(),
        QRect(0, controlsHeight(), client.width(), client.height() - controlsHeight()));
}

void MainWindowTest::dragOverTheWaveformLeavesTheSlider()
{
    // fdrop loads a path directly, with no drag events, before the strip is given the summary.
    m_window->fdrop(filePath(masterB));
    QVERIFY(m_window->hasMaster());
    // The summary is built from the loaded master and handed to the strip by the test itself.
    auto summary = engine::WaveformSummary::build(m_window->master());
    QVERIFY(summary);
    WaveformStrip &strip = m_window->waveformStrip();
    strip.setSound(std::make_shared<engine::WaveformSummary>(std::move(summary.value())), {});
    m_window->resize(600, 400);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    auto *pitchc = m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    // The slider is expected to have focus once the window is shown. Waiting for it makes the
    // later focus check meaningful.
    QTRY_VERIFY(pitchc->hasFocus());
    QSignalSpy clicked(&strip, &WaveformStrip::frameClicked);
    // Presses at three quarters across, then drags up and left in ten steps of (30, 3) pixels,
    // ending 300 pixels left of where it started.
    const QPoint from(strip.width() * 3 / 4, strip.height() / 2);
    QTest::mousePress(&strip, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(&strip, from - QPoint(step * 30, step * 3));
    QTest::mouseRelease(&strip, Qt::LeftButton, {}, from - QPoint(300, 30));
    // A drag across the strip must not move the slider, and the slider must keep the keyboard
    // focus.
    QCOMPARE(m_window->pitch(), 0);
    QVERIFY(pitchc->hasFocus());
    // Only the press reports a frame, found by integer division: for a strip 600 pixels wide, x =
    // 450 gives 450 × 30 / 600 = 22.
    QCOMPARE(clicked.size(), 1);
    // masterB has 30 samples.
    QCOMPARE(
        clicked.at(0).at(0).value<std::int64_t>(), std::int64_t { from.x() * 30 / strip.width() });
    // With the live preview off, the press only put the play line there: nothing sounds.
    QCOMPARE(strip.lineFrame(), std::optional<double>(from.x() * 30 / strip.width()));
    // No sound request is made: the press only moved the play line.
    QCOMPARE(m_sound.requests.size(), 0);
}

void MainWindowTest::statusTexts_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("sampleFormat");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<qint64>("frames");
    // -1: no Change yet.
    QTest::addColumn<qint64>("resultFrames");
    QTest::addColumn<QString>("expected");

    // 550368 / 44100 = 12.48 s and 389403 / 44100 = 8.83 s, shown as minutes:seconds with
    // hundredths.
    QTest::newRow("FLAC after a Change")
        << "C"
        << "FLAC"
        << "16-bit" << 2 << 44100 << qint64 { 550368 } << qint64 { 389403 }
        << "FLAC · 16-bit · stereo · 44.1 kHz · 0:12.48 → 0:08.83";
    // 11024 / 11025 = 0.99991 s is cut to 0:00.99 rather than rounded to 0:01.00.
    QTest::newRow("8-bit mono, lengths cut not rounded")
        << "C"
        << "WAV"
        << "8-bit" << 1 << 11025 << qint64 { 11024 } << qint64 { -1 }
        << "WAV · 8-bit · mono · 11.025 kHz · 0:00.99";
    // Whole kilohertz drop the decimals (48 kHz), and more than two channels are counted. Zero
    // frames give 0:00.00.
    QTest::newRow("whole kilohertz, six channels")
        << "C"
        << "CAF"
        << "32-bit float" << 6 << 48000 << qint64 { 0 } << qint64 { -1 }
        << "CAF · 32-bit float · 6 channels · 48 kHz · 0:00.00";
    // 3723 s with 882 / 22050 = 0.04 s over it is 1:02:03.04; an hour or more gains an hours
    // field. The result's 60 s shows as 1:00.00.
    QTest::newRow("an hour and more")
        << "C"
        << "W64"
        << "24-bit" << 2 << 22050 << qint64 { 22050LL * 3723 + 882 } << qint64 { 22050LL * 60 }
        << "W64 · 24-bit · stereo · 22.05 kHz · 1:02:03.04 → 1:00.00";
    // In de_DE both the rate (44,1 kHz) and the lengths use the decimal comma. 66150 / 44100 = 1.5
    // s, and half of that is 0,75.
    QTest::newRow("the locale's decimal comma")
        << "de_DE"
        << "Ogg"
        << "Vorbis" << 2 << 44100 << qint64 { 66150 } << qint64 { 33075 }
        << "Ogg · Vorbis · stereo · 44,1 kHz · 0:01,50 → 0:00,75";
}

void MainWindowTest::statusTexts()
{
    QFETCH(QString, locale);
    QFETCH(QString, container);
    QFETCH(QString, sampleFormat);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(qint64, frames);
    QFETCH(qint64, resultFrames);
    QFETCH(QString, expected);
    // Calls the status text function directly, with no window, so each row sets only the facts the
    // text shows.
    convert::SourceFacts facts;
    facts.container = container.toStdString();
    facts.sampleFormat = sampleFormat.toStdString();
    facts.channels = channels;
    facts.sampleRate = rate;
    facts.frames = frames;
    // A negative resultFrames becomes no result, and then the text ends at the master's length
    // with no arrow.
    const std::optional<std::int64_t> result =
        resultFrames < 0 ? std::nullopt : std::optional<std::int64_t>(resultFrames);
    QCOMPARE(masterStatusText(facts, result, QLocale(locale)), expected);
}

// The status line for two masters: what each is, and the result's length after a Change.
void MainWindowTest::statusLineSaysWhatWasLoaded()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Before any master, the preview line shows the off text.
    QCOMPARE(labelText("previewStatus"), previewOffText);

    // 8-bit mono, 2 s at 11025 Hz; an octave down doubles it.
    QVERIFY(writeFile(
        filePath(QStringLiteral("two.wav")), wavBytes(1, 8, QByteArray(22050, '\x60'), 11025)));
    // 22050 bytes of 8-bit mono at 11025 Hz are 22050 frames, 2 s exactly.
    m_window->fdrop(filePath(QStringLiteral("two.wav")));
    QCOMPARE(
        labelText("masterStatus"), QStringLiteral("WAV · 8-bit · mono · 11.025 kHz · 0:02.00"));
    // The strip has no caption until a Change has made a result.
    QCOMPARE(m_window->waveformStrip().caption(), QString());
    // −100 hundredths is one octave down, so Change doubles the length: 0:02.00 → 0:04.00.
    pitchc()->setValue(-100);
    QTest::mouseClick(control("Command1"), Qt::LeftButton);
    QCOMPARE(labelText("masterStatus"),
        QStringLiteral("WAV · 8-bit · mono · 11.025 kHz · 0:02.00 → 0:04.00"));
    // The strip's caption tells the result's length too.
    QCOMPARE(m_window->waveformStrip().caption(), QStringLiteral("Result: 0:04.00"));

    // 16-bit stereo FLAC, 1.5 s at 44.1 kHz; an octave up halves it.
    {
        SF_INFO info = {};
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        info.channels = 2;
        info.samplerate = 44100;
        SNDFILE *file = sf_open(
            QFile::encodeName(filePath(QStringLiteral("one.flac"))).constData(), SFM_WRITE, &info);
        QVERIFY(file != nullptr);
        // 66150 interleaved stereo frames of 16-bit samples at 44.1 kHz last 66150 / 44100 = 1.5
        // s.
        const std::vector<short> samples(2 * 66150, 1000);
        QCOMPARE(sf_writef_short(file, samples.data(), 66150), sf_count_t { 66150 });
        sf_close(file);
    }
    m_window->fdrop(filePath(QStringLiteral("one.flac")));
    QCOMPARE(m_messages.messages.size(), 0);
    // Another master: the result of the one before is no longer told.
    QCOMPARE(
        labelText("masterStatus"), QStringLiteral("FLAC · 16-bit · stereo · 44.1 kHz · 0:01.50"));
    QCOMPARE(m_window->waveformStrip().caption(), QString());
    // +100 is one octave up, which halves 1.5 s to 0.75 s.
    pitchc()->setValue(100);
    QTest::mouseClick(control("Command1"), Qt::LeftButton);
    QCOMPARE(labelText("masterStatus"),
        QStringLiteral("FLAC · 16-bit · stereo · 44.1 kHz · 0:01.50 → 0:00.75"));
    QCOMPARE(m_window->waveformStrip().caption(), QStringLiteral("Result: 0:00.75"));
    QCOMPARE(m_messages.messages.size(), 0);

    // The preview's state follows Play > Live preview, and says why it is silent: this window
    // has no sound output for it.
    QTest::keyClick(pitchc(), Qt::Key_L);
    QCOMPARE(labelText("previewStatus"), previewSilentText.arg(previewNoOutputReason));
    QTest::keyClick(pitchc(), Qt::Key_L);
    QCOMPARE(labelText("previewStatus"), previewOffText);
}

// A master read on the worker: the window goes on, the progress dialog can cancel the load, and a
// cancelled load leaves the master before as it was; an uncancelled one replaces it.
void MainWindowTest::largeLoadRunsOnTheWorkerAndCancelKeepsTheMasterBefore()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Loads masterA first, keeping its samples and status text, so the cancelled load can be
    // checked against them.
    m_window->fdrop(filePath(masterA));
    const std::vector<std::uint8_t> before = m_window->master().dbuf;
    const QString beforeStatus = labelText("masterStatus");
    // 9 MB: more than one block of the reader, so the load reports before it ends.
    QByteArray samples(9'000'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<char>(i * 7);
    QVERIFY(writeFile(filePath(QStringLiteral("large.wav")), wavBytes(1, 8, samples)));

    // The load threshold is set to 1000 bytes; the drop below is then expected to leave the window
    // still loading.
    m_window->setBackgroundLoadBytes(1000);
    // A delay of zero lets the progress dialog appear as soon as the load starts.
    m_window->setProgressDelay(0);
    std::shared_ptr<HeldProgress> held;
    // Keeps the progress object the window asks for, so the test can wait until it reports held
    // before it looks for the dialog.
    m_window->setWorkProgressMaker([&held] {
        held = std::make_shared<HeldProgress>();
        return held;
    });
    m_window->fdrop(filePath(QStringLiteral("large.wav")));
    QVERIFY(m_window->isLoading());
    // Change stays disabled for as long as a load is in progress.
    QVERIFY(!control("Command1")->isEnabled());
    QTRY_VERIFY(held && held->isHeld());
    // The window answers while the worker reads, and shows the progress dialog.
    QProgressDialog *progress = nullptr;
    QTRY_VERIFY((progress = m_window->findChild<QProgressDialog *>(QStringLiteral("loadProgress")))
        != nullptr);
    QCOMPARE(progress->labelText(), loadingText);
    // The dialog's push button is its cancel button; clicking it must end the load without a
    // message.
    QTest::mouseClick(progress->findChild<QPushButton *>(), Qt::LeftButton);
    QTRY_VERIFY(!m_window->isLoading());
    QCOMPARE(text1()->text(), masterA);
    // The cancelled load has left the master's samples, shown name and status exactly as they
    // were.
    QVERIFY(m_window->master().dbuf == before);
    QCOMPARE(labelText("masterStatus"), beforeStatus);
    QVERIFY(commandsEnabled());
    QCOMPARE(m_messages.messages.size(), 0);

    // Let go, the same load replaces the master.
    m_window->setWorkProgressMaker([] { return std::make_shared<engine::WorkProgress>(); });
    m_window->fdrop(filePath(QStringLiteral("large.wav")));
    QTRY_VERIFY(!m_window->isLoading());
    QCOMPARE(text1()->text(), QStringLiteral("large.wav"));
    // Nine million samples plus the one byte past them that every loaded master carries.
    QCOMPARE(m_window->master().dbuf.size(), std::size_t { 9'000'001 });
    QCOMPARE(
        labelText("masterStatus"), QStringLiteral("WAV · 8-bit · mono · 11.025 kHz · 13:36.32"));
    QVERIFY(commandsEnabled());
    QCOMPARE(m_messages.messages.size(), 0);
}

void MainWindowTest::readouts_data()
{
    QTest::addColumn<QString>("locale");
    // v is the slider value in hundredths of an octave.
    QTest::addColumn<int>("v");
    QTest::addColumn<QString>("octaves");
    QTest::addColumn<QString>("percent");

    // The octave readout is v / 100 with no trailing zeros (50 → 0.5, 100 → 1). Percent is
    // (2^(v/100) − 1) × 100 to one decimal, with a sign.
    QTest::newRow("0") << "C" << 0 << "0"
                       << "+0.0";
    QTest::newRow("1") << "C" << 1 << "0.01"
                       << "+0.7";
    QTest::newRow("-1") << "C" << -1 << "-0.01"
                        << "-0.7";
    QTest::newRow("5") << "C" << 5 << "0.05"
                       << "+3.5";
    // 2^0.5 = 1.41421, so +41.4 %.
    QTest::newRow("50") << "C" << 50 << "0.5"
                        << "+41.4";
    QTest::newRow("100") << "C" << 100 << "1"
                         << "+100.0";
    // One octave down halves the rate: 2^−1 = 0.5 gives −50.0 %.
    QTest::newRow("-100") << "C" << -100 << "-1"
                          << "-50.0";
    // 2^1.5 = 2.8284 gives +182.8 %; 2^−1.5 = 0.3536 gives −64.6 %.
    QTest::newRow("150") << "C" << 150 << "1.5"
                         << "+182.8";
    QTest::newRow("-150") << "C" << -150 << "-1.5"
                          << "-64.6";
    // The German rows set the default locale, so both readouts use the decimal comma.
    QTest::newRow("German 5") << "de_DE" << 5 << "0,05"
                              << "+3,5";
    QTest::newRow("German -150") << "de_DE" << -150 << "-1,5"
                                 << "-64,6";
    QTest::newRow("German 0") << "de_DE" << 0 << "0"
                              << "+0,0";
}

void MainWindowTest::readouts()
{
    QFETCH(QString, locale);
    QFETCH(int, v);
    QFETCH(QString, octaves);
    QFETCH(QString, percent);
    // The readouts follow the default locale; cleanup() resets it for later tests.
    QLocale::setDefault(QLocale(locale));

    // Another value first: setting the value the slider already has is no change.
    pitchc()->setValue(v == 7 ? 8 : 7);
    pitchc()->setValue(v);
    QCOMPARE(m_window->pitch(), v);
    QCOMPARE(labelText("Label1"), octaves);
    QCOMPARE(labelText("Label3"), percent);
}

void MainWindowTest::sliderChangesAfterArrowPageKeyAndDragEnd()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QScrollBar *bar = pitchc();

    // A click on the add-line arrow moves the slider by its single step, 0 → 1.
    QTest::mouseClick(
        bar, Qt::LeftButton, {}, subControlRect(bar, QStyle::SC_ScrollBarAddLine).center());
    QCOMPARE(bar->value(), 1);
    QCOMPARE(labelText("Label1"), QStringLiteral("0.01"));
    QCOMPARE(labelText("Label3"), QStringLiteral("+0.7"));

    // A click in the trough to the right of the thumb moves it by the page step, 1 → 11.
    QTest::mouseClick(
        bar, Qt::LeftButton, {}, subControlRect(bar, QStyle::SC_ScrollBarAddPage).center());
    QCOMPARE(bar->value(), 11);
    QCOMPARE(labelText("Label1"), QStringLiteral("0.11"));

    bar->setFocus();
    // Left and Right keys each move the slider by one step.
    QTest::keyClick(bar, Qt::Key_Left);
    QCOMPARE(bar->value(), 10);
    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(bar->value(), 11);
    QTest::keyClick(bar, Qt::Key_Left);
    QCOMPARE(bar->value(), 10);
    QCOMPARE(labelText("Label1"), QStringLiteral("0.1"));
    // At 10, 2^0.1 = 1.0718, so +7.2 %.
    QCOMPARE(labelText("Label3"), QStringLiteral("+7.2"));

    // While the thumb is dragged the readouts stay; they follow when it is let go.
    bar->setSliderDown(true);
    bar->setSliderPosition(-80);
    QCOMPARE(labelText("Label1"), QStringLiteral("0.1"));
    QCOMPARE(m_window->pitch(), 10);
    // Letting go of the thumb applies −80: −0.8 octaves, and 2^−0.8 = 0.5743 gives −42.6 %.
    bar->setSliderDown(false);
    QCOMPARE(m_window->pitch(), -80);
    QCOMPARE(labelText("Label1"), QStringLiteral("-0.8"));
    QCOMPARE(labelText("Label3"), QStringLiteral("-42.6"));
}

void MainWindowTest::drop_data()
{
    QTest::addColumn<QString>("target");
    // Dropped before the drop under test; empty for none.
    QTest::addColumn<QString>("before");
    // The files of the drop under test; empty for a drop of text only.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("shownName");
    // The file whose header and samples the master state holds afterwards; empty for none.
    QTest::addColumn<QString>("loaded");
    // What the one message shown must mention; empty when none may be shown.
    QTest::addColumn<QString>("mentions");

    // Every row is run twice: dropped on the window's background and dropped on the name field.
    const QStringList targets = { QStringLiteral("window"), QStringLiteral("Text1") };
    for (const QString &target : targets) {
        const QByteArray on = " on " + target.toLatin1();
        // Only the first loads, and the window says so.
        QTest::newRow("three files" + on)
            << target << QString() << QStringList { masterA, masterB, masterC } << true << masterA
            << masterA << QStringLiteral("the 2 other files dropped with it were not");
        QTest::newRow("two files" + on)
            << target << QString() << QStringList { masterB, masterC } << true << masterB << masterB
            << QStringLiteral("Only b.wav was loaded: the other file dropped with it");
        // Text with no files is refused at the enter event and changes nothing.
        QTest::newRow("text without files" + on) << target << QString() << QStringList() << false
                                                 << designText << QString() << QString();
        // A refused file is still an accepted drop. The master before stays loaded and the message
        // names the refused file.
        QTest::newRow("9 channels after a master" + on)
            << target << masterB << QStringList { nineChannels } << true << masterB << masterB
            << nineChannels;
        QTest::newRow("text file after a master" + on)
            << target << masterB << QStringList { notes } << true << masterB << masterB << notes;
        // A path that does not exist is accepted as a drop, shows no name, loads nothing, and is
        // named in the message.
        QTest::newRow("missing file" + on) << target << QString() << QStringList { missing } << true
                                           << designText << QString() << missing;
    }
}

void MainWindowTest::drop()
{
    QFETCH(QString, target);
    QFETCH(QString, before);
    QFETCH(QStringList, files);
    QFETCH(bool, accepted);
    QFETCH(QString, shownName);
    QFETCH(QString, loaded);
    QFETCH(QString, mentions);

    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The window's background: a label that takes no drops itself, over the window that does.
    QWidget *receiver =
        target == QLatin1String("Text1") ? static_cast<QWidget *>(text1()) : control("Label2");
    // The earlier master goes through the same drag path and receiver as the drop under test.
    if (!before.isEmpty()) {
        auto mime = fileDrag({ filePath(before) });
        QVERIFY(dragAndDrop(receiver, mime.get()));
        QCOMPARE(text1()->text(), before);
    }

    QStringList paths;
    for (const QString &name : files)
        paths.append(filePath(name));
    // An empty file list means a drag carrying only text.
    auto mime = files.isEmpty() ? textDrag(QStringLiteral("some words")) : fileDrag(paths);
    QCOMPARE(dragAndDrop(receiver, mime.get()), accepted);

    QCOMPARE(text1()->text(), shownName);
    // Change and SAVE are enabled exactly when some file has been loaded.
    QCOMPARE(commandsEnabled(), !loaded.isEmpty());
    QCOMPARE(m_window->hasMaster(), !loaded.isEmpty());
    if (!loaded.isEmpty()) {
        // A canonical header: hbuf is its 44 bytes, dbuf the samples and one byte past them.
        const QByteArray bytes = fileBytes(loaded);
        const engine::Master &master = m_window->master();
        // The header and sample buffers are checked byte for byte against the loaded file.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(master.hbuf.data()), master.hbuf.size()),
            bytes.left(44));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(master.dbuf.data()), master.dbuf.size()),
            bytes.mid(44) + '\0');
    }
    checkReported(mentions);
    // A failed read of the missing path must not create the file.
    QVERIFY2(!QFileInfo::exists(filePath(missing)), "a missing master was created");
    // No drop ever asks the sound service for anything.
    QCOMPARE(m_sound.requests.size(), 0);
}

void MainWindowTest::openSequence_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("mentions");

    // Opening by File > Open and by double-clicking the name field must behave the same.
    for (const QString &trigger : { QStringLiteral("menu"), QStringLiteral("double-click") }) {
        const QByteArray by = " by " + trigger.toLatin1();
        // A cancel keeps masterB, loaded at the start of the test, without a message.
        QTest::newRow("cancel" + by) << trigger << QString() << masterB << masterB << QString();
        QTest::newRow("a master" + by) << trigger << masterA << masterA << masterA << QString();
        // A refused pick keeps masterB and names the refused file in one message.
        QTest::newRow("9 channels" + by)
            << trigger << nineChannels << masterB << masterB << nineChannels;
    }
}

void MainWindowTest::openSequence()
{
    QFETCH(QString, trigger);
    QFETCH(QString, answer);
    QFETCH(QString, shownName);
    QFETCH(QString, loaded);
    QFETCH(QString, mentions);

    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->fdrop(filePath(masterB));
    QCOMPARE(text1()->text(), masterB);
    // A name set on the dialog beforehand. The presets check below shows the window leaves it as
    // it is.
    m_dialog->setFileName(QStringLiteral("named before"));
    // One queued answer; an empty string stands for the user cancelling.
    m_dialog->answers = QStringList { answer.isEmpty() ? QString() : filePath(answer) };

    if (trigger == QLatin1String("menu")) {
        QMenuBar *bar = m_window->menuBar();
        auto *fl = m_window->findChild<QMenu *>(QStringLiteral("fl"));
        // Opens the File menu by clicking it on the bar, waits for it to show, then clicks Open
        // inside it.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(fl->menuAction()).center());
        QTRY_VERIFY(fl->isVisible());
        QAction *opn = m_window->findChild<QAction *>(QStringLiteral("opn"));
        QTest::mouseClick(fl, Qt::LeftButton, {}, fl->actionGeometry(opn).center());
    } else {
        // A double-click in the name field brings up the same Open dialog.
        QTest::mouseDClick(text1(), Qt::LeftButton);
    }

    // One Open dialog, with cancel reported, showing the name the dialog held before: the window
    // presets none.
    QCOMPARE(m_dialog->presets, QStringList { QStringLiteral("named before") });
    // The single queued answer has been used, so the dialog was shown exactly once.
    QVERIFY(m_dialog->answers.isEmpty());
    QVERIFY(m_dialog->cancelError());
    // The Open dialog is given the window's own filter.
    QCOMPARE(m_dialog->filter(), masterFilter);
    QCOMPARE(text1()->text(), shownName);
    QVERIFY(commandsEnabled());
    // The samples must be those of the file expected to be loaded: masterB after a cancel or a
    // refusal.
    const QByteArray bytes = fileBytes(loaded);
    const engine::Master &master = m_window->master();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(master.dbuf.data()), master.dbuf.size()),
        bytes.mid(44) + '\0');
    checkReported(mentions);
    QCOMPARE(m_sound.requests.size(), 0);
}

// The one test that drives Qt's own file dialog through the window: it picks a master, and the
// next showing opens in that master's folder with its name and the window's filters.
void MainWindowTest::realOpenDialogRemembersTheLastName()
{
    // Qt's own dialog service replaces the test double. The window from init() is destroyed when
    // m_window is replaced.
    helpers::QtCommonDialog dialog;
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, dialog, m_messages },
        m_applicationFolder + QLatin1Char('/'), m_userDataFolder);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QAction *opn = m_window->findChild<QAction *>(QStringLiteral("opn"));
    {
        // The answer handles the next file dialog; the inner scope ends the answer before the
        // second showing.
        DialogAnswer answer(pick(m_files.path(), masterC));
        opn->trigger();
        QVERIFY(answer.answered());
    }
    QCOMPARE(text1()->text(), masterC);
    // masterC's 20 samples plus the extra byte past them.
    QCOMPARE(m_window->master().dbuf.size(), std::size_t { 21 });

    // A FLAC file beside it: the dialog must offer it as readily as a WAV file.
    QVERIFY(writeFile(filePath(QStringLiteral("d.flac")), QByteArray("fLaC")));
    QString folder;
    QString nameShown;
    QStringList filters;
    QString selectedFilter;
    bool openEnabledForFlac = false;
    DialogAnswer answer([&](QFileDialog *shown) {
        folder = shown->directory().absolutePath();
        auto *edit = shown->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        nameShown = edit->text();
        filters = shown->nameFilters();
        selectedFilter = shown->selectedNameFilter();
        auto *list = shown->findChild<QListView *>(QStringLiteral("listView"));
        // Waits until the folder listing has more than one row before typing, so the typed name
        // picks a file.
        QTRY_VERIFY(list->model()->rowCount(list->rootIndex()) > 1);
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("d.flac"));
        QPushButton *open = shown->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                                ->button(QDialogButtonBox::Open);
        // Records whether Open is enabled for the typed FLAC name under the default filter.
        openEnabledForFlac = open->isEnabled();
        // Escape then cancels, so the master from the first pick stays loaded.
        QTest::keyClick(shown, Qt::Key_Escape);
    });
    opn->trigger();
    QVERIFY(answer.answered());
    QCOMPARE(folder, m_files.absolutePath());
    QCOMPARE(nameShown, masterC);
    // Eleven filters: every sound type together, the nine formats, and All files.
    QCOMPARE(filters.size(), 11);
    QCOMPARE(filters.first(),
        QStringLiteral("Sound files (*.wav *.wave *.aif *.aiff *.aifc *.flac *.ogg *.oga *.opus "
                       "*.w64 *.rf64 *.caf *.au *.snd *.mp3)"));
    QCOMPARE(filters.mid(1, 9),
        QStringList({ "WAV (*.wav *.wave)", "AIFF (*.aiff *.aif *.aifc)", "FLAC (*.flac)",
            "Ogg (*.ogg *.oga *.opus)", "W64 (*.w64)", "RF64 (*.rf64)", "CAF (*.caf)",
            "AU (*.au *.snd)", "MP3 (*.mp3)" }));
    QCOMPARE(filters.last(), QStringLiteral("All files (*)"));
    // The combined sound filter is the one selected when the dialog opens.
    QCOMPARE(selectedFilter, filters.first());
    QVERIFY(openEnabledForFlac);
    QCOMPARE(text1()->text(), masterC);
    QCOMPARE(m_messages.messages.size(), 0);
    // The window holds the dialog by reference: it goes first.
    m_window.reset();
}

void MainWindowTest::attention()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Attention goes through the menu bar as a plain action and shows exactly one message box with
    // this caption.
    clickMenuBarItem("att");
    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages[0].text,
        QStringLiteral("Any WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU or MP3 sound; 8-bit mono WAV "
                       "converts exactly as ever"));
    QCOMPARE(m_messages.messages[0].caption, QStringLiteral("Tonvare"));
}

void MainWindowTest::stopRequestsTheStopSound()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->fdrop(filePath(masterA));
    // STOP gives exactly one request to the sound service, for null.dat, and leaves the master and
    // the commands as they were.
    QTest::mouseClick(control("Command2"), Qt::LeftButton);
    QCOMPARE(m_sound.requests, QList<SoundRequest>({ { QStringLiteral("null.dat"), 1 } }));
    QCOMPARE(text1()->text(), masterA);
    QVERIFY(commandsEnabled());
    QCOMPARE(m_messages.messages.size(), 0);
}

void MainWindowTest::endClosesTheWindowAndKeepsTheWorkFile()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // A work file is put in the work folder before END, to show that closing does not remove it.
    const QString workFile = QDir(m_window->workFolder()).filePath(QStringLiteral("vorpel.wav"));
    QVERIFY(writeFile(workFile, masterBytes(10, 0)));
    QTest::mouseClick(control("Command3"), Qt::LeftButton);
    // Waits until the window has hidden after END.
    QTRY_VERIFY(!m_window->isVisible());
    QVERIFY(QFileInfo::exists(workFile));
}

void MainWindowTest::workFolder_data()
{
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("isFolder");

    // Each row prepares the program folder's Wav_tmp, then checks which path the new window takes
    // and whether that path is a folder.
    QTest::newRow("made when missing") << ""
                                       << "app/Wav_tmp" << true;
    QTest::newRow("an existing folder is kept") << "folder"
                                                << "app/Wav_tmp" << true;
    // A plain file named Wav_tmp is left alone and still given back as the work folder.
    QTest::newRow("a file of that name is kept") << "file"
                                                 << "app/Wav_tmp" << false;
    // When the program folder cannot be written to, the work folder moves to the user data folder.
    QTest::newRow("the program folder cannot be written") << "read-only"
                                                          << "data/Wav_tmp" << true;
}

void MainWindowTest::workFolder()
{
    QFETCH(QString, prepare);
    QFETCH(QString, expected);
    QFETCH(bool, isFolder);

    const QDir root(m_dir->path());
    QString applicationFolder = root.filePath(QStringLiteral("app"));
    const QString local = QDir(applicationFolder).filePath(QStringLiteral("Wav_tmp"));
    // Removes the folder made by init()'s window, so each row starts with no Wav_tmp at all.
    QVERIFY(QDir(local).removeRecursively());
    if (prepare == QLatin1String("folder")) {
        QVERIFY(root.mkpath(QStringLiteral("app/Wav_tmp")));
        // A file inside the existing folder, to check that the window keeps the folder's contents.
        QVERIFY(writeFile(QDir(local).filePath(QStringLiteral("keep.txt")), "kept"));
    } else if (prepare == QLatin1String("file")) {
        QVERIFY(writeFile(local, "not a folder"));
    } else if (prepare == QLatin1String("read-only")) {
        // Permission bits do not stop this test's user when it is root; a program folder below a
        // plain file can be written by nobody.
        QVERIFY(writeFile(root.filePath(QStringLiteral("plain")), "a file"));
        // A path below a plain file, so nothing can be created in it.
        applicationFolder = root.filePath(QStringLiteral("plain/app"));
    }

    // A window of the test's own, built after the preparation, since m_window was made before it.
    MainWindow window(MainWindowServices { m_sound, *m_dialog, m_messages },
        applicationFolder + QLatin1Char('/'), m_userDataFolder);
    QCOMPARE(window.workFolder(), root.filePath(expected));
    QCOMPARE(QFileInfo(window.workFolder()).isDir(), isFolder);
    // Whatever was chosen exists, whether a folder or the kept file.
    QVERIFY(QFileInfo::exists(window.workFolder()));
    if (prepare == QLatin1String("folder"))
        QVERIFY(QFileInfo::exists(QDir(local).filePath(QStringLiteral("keep.txt"))));
    if (prepare == QLatin1String("read-only"))
        QVERIFY(!QFileInfo::exists(local));
}

// About shows the splash window with its title over the main window and plays the chime, while
// the main window goes on answering; after the chime and its hold the box goes by itself.
void MainWindowTest::about()
{
    // A sound service that keeps playing until it is released, so the box can be inspected while
    // the chime plays.
    HeldSoundService sound;
    MainWindow window(MainWindowServices { sound, *m_dialog, m_messages },
        m_applicationFolder + QLatin1Char('/'), m_userDataFolder);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The box is found as a visible top-level widget named "startup".
    const auto aboutBoxes = [] {
        QList<QWidget *> boxes;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("startup") && widget->isVisible())
                boxes.append(widget);
        }
        return boxes;
    };

    QMenuBar *bar = window.menuBar();
    QAction *abt = window.findChild<QAction *>(QStringLiteral("abt"));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(abt).center());

    // Waits for the chime to start: tada.wav from the media folder, requested once.
    QTRY_VERIFY(sound.isPlaying());
    const QString media = QDir(m_applicationFolder).filePath(QStringLiteral("media"));
    QCOMPARE(sound.requests(),
        QList<SoundRequest>({ { QDir(media).filePath(QStringLiteral("tada.wav")), 0 } }));
    QCOMPARE(aboutBoxes().size(), 1);
    QWidget *box = aboutBoxes().first();
    // The box's parent is the main window.
    QCOMPARE(box->parentWidget(), &window);
    QVERIFY(box->findChild<QLabel *>(QStringLiteral("Label1"))->isVisible());
    // The main window answers while the chime plays: the slider moves and its readout follows,
    // and About again brings the same box forward rather than a second one.
    auto *slider = window.findChild<QScrollBar *>(QStringLiteral("pitchc"));
    slider->setFocus();
    // One Right key moves the slider to 1, so its readout shows 0.01 even while the chime plays.
    QTest::keyClick(slider, Qt::Key_Right);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("0.01"));
    // A second About brings the same single box forward and leaves the chime playing.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(abt).center());
    QCOMPARE(aboutBoxes().size(), 1);
    QVERIFY(sound.isPlaying());

    // Releasing the chime starts the hold; the box must close on its own within four hold periods.
    sound.release();
    QTRY_VERIFY_WITH_TIMEOUT(aboutBoxes().isEmpty(), 4 * aboutHoldMs);
    // Still one request, so the second About did not start the chime again.
    QCOMPARE(sound.requests().size(), 1);
}

// Builds the application object and runs each private slot as a test, with init() before each test
// and cleanup() after it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
